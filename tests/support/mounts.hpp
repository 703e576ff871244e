// Mounts for the length of a test: a folder made reachable a second time
// somewhere else, or a small tmpfs that fills up. Each needs root (or a
// mount namespace); `ok` tells whether it was made, `error` why not, and
// what was made is undone when the test ends.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace support {

class Mounted {
 public:
  ~Mounted() {
    if (ok) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  bool ok = false;
  std::string error;

 protected:
  Mounted(const std::string& at, const char* source, const char* type, unsigned long flags, const std::string& data)
      : at_(at) {
    ok = ::mount(source, at.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) == 0;
    if (!ok) error = std::strerror(errno);
  }

 private:
  std::string at_;
};

// `folder` reachable at `at` as well.
class BindMount : public Mounted {
 public:
  BindMount(const std::string& folder, const std::string& at) : Mounted(at, folder.c_str(), nullptr, MS_BIND, {}) {}
};

// A tmpfs of `size` (as mount takes it: "2m") at `at`, for a drive that fills.
class TmpfsMount : public Mounted {
 public:
  TmpfsMount(const std::string& at, const std::string& size) : Mounted(at, "tmpfs", "tmpfs", 0, "size=" + size) {}
};

}  // namespace support
