#include "common/walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace uc::fs {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct IdentityHash {
  size_t operator()(const std::pair<dev_t, ino_t>& id) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(id.first) * 0x9E3779B97F4A7C15ull ^ id.second);
  }
};

// One folder being listed. A sorted walk reads the whole listing first;
// otherwise entries come straight from readdir.
struct Folder {
  std::unique_ptr<DIR, DirCloser> dir;
  size_t path_len = 0;  // of the walk's path buffer: this folder's path
  int depth = 0;        // of the folder itself (the root: 0)
  uint64_t serial = 0;
  // Sorted walks only.
  std::vector<std::pair<std::string, unsigned char>> entries;
  size_t next = 0;
  int read_err = 0;  // reported once the listed entries are done
};

struct NextEntry {
  const char* name = nullptr;
  size_t len = 0;
  unsigned char type = DT_UNKNOWN;
};

class Walk {
 public:
  Walk(const std::string& root, const WalkOptions& o, const std::function<Status(const WalkEntry&)>& on_entry,
       const std::function<Status(const WalkError&)>& on_error)
      : o_(o), on_entry_(on_entry), on_error_(on_error), path_(root) {
    // Below the root, names follow one '/'; a root that ends in one keeps it.
    root_len_ = path_.size();
    if (path_.empty() || path_.back() != '/') root_sep_ = 1;
  }

