// A recursive directory watch built on inotify: one watch per folder found
// below the root (hidden folders excluded, as the scan skips them), new
// folders added as they appear. Used only by the watcher thread.
#pragma once

#include <string>
#include <unordered_map>

namespace uc::watch_detail {

class DirNotifier {
 public:
  DirNotifier() = default;
  DirNotifier(const DirNotifier&) = delete;
  DirNotifier& operator=(const DirNotifier&) = delete;
  ~DirNotifier();

  // Creates the inotify instance; false when the system refuses one.
  bool open();
  bool is_open() const { return fd_ >= 0; }

  // Watches `root` (following it when it is a link) and every folder below
  // it. True when the root itself is watched; folders that cannot be
  // watched (for example when the watches run out) are left to the rescans.
  bool arm(const std::string& root);
  // Drops every watch and every report not read yet.
  void release();

  struct Reports {
    bool changed = false;    // at least one change event (or an overflow)
    bool root_gone = false;  // the root itself was removed or moved away
  };
  // Reads every report delivered so far, without waiting. Folders that
  // appeared are watched before this returns, so a rescan that follows sees
  // whatever they held before their watch existed.
  Reports drain();

  size_t watch_count() const { return paths_.size(); }

 private:
  // Brings the watches in line with the folders now below the root.
  void resync();
  // Watches the folder `at` names (`path` is what it is known by); its
  // watch descriptor, or -1.
  int add(const std::string& at, std::string path, bool follow);

  int fd_ = -1;
  int root_wd_ = -1;
  std::string root_;
  std::unordered_map<int, std::string> paths_;  // watch descriptor -> folder
  bool warned_exhausted_ = false;
  bool proc_fds_ = false;  // whether /proc/self/fd reaches opened folders
};

}  // namespace uc::watch_detail
