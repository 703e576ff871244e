// SHA-256 through OpenSSL's EVP interface, fed in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace uc {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest; the object starts over afterwards.
  std::array<uint8_t, 32> finish();
  // The digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string to_hex(const uint8_t* bytes, size_t n);
std::string sha256_hex(std::string_view bytes);
// Reads the file in 1 MiB pieces.
Result<std::string> sha256_file_hex(const std::string& path);

}  // namespace uc
