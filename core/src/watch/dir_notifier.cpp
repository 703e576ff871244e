#include "core/watch/dir_notifier.hpp"

#include <errno.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>
#include <utility>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "log_target.hpp"

namespace uc::watch_detail {
namespace {

// Everything that can change which photos a folder holds or what they
// contain once written. Plain writes (IN_MODIFY) are left out on purpose: a
// file being written is re-read every cycle until it settles anyway, and its
// close marks the end; reporting every write would only force rescans.
constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The scan gives up beyond these, so watching further is pointless.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxFolders = 100000;

}  // namespace

DirNotifier::~DirNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool DirNotifier::open() {
  if (fd_ >= 0) return true;
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  proc_fds_ = ::access("/proc/self/fd", X_OK) == 0;
  return fd_ >= 0;
}

int DirNotifier::add(const std::string& at, std::string path, bool follow) {
  int wd = inotify_add_watch(fd_, at.c_str(), kMask | (follow ? 0u : IN_DONT_FOLLOW));
  if (wd < 0) {
    if (errno == ENOSPC && !warned_exhausted_) {
      warned_exhausted_ = true;
      LOG_DEBUG(kLogTarget, "watch: no inotify watch left for {}; relying on periodic rescans", lossy_utf8(path));
    }
    return -1;
  }
  paths_[wd] = std::move(path);
  return wd;
}

bool DirNotifier::arm(const std::string& root) {
  if (fd_ < 0) return false;
  release();
  root_ = root;
  root_wd_ = add(root_, root_, /*follow=*/true);
  if (root_wd_ < 0) return false;
  resync();
  return true;
}

void DirNotifier::release() {
  if (fd_ < 0) return;
  for (const auto& [wd, path] : paths_) inotify_rm_watch(fd_, wd);
  paths_.clear();
  root_wd_ = -1;
  // Reports of the released watches (their IN_IGNORED included) must not
  // count for the next arming.
  alignas(struct inotify_event) char buf[16384];
  while (::read(fd_, buf, sizeof buf) > 0) {
  }
}

void DirNotifier::resync() {
  if (fd_ < 0 || root_wd_ < 0) return;
  std::unordered_set<int> live{root_wd_};
  size_t folders = 0;
  fs::WalkOptions options;
  options.skip = fs::is_hidden_name;
  options.list_depth = kMaxDepth;
  (void)fs::walk_tree(
      root_, options,
      [&](const fs::WalkEntry& e) -> Status {
        if (e.type != DT_DIR) return {};
        // Past the bound no folder is watched any more: the walk can end.
        if (++folders > kMaxFolders) return Error("too many folders to watch");
        // The folder in the one the walk listed it in, not the path again,
        // which a link put in place of a folder on the way would lead
        // elsewhere.
        const std::string at = proc_fds_ ? "/proc/self/fd/" + std::to_string(e.parent_fd) + "/" + std::string(e.name)
                                         : std::string(e.path);
        if (int wd = add(at, std::string(e.path), /*follow=*/false); wd >= 0) live.insert(wd);
        return {};
      },
      // An unreadable folder is left to the rescans, as one that cannot be
      // watched is.
      [](const fs::WalkError&) -> Status { return {}; });
  for (auto i = paths_.begin(); i != paths_.end();) {
    if (!live.count(i->first)) {
      inotify_rm_watch(fd_, i->first);
      i = paths_.erase(i);
    } else {
      ++i;
    }
  }
}

DirNotifier::Reports DirNotifier::drain() {
  Reports out;
  if (fd_ < 0) return out;
  bool folders_changed = false;
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more for now
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) {
        // Reports were lost: rescan, and find any folder that appeared
        // meanwhile.
        out.changed = true;
        folders_changed = true;
        continue;
      }
      if (ev->mask & IN_IGNORED) {
        if (ev->wd == root_wd_) out.root_gone = true;
        paths_.erase(ev->wd);
        continue;
      }
      if (!paths_.count(ev->wd)) continue;  // a watch already released
      if (ev->wd == root_wd_ && (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
        out.root_gone = true;
        out.changed = true;
        continue;
      }
      // Hidden entries never hold photos that the scan would find; a
      // hidden file renamed to a visible name reports that name too.
      if (ev->len > 0 && fs::is_hidden_name(ev->name)) continue;
      if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)))
        folders_changed = true;
      out.changed = true;
    }
  }
  if (folders_changed && !out.root_gone) resync();
  return out;
}

}  // namespace uc::watch_detail
