// Holds every read of some files until the test releases them, so a job
// that reads them (the card backup on a thread of this process, ffprobe or
// ffmpeg as a child) stays in progress for as long as the test's steps
// take, however slow the machine, instead of for as long as its work
// happens to last.
//
// A folder given among the files holds the listings of it (each read of
// its entries), not the opening: a scan that stops answering, as a folder
// on a network mount may.
//
// It is a fanotify group with a permission mark on each file whose events
// are never answered: a read waits in the kernel until the group is closed,
// which answers every waiting read with "allow", or read by read. The wait
// ends with a fatal signal, so a child killed by a stop goes at once; a
// thread of this process goes on only once let go. Permission events need
// CAP_SYS_ADMIN: `ok` tells whether the gate was set, `error` why not.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace support {

class ReadGate {
 public:
  explicit ReadGate(const std::vector<std::filesystem::path>& files) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error = std::string("fanotify_init: ") + std::strerror(errno);
      return;
    }
    for (const auto& f : files) {
      std::error_code ec;
      const uint64_t mask = FAN_ACCESS_PERM | (std::filesystem::is_directory(f, ec) ? FAN_ONDIR : 0);
      if (::fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, f.c_str()) != 0) {
        error = "fanotify_mark " + f.string() + ": " + std::strerror(errno);
        release();
        return;
      }
    }
    ok = true;
  }
  ~ReadGate() { release(); }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Whether the job has reached the files: a read of one of them waits at
  // the gate.
  bool reached() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
  }

  // How many reads have come to wait at the gate so far: each is taken off
  // the gate's queue and kept waiting, unanswered, until `release` (so
  // `reached` no longer sees it).
  size_t held_reads() {
    if (fd_ < 0) return kept_.size();
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) return kept_.size();  // none waits (EAGAIN)
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, len);
           m = FAN_EVENT_NEXT(m, len))
        if (m->fd >= 0) kept_.push_back(m->fd);
    }
  }

  // Lets the reads that wait now go on, one read each: a later read waits
  // again. Answers how many went on.
  int allow_waiting() {
    int n = 0;
    if (fd_ < 0) return n;
    alignas(fanotify_event_metadata) char buf[4096];
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) return n;  // none waits (EAGAIN)
      for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(m, len);
           m = FAN_EVENT_NEXT(m, len)) {
        if (m->fd < 0) continue;
        fanotify_response answer{m->fd, FAN_ALLOW};
        if (::write(fd_, &answer, sizeof answer) == static_cast<ssize_t>(sizeof answer)) ++n;
        ::close(m->fd);
      }
    }
  }

  // Lets every waiting read go on, and every later one through.
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    for (int fd : kept_) ::close(fd);
    kept_.clear();
  }

  bool ok = false;
  std::string error;

 private:
  int fd_ = -1;
  std::vector<int> kept_;  // the files of the reads `held_reads` keeps waiting
};

}  // namespace support
