// A bind mount for the length of a test: a folder made reachable a second
// time somewhere else. Needs root (or a mount namespace); `ok` tells whether
// it was made, `error` why not.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace support {

class BindMount {
 public:
  BindMount(const std::string& folder, const std::string& at) : at_(at) {
    ok = ::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!ok) error = std::strerror(errno);
  }
  ~BindMount() {
    if (ok) ::umount2(at_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  bool ok = false;
  std::string error;

 private:
  std::string at_;
};

}  // namespace support