  Status run() {
    ++count_;  // the root
    if (holds_nul(path_)) return fail(WalkFault::Open, 0, EINVAL);
    int fd;
    do {
      fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(WalkFault::Open, 0, errno);
    Status pushed = push(fd, 0);
    if (!pushed.ok()) return pushed;
    while (!stack_.empty()) {
      Folder& top = stack_.back();
      NextEntry e;
      int read_err = 0;
      if (!next_entry(top, e, read_err)) {
        const size_t len = top.path_len;
        const int depth = top.depth;
        stack_.pop_back();
        if (read_err) {
          path_.resize(len);
          TRY_VOID(fail(WalkFault::Read, depth, read_err));
        }
        continue;
      }
      TRY_VOID(visit(top, e));
    }
    return {};
  }

 private:
  // The next entry of `f`, "." and ".." and skipped names left out; false
  // at the end of the listing (with the read error, if one ended it).
  bool next_entry(Folder& f, NextEntry& out, int& read_err) {
    while (true) {
      if (o_.sorted) {
        if (f.next >= f.entries.size()) {
          read_err = f.read_err;
          return false;
        }
        auto& [name, type] = f.entries[f.next++];
        out = {name.data(), name.size(), type};
        return true;
      }
      errno = 0;
      const dirent* d = ::readdir(f.dir.get());
      if (!d) {
        read_err = errno;
        return false;
      }
      const std::string_view name(d->d_name);
      if (!wanted(name)) continue;
      out = {d->d_name, name.size(), d->d_type};
      return true;
    }
  }

  bool wanted(std::string_view name) const {
    if (name == "." || name == "..") return false;
    return !(o_.skip && o_.skip(name));
  }

  // Takes over the opened folder `fd` (closing it on failure) and makes it
  // the folder being listed; a folder listed before is closed and passed
  // over. `path_` holds its path.
  Status push(int fd, int depth) {
    struct stat st;
    DIR* dir = nullptr;
    if (::fstat(fd, &st) != 0 || !(dir = ::fdopendir(fd))) {
      const int err = errno;
      ::close(fd);
      return fail(WalkFault::Open, depth, err);
    }
    Folder f;
    f.dir.reset(dir);
    if (!seen_.insert({st.st_dev, st.st_ino}).second) return {};
    f.path_len = path_.size();
    f.depth = depth;
    f.serial = ++serial_;
    if (o_.sorted) {
      while (true) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
          f.read_err = errno;
          break;
        }
        const std::string_view name(d->d_name);
        if (wanted(name)) f.entries.emplace_back(std::string(name), d->d_type);
      }
      std::sort(f.entries.begin(), f.entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    stack_.push_back(std::move(f));
    return {};
  }

  Status visit(const Folder& parent, const NextEntry& e) {
    if (o_.stop && o_.stop->load(std::memory_order_relaxed)) return Error("stopped", ErrorKind::Stopped);
    // A command's look at this folder is answered for as long as its entries
    // keep coming, however long a large folder takes.
    drives::progressed();
    const int depth = parent.depth + 1;
    const int parent_fd = ::dirfd(parent.dir.get());
    const uint64_t serial = parent.serial;
    path_.resize(parent.path_len);
    if (parent.depth > 0 || root_sep_) path_ += '/';
    path_.append(e.name, e.len);

    ++count_;
    if (o_.max_count && count_ > o_.max_count) return limit(WalkFault::TooMany, depth);
    if (o_.max_depth && depth > o_.max_depth) return limit(WalkFault::TooDeep, depth);

    unsigned char type = e.type;
    if (type == DT_UNKNOWN) {  // file systems whose listings give no entry types
      struct stat st;
      if (::fstatat(parent_fd, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(WalkFault::Stat, depth, errno, false);
      type = IFTODT(st.st_mode);
    }
    WalkEntry we;
    we.name = std::string_view(path_).substr(path_.size() - e.len);
    we.rel = rel();
    we.path = path_;
    we.depth = depth;
    we.type = type;
    we.parent_fd = parent_fd;
    we.folder = serial;
    we.count = count_;
    TRY_VOID(on_entry_(we));
    if (type != DT_DIR || (o_.list_depth && depth >= o_.list_depth)) return {};

    int fd;
    do {
      fd = ::openat(parent_fd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // A link or a file put in the folder's place since it was listed is
      // not a folder to enter.
      return fail(WalkFault::Open, depth, errno == ELOOP ? ENOTDIR : errno);
    }
    // `parent` may move once the stack grows; nothing uses it after this.
    return push(fd, depth);
  }

  std::string_view rel() const {
    const size_t start = root_len_ + root_sep_;
    return path_.size() > start ? std::string_view(path_).substr(start) : std::string_view();
  }

  WalkError error_here(WalkFault fault, int depth, int err) const {
    WalkError we;
    we.fault = fault;
    we.rel = rel();
    we.path = path_;
    we.depth = depth;
    we.err = err;
    we.count = count_;
    return we;
  }

  // A failure at `path_`: counted (unless it is an entry's, which counted
  // already), told to the caller, and followed by the limit when the count
  // passed it and the caller let the walk go on.
  Status fail(WalkFault fault, int depth, int err, bool counts = true) {
    if (counts) ++count_;
    TRY_VOID(on_error_(error_here(fault, depth, err)));
    if (o_.max_count && count_ > o_.max_count) return limit(WalkFault::TooMany, depth);
    return {};
  }

  Status limit(WalkFault fault, int depth) {
    TRY_VOID(on_error_(error_here(fault, depth, 0)));
    const std::string root = lossy_utf8(path_.substr(0, root_len_));
    return Error(fault == WalkFault::TooMany ? "too many entries below " + root
                                             : "entries nested too deep below " + root);
  }

  const WalkOptions& o_;
  const std::function<Status(const WalkEntry&)>& on_entry_;
  const std::function<Status(const WalkError&)>& on_error_;
  std::string path_;
  size_t root_len_ = 0;
  size_t root_sep_ = 0;
  uint64_t count_ = 0;
  uint64_t serial_ = 0;
  std::vector<Folder> stack_;
  std::unordered_set<std::pair<dev_t, ino_t>, IdentityHash> seen_;
};

}  // namespace

bool is_hidden_name(std::string_view name) { return !name.empty() && name.front() == '.'; }

std::string WalkError::text() const {
  return "IO error for operation on " + lossy_utf8(path) + ": " + os_error_text(err);
}

Status walk_tree(const std::string& root, const WalkOptions& options,
                 const std::function<Status(const WalkEntry&)>& on_entry,
                 const std::function<Status(const WalkError&)>& on_error) {
  return Walk(root, options, on_entry, on_error).run();
}

}  // namespace uc::fs
