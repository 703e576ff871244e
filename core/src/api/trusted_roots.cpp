#include "trusted_roots.hpp"

#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>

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

Result<RootStore> load(const std::vector<std::string>& files) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Error("the TLS library could not make a certificate store");
  for (const auto& file : files)
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) return Error("read CA file " + file);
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
    if (::stat(file.c_str(), &st) != 0) return Error("read CA file " + file).caused_by(os_error_text(errno));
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
