#include "common/dir.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <stdio.h>
#include <unistd.h>

#include <optional>

namespace uc::fs {
namespace {

// One component: not empty, no separator, no NUL (which would cut the name
// the system sees), and not "." or ".." (which leave the folder).
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Error bad_name(std::string_view name) {
  std::string shown(name);
  for (char& c : shown)
    if (c == '\0') c = '?';
  return os_error(EINVAL).context("not a name within the folder: \"" + shown + "\"");
}

int open_retry(int dirfd, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<Dir> Dir::open(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return bad_name(path);
  int fd = open_retry(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  return adopt(Fd(fd), path);
}

Result<Dir> Dir::adopt(Fd fd, std::string path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  Dir d;
  d.fd_ = std::make_shared<Fd>(std::move(fd));
  d.path_ = std::move(path);
  d.id_ = identity_of(st);
  return d;
}

std::string Dir::path_of(std::string_view name) const { return join(path_, std::string(name)); }

std::vector<Identity> Dir::ancestry() const {
  std::vector<Identity> out;
  if (!valid()) return out;
  out.push_back(id_);
  Fd cur(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
  // A bound on the depth: no real tree is that deep, and a file system that
  // answered ".." in a cycle must not hold the caller forever.
  for (int depth = 0; cur.valid() && depth < 4096; ++depth) {
    Fd up(open_retry(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) break;
    struct stat st;
    if (::fstat(up.get(), &st) != 0) break;
    const Identity id = identity_of(st);
    if (id == out.back()) break;  // ".." of the root is the root
    out.push_back(id);
    cur = std::move(up);
  }
  return out;
}

Result<uint64_t> Dir::mount_id() const {
  if (!valid()) return os_error(EBADF);
  struct statx stx {};
  if (::statx(fd_->get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return os_error(errno);
  if (!(stx.stx_mask & STATX_MNT_ID)) return os_error(EOPNOTSUPP);  // a kernel before 5.8
  return static_cast<uint64_t>(stx.stx_mnt_id);
}

Result<bool> Dir::reached_by(const std::string& path) const {
  if (holds_nul(path)) return os_error(EINVAL);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  return S_ISDIR(st.st_mode) && identity_of(st) == id_;
}

Result<Dir> Dir::open_nofollow(std::string_view name) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  int fd = open_retry(fd_->get(), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link where a folder should be answers ELOOP: for the caller it is
    // simply not a folder.
    return os_error(errno == ELOOP ? ENOTDIR : errno);
  }
  return adopt(Fd(fd), path_of(n));
}

Result<Dir> Dir::mkdir_nofollow(std::string_view name, mode_t mode, bool* made) const {
  if (made) *made = false;
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  if (::mkdirat(fd_->get(), n.c_str(), mode) == 0) {
    if (made) *made = true;
  } else if (errno != EEXIST) {
    return os_error(errno);
  }
  return open_nofollow(n);
}

namespace {
template <class Step>
Result<Dir> walk_components(const Dir& start, std::string_view relative, Step step) {
  if (!relative.empty() && relative.front() == '/') return bad_name(relative);
  Dir cur = start;
  PathComponents parts(relative);
  for (std::string_view part; parts.next(part);)
    if (part != ".") cur = TRY(step(cur, part));
  return cur;
}
}  // namespace

Result<Dir> Dir::open_path_nofollow(std::string_view relative) const {
  return walk_components(*this, relative, [](const Dir& d, std::string_view part) { return d.open_nofollow(part); });
}

Result<Dir> Dir::make_path_nofollow(std::string_view relative, mode_t mode, std::vector<std::string>* made,
                                     bool stay_on_mount, const MakePathHooks* hooks) const {
  if (made) made->clear();
  std::optional<uint64_t> mount;
  if (stay_on_mount) {
    if (auto id = mount_id(); id.ok()) mount = *id;
  }
  std::string walked;
  auto failed = [&](const Dir& d, std::string_view part, Error e) -> Error {
    return hooks && hooks->on_failed ? hooks->on_failed(d, part, std::move(e)) : std::move(e);
  };
  return walk_components(*this, relative, [&](const Dir& d, std::string_view part) -> Result<Dir> {
    walked += walked.empty() ? "" : "/";
    walked += part;
    bool new_folder = false;
    auto next = d.mkdir_nofollow(part, mode, &new_folder);
    if (new_folder) {  // told even when it cannot be entered, so it can be removed
      if (made) made->push_back(walked);
      if (hooks && hooks->on_made) hooks->on_made(d, part);
    }
    if (!next.ok()) return failed(d, part, std::move(next).error());
    if (mount && !new_folder) {
      if (auto id = next->mount_id(); id.ok() && *id != *mount) return failed(d, part, os_error(EXDEV));
    }
    return next;
  });
}

Result<std::optional<struct stat>> Dir::stat_nofollow(std::string_view name) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  struct stat st;
  if (::fstatat(fd_->get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return os_error(errno);
}

Result<Fd> Dir::open_file_nofollow(std::string_view name, int flags, struct stat* st_out) const {
  if (!plain_name(name)) return bad_name(name);
  return open_regular_at(fd_->get(), std::string(name), /*nofollow=*/true, flags, st_out);
}

Result<std::optional<Fd>> Dir::create_new(std::string_view name, mode_t mode, int flags) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  const int access = (flags & O_ACCMODE) ? (flags & O_ACCMODE) : O_WRONLY;
  int fd = open_retry(fd_->get(), n, (flags & ~O_ACCMODE) | access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<Fd>();
    return os_error(errno);
  }
  return std::optional<Fd>(Fd(fd));
}

Result<Fd> Dir::create_exclusive(std::string_view name, mode_t mode, int flags) const {
  auto created = TRY(create_new(name, mode, flags));
  if (!created) return os_error(EEXIST);
  return std::move(*created);
}

Result<Fd> Dir::create_or_truncate(std::string_view name, mode_t mode) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  // Not O_TRUNC at open: the name must first be shown to be a regular file.
  int fd = open_retry(fd_->get(), n, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return os_error(errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(kNotRegular);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (::ftruncate(fd, 0) != 0) return os_error(errno);
  return file;
}

Status Dir::publish_noreplace(std::string_view from, std::string_view to) const {
  if (!plain_name(from)) return bad_name(from);
  if (!plain_name(to)) return bad_name(to);
  const int d = fd_->get();
  return rename_noreplace_at(d, std::string(from), d, std::string(to), path_of(to));
}

Status Dir::rename_replace(std::string_view from, std::string_view to) const {
  if (!plain_name(from)) return bad_name(from);
  if (!plain_name(to)) return bad_name(to);
  const std::string f(from), t(to);
  if (::renameat(fd_->get(), f.c_str(), fd_->get(), t.c_str()) != 0) return os_error(errno);
  return {};
}

Status Dir::unlink(std::string_view name) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  if (::unlinkat(fd_->get(), n.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
  return {};
}

Status Dir::rmdir(std::string_view name) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  if (::unlinkat(fd_->get(), n.c_str(), AT_REMOVEDIR) != 0) return os_error(errno);
  return {};
}

namespace {

// The names in the opened folder `fd`, "." and ".." left out.
int list_names(int fd, std::vector<std::string>& out) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return errno;
  DIR* d = ::fdopendir(copy.get());
  if (!d) return errno;
  copy.release();  // the stream owns it now
  ::rewinddir(d);
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return err;
}

// The file system an opened folder is on: its device, and its mount where
// the kernel tells it (a bind mount of a folder of the same file system has
// the same device but a mount of its own).
struct Mount {
  dev_t dev = 0;
  std::optional<uint64_t> id;
  bool operator==(const Mount& o) const { return dev == o.dev && (!id || !o.id || *id == *o.id); }
};

int mount_of(int fd, Mount& out) {
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &stx) != 0) return errno;
  out.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  if (stx.stx_mask & STATX_MNT_ID) out.id = static_cast<uint64_t>(stx.stx_mnt_id);
  return 0;
}

// What a removal met: its first failure, and where that was a folder with
// another file system (or another mount) on it, which is never entered.
struct Removal {
  Mount home;
  int err = 0;
  std::optional<std::string> mount_point;  // relative to the tree's top

  void note(int e) {
    if (!err) err = e;
  }
  void left_mount(const std::string& where) {
    if (err) return;
    err = EXDEV;
    mount_point = where;
  }
};

std::string below(const std::string& where, const std::string& name) {
  return where.empty() ? name : where + "/" + name;
}

// Removes everything in the opened folder `fd` (at `where` in the tree),
// depth first, never through a link and never into another mount.
void remove_entries(int fd, int depth, const std::string& where, Removal& r) {
  std::vector<std::string> names;
  r.note(list_names(fd, names));
  for (const auto& n : names) {
    if (::unlinkat(fd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      r.note(errno);
      continue;
    }
    if (depth == 0) {
      r.note(ELOOP);  // deeper than any folder this program makes
      continue;
    }
    Fd sub(open_retry(fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) {
      r.note(errno);
      continue;
    }
    Mount m;
    if (int err = mount_of(sub.get(), m); err != 0) {
      r.note(err);
      continue;
    }
    if (!(m == r.home)) {
      // Someone else's files, mounted here: neither they nor the mount
      // point go.
      r.left_mount(below(where, n));
      continue;
    }
    remove_entries(sub.get(), depth - 1, below(where, n), r);
    if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) r.note(errno);
  }
}

constexpr int kRemoveDepth = 256;

Error mount_point_left(const std::string& path) {
  return Error(path + " is a mount point: it and what is mounted there were left as they are");
}

}  // namespace

Status Dir::remove_tree(std::string_view name, std::optional<uid_t> owner) const {
  if (!plain_name(name)) return bad_name(name);
  const std::string n(name);
  Fd sub(open_retry(fd_->get(), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.valid()) {
    if (errno == ENOENT) return {};
    // A link or a file under the name: the name goes, nothing it points to.
    if (errno != ELOOP && errno != ENOTDIR) return os_error(errno);
    return unlink(name);
  }
  if (owner) {
    struct stat st;
    if (::fstat(sub.get(), &st) != 0) return os_error(errno);
    if (st.st_uid != *owner) return os_error(EPERM);
  }
  Removal r;
  if (int err = mount_of(fd_->get(), r.home); err != 0) return os_error(err);
  Mount top;
  if (int err = mount_of(sub.get(), top); err != 0) return os_error(err);
  if (!(top == r.home)) return mount_point_left(path_of(n));
  remove_entries(sub.get(), kRemoveDepth, "", r);
  sub.reset();
  if (::unlinkat(fd_->get(), n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) r.note(errno);
  if (r.mount_point) return mount_point_left(join(path_of(n), *r.mount_point));
  if (r.err) return os_error(r.err);
  return {};
}

Status Dir::sync() const { return sync_fd(fd_->get()); }

}  // namespace uc::fs
