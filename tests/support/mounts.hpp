// Mounts for the length of a test: a folder made reachable a second time
// somewhere else, a small tmpfs that fills up, or an exFAT drive through
// FUSE. Each needs root (or a mount namespace); `ok` tells whether it was
// made, `error` why not, and what was made is undone when the test ends,
// whether it passed or failed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/wait.hpp"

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

// `folder` reachable at `at` as well, read-only there: a drive that cannot
// be written, even by root (for whom a folder's mode alone forbids nothing).
// The bind is made first and then marked read-only, as the kernel takes it.
class ReadOnlyBindMount : public Mounted {
 public:
  ReadOnlyBindMount(const std::string& folder, const std::string& at)
      : Mounted(at, folder.c_str(), nullptr, MS_BIND, {}) {
    if (!ok) return;
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      error = std::string("remount read-only: ") + std::strerror(errno);
      ok = false;
      ::umount2(at.c_str(), MNT_DETACH);
    }
  }
};

// A tmpfs of `size` (as mount takes it: "2m") at `at`, for a drive that fills.
class TmpfsMount : public Mounted {
 public:
  TmpfsMount(const std::string& at, const std::string& size) : Mounted(at, "tmpfs", "tmpfs", 0, "size=" + size) {}
};

// Fills the file system of `folder` with one file until nothing more fits,
// then gives back `spare` bytes of it (a TmpfsMount's, for a disk that is
// full); the file is removed when the guard ends.
class Filler {
 public:
  Filler(const std::string& folder, off_t spare) : path_(folder + "/filler") {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(64 * 1024, 'x');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    for (ssize_t n; (n = ::write(fd, block.data(), 1)) > 0;) size += n;
    if (spare > 0) (void)::ftruncate(fd, size > spare ? size - spare : 0);
    ::close(fd);
  }
  ~Filler() { ::unlink(path_.c_str()); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;

 private:
  std::string path_;
};

// An exFAT drive mounted through FUSE, as photographers' drives often are:
// it has neither hard links (link() answers EPERM) nor RENAME_NOREPLACE
// (EINVAL). A sparse image of `size` (as truncate takes it: "200M") at
// `image` gets an exFAT file system (mkfs.exfat), a loop device (losetup)
// and is mounted at `at` with mount.exfat-fuse (packages exfatprogs and
// exfat-fuse). Needs root, loop devices and /dev/fuse: where any is
// refused, `ok` is false and `error` says which step failed. The drive is
// unmounted and its loop device detached when the object goes.
class ExfatMount {
 public:
  ExfatMount(const std::string& image, const std::string& at, const std::string& size = "200M") : at_(at) {
    if (!step({"truncate", "-s", size, image}) || !step({"mkfs.exfat", image})) return;
    auto loop = uc::process::run({"losetup", "-f", "--show", image});
    if (!loop.ok() || !loop->success()) {
      fail("losetup", loop);
      return;
    }
    device_ = loop->out.substr(0, loop->out.find('\n'));
    std::filesystem::create_directories(at);
    if (!step({"mount.exfat-fuse", device_, at})) return;
    mounted_ = true;
    ok = true;
  }
  ~ExfatMount() {
    answer_again();
    if (mounted_) {
      // The FUSE daemon may still be finishing a write: retry a while, then
      // detach the mount lazily rather than leave it.
      bool done = support::wait_until([&] { return ::umount2(at_.c_str(), 0) == 0 || errno != EBUSY; },
                                      std::chrono::seconds(5), std::chrono::milliseconds(50));
      if (!done) ::umount2(at_.c_str(), MNT_DETACH);
    }
    if (!device_.empty()) {
      // A device still held by the exiting daemon is freed once it lets go
      // (losetup -d marks it for that); wait until it has.
      (void)uc::process::run({"losetup", "-d", device_});
      const std::string backing =
          "/sys/block/" + std::filesystem::path(device_).filename().string() + "/loop/backing_file";
      support::wait_until([&] { return !std::filesystem::exists(backing); }, std::chrono::seconds(5),
                          std::chrono::milliseconds(50));
    }
  }
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  bool ok = false;
  std::string error;

  // A drive that stops answering: its FUSE daemon stopped, every call that
  // reaches it (a stat, a listing, a read) waits until `answer_again`,
  // which the object's end also does. False, with `error`, when the daemon
  // or the kernel's count of waiting calls (the fusectl file system, mounted
  // here when it is not) cannot be found.
  bool stop_answering() {
    daemon_ = daemon_pid();
    waiting_ = waiting_file();
    if (daemon_ <= 0 || waiting_.empty()) return false;
    if (::kill(daemon_, SIGSTOP) != 0) {
      error = std::string("SIGSTOP: ") + std::strerror(errno);
      return false;
    }
    return true;
  }
  void answer_again() {
    if (daemon_ > 0) ::kill(daemon_, SIGCONT);
  }
  // How many calls wait for the daemon now.
  int waiting_calls() const {
    std::ifstream in(waiting_);
    int n = 0;
    in >> n;
    return n;
  }

 private:
  bool step(const std::vector<std::string>& argv) {
    auto r = uc::process::run(argv);
    if (r.ok() && r->success()) return true;
    fail(argv[0], r);
    return false;
  }
  void fail(const std::string& what, const uc::Result<uc::process::Outcome>& r) {
    error = what + ": " + (r.ok() ? (r->err.empty() ? "exit code " + std::to_string(r->exit_code) : r->err)
                                  : r.error().text());
  }

  // The mount.exfat-fuse process serving this drive's loop device.
  pid_t daemon_pid() {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::string cmdline((std::istreambuf_iterator<char>(in)), {});
      if (cmdline.rfind("mount.exfat-fuse", 0) == 0 && cmdline.find(device_ + '\0') != std::string::npos)
        return static_cast<pid_t>(std::stol(name));
    }
    error = "no mount.exfat-fuse process for " + device_;
    return -1;
  }
  // The kernel's count of the calls waiting on this mount's connection.
  std::string waiting_file() {
    struct stat st {};
    if (::stat(at_.c_str(), &st) != 0) {
      error = "stat " + at_ + ": " + std::strerror(errno);
      return {};
    }
    const std::string connections = "/sys/fs/fuse/connections";
    std::error_code ec;
    if (std::filesystem::is_empty(connections, ec)) (void)::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    const std::string file = connections + "/" +
                             std::to_string((static_cast<unsigned long>(::major(st.st_dev)) << 20) | ::minor(st.st_dev)) +
                             "/waiting";
    if (!std::filesystem::exists(file)) {
      error = "no " + file;
      return {};
    }
    return file;
  }

  std::string at_;
  std::string device_;
  bool mounted_ = false;
  pid_t daemon_ = -1;
  std::string waiting_;
};

}  // namespace support
