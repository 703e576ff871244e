#include "trusted_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace uc::detail {
namespace {

struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

struct Entry {
  std::vector<std::string> files;
  std::vector<Stamp> stamps;
  RootStore store;
};

// A handful of sets at most: the public bundle, and in tests the bundle
// with a test CA or two.
constexpr size_t kMaxEntries = 8;

// The public bundle is some 200 KB.
constexpr size_t kMaxCaFileBytes = 16u << 20;

Error ca_file_error(const std::string& file, std::string why) {
  return Error("read CA file " + path_head(file)).caused_by(std::move(why));
}

// The TLS library's reason for the failure it just had, and its error queue
// emptied: the HTTP library reads that queue after its own calls.
std::string tls_reason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return reason ? reason : "unreadable";
}

// Adds every certificate (and revocation list) of a PEM file, as the TLS
// library's own file loader does, but from bytes read here, so that a
// failure can say what is wrong with the file: the system's reason, or that
// it is no certificate file.
Status add_file(X509_STORE* store, const std::string& file) {
  auto bytes = fs::read_file(file, kMaxCaFileBytes);
  if (!bytes) return ca_file_error(file, bytes.error().text());
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())),
                                               BIO_free);
  if (!in) return ca_file_error(file, "the TLS library could not take its contents");
  ERR_clear_error();
  // An empty password: a key in the file must never ask on a terminal.
  auto* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, const_cast<char*>(""));
  if (!infos) return ca_file_error(file, "not a certificate file (" + tls_reason() + ")");
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> owned(
      infos, [](STACK_OF(X509_INFO)* s) { sk_X509_INFO_pop_free(s, X509_INFO_free); });
  size_t added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) != 1)
      return ca_file_error(file, "a certificate was refused (" + tls_reason() + ")");
    if (info->crl && X509_STORE_add_crl(store, info->crl) != 1)
      return ca_file_error(file, "a revocation list was refused (" + tls_reason() + ")");
    added += (info->x509 != nullptr) + (info->crl != nullptr);
  }
  ERR_clear_error();  // what the reader may have noted on its way
  if (added == 0) return ca_file_error(file, "not a certificate file (no PEM certificate in it)");
  return {};
}

Result<RootStore> load(const std::vector<std::string>& files) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("the TLS library could not make a certificate store");
  for (const auto& file : files) TRY_VOID(add_file(store.get(), file));
  // What the HTTP library sets on a store of its own: trusted certificates
  // are looked at first, and one of them may end a chain (an intermediate
  // that a bundle trusts).
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

Result<RootStore> trusted_roots(const std::vector<std::string>& files) {
  std::vector<Stamp> stamps;
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return ca_file_error(file, os_error_text(errno));
    stamps.push_back({st.st_dev, st.st_ino, st.st_size, st.st_mtim});
  }
  static std::mutex mu;
  // Never destroyed: a thread may still open a connection while the
  // process exits.
  static auto& cache = *new std::vector<Entry>;
  // Held while a store is built: connections that start together wait for
  // the one parse rather than each making its own.
  std::lock_guard lock(mu);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->files != files) continue;
    if (it->stamps == stamps) return it->store;
    cache.erase(it);
    break;
  }
  auto store = TRY(load(files));
  if (cache.size() >= kMaxEntries) cache.erase(cache.begin());
  cache.push_back({files, std::move(stamps), store});
  return store;
}

}  // namespace uc::detail
