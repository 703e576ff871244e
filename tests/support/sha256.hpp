// SHA-256 as lowercase hex, to compare with what the fake studio service
// reports for the bodies it received. The program's own implementation
// (common/sha256.hpp); link tarvix_common or a library above it.
#pragma once

#include <string>
#include <string_view>

#include "common/sha256.hpp"

namespace support {

inline std::string to_hex(const unsigned char* md, unsigned n) { return uc::to_hex(md, n); }

inline std::string sha256_hex(std::string_view bytes) { return uc::sha256_hex(bytes); }

// Reads the file in pieces, so large files need no memory of their size. A
// file that cannot be read gives a text no digest can equal, so a comparison
// fails and shows why.
inline std::string sha256_file_hex(const std::string& path) {
  auto r = uc::sha256_file_hex(path);
  return r.ok() ? *r : "(unreadable: " + r.error().text() + ")";
}

}  // namespace support
