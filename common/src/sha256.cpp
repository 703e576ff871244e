/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, holding one digest context behind a
 * pointer so Sha256 can be moved; the free helpers hash a string or a whole file and render the 32
 * bytes as lowercase hex. Any OpenSSL failure aborts the process rather than yielding a wrong
 * digest. finish re-initialises the context, so one object can hash several inputs in turn.
 */
#include "common/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/fs.hpp"

namespace uc {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() : ctx(EVP_MD_CTX_new()) {
    // Without a context or the digest nothing here can be trusted.
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, size_t size) {
  // A moved-from object has no Impl; it gets a fresh context, so calls on it start a new empty
  // digest instead of dereferencing null.
  if (!impl_) impl_ = std::make_unique<Impl>();  // used again after a move
  if (size && EVP_DigestUpdate(impl_->ctx, data, size) != 1) std::abort();
}

std::array<uint8_t, 32> Sha256::finish() {
  if (!impl_) impl_ = std::make_unique<Impl>();
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1 || n != out.size()) std::abort();
  if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string Sha256::finish_hex() {
  auto d = finish();
  return to_hex(d.data(), d.size());
}

std::string to_hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

Result<std::string> sha256_file_hex(const std::string& path) {
  fs::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return fs::os_error(errno).context("open " + path);
  Sha256 h;
  // The file is read in 1 MiB chunks, so memory stays fixed whatever its size; a read cut short by
  // a signal (EINTR) is retried.
  std::vector<char> buf(1u << 20);
  while (true) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fs::os_error(errno).context("read " + path);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.finish_hex();
}

}  // namespace uc
