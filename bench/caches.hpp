// Cold-cache runs: the kernel's page, dentry and inode caches dropped
// before a timed run, so it reads from the device as after a reboot. Needs
// root and a writable /proc/sys (not in most containers); callers say so
// and skip the cold figures where it is refused.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace bench {

// Writes dirty pages out, then drops the clean ones. False with the reason
// when the machine does not allow it.
inline bool drop_caches(std::string* why = nullptr) {
  ::sync();
  int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, "3\n", 2) == 2;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok && why) *why = std::string("/proc/sys/vm/drop_caches: ") + std::strerror(err);
  return ok;
}

}  // namespace bench
