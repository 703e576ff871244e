/*
 * Wraps POSIX file calls for the rest of the program: an owning descriptor, writes and flushes
 * that retry on EINTR, exclusive creation, a rename that never replaces (with fallbacks for file
 * systems lacking one), atomic whole-file replacement, bounded reads of regular files, and a
 * link-by-link path resolver with a hook before each step. The path text helpers split at the last
 * '/' or walk components through PathComponents, which same_path, path_less, path_within and
 * relative_below all share, so they treat "." and repeated slashes alike. The publish calls sit
 * behind an atomic pointer that tests may point at their own table.
 */
#include "common/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"

namespace uc::fs {

// Takes over the other's descriptor through reset, so the one held before is closed; moving onto
// itself changes nothing.
Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

// Installing the descriptor already held does not close it; reset(-1) closes and empties.
void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);  // close(2) after EINTR must not be retried on Linux
  fd_ = fd;
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// Loops because write may take only part of the bytes; EINTR is retried and other errors are
// returned with the rest unwritten.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A file system that takes nothing and reports no error would keep us
    // here forever.
    if (n == 0) return os_error(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Only EINTR is retried; any other fsync failure is returned at once.
Status sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

// An empty path stands for the current folder, as parent_of gives for a bare name.
Status sync_dir(const std::string& dir) {
  if (holds_nul(dir)) return os_error(EINVAL);
  const std::string name = dir.empty() ? "." : dir;
  Fd d(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return os_error(errno);
  return sync_fd(d.get());
}

// O_EXCL with O_NOFOLLOW fails with EEXIST when anything, a link included, already has the name.
Result<Fd> create_exclusive(const std::string& path, mode_t mode) {
  if (holds_nul(path)) return os_error(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  return Fd(fd);
}

namespace {

constexpr const char* kLogTarget = "tarvix_common::fs";

// Thin wrappers with PublishCalls' signature, so a test table can take their place.
int sys_rename_noreplace(int a, const char* b, int c, const char* d) { return ::renameat2(a, b, c, d, RENAME_NOREPLACE); }
int sys_link(int a, const char* b, int c, const char* d) { return ::linkat(a, b, c, d, 0); }
int sys_rename(int a, const char* b, int c, const char* d) { return ::renameat(a, b, c, d); }

constexpr PublishCalls kSystemCalls{sys_rename_noreplace, sys_link, sys_rename};
// Read once per rename_noreplace_at call; set_publish_calls_for_test swaps it.
std::atomic<const PublishCalls*> g_calls{&kSystemCalls};

// The link step: a hard link under the new name, then the old name goes.
// Gives the link's errno (0 on success) so the caller can tell a file
// system without links; a failure after the link undoes it rather than
// leave one file under two names.
int link_then_unlink(const PublishCalls& calls, int from_dir, const char* from, int to_dir, const char* to) {
  // A failed link leaves both names as they were, and its errno goes back to the caller.
  if (calls.link(from_dir, from, to_dir, to) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    const int err = errno;
    ::unlinkat(to_dir, to, 0);
    return err;
  }
  return 0;
}

}  // namespace

// A null table restores the system calls.
void set_publish_calls_for_test(const PublishCalls* calls) { g_calls.store(calls ? calls : &kSystemCalls); }

// Tries, in order: renameat2 with RENAME_NOREPLACE; on EINVAL, ENOSYS or EOPNOTSUPP, a hard link
// then unlink; where links are refused too, a check for the name then a plain rename. `shown` only
// labels the log line, with `to` used when it is empty.
Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                           std::string_view shown) {
  if (holds_nul(from) || holds_nul(to)) return os_error(EINVAL);
  const PublishCalls& calls = *g_calls.load();
  if (calls.rename_noreplace(from_dir, from.c_str(), to_dir, to.c_str()) == 0) return {};
  int err = errno;
  // Any other failure, EEXIST from a taken name among them, is the caller's answer.
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return os_error(err);
  err = link_then_unlink(calls, from_dir, from.c_str(), to_dir, to.c_str());
  if (err == 0) return {};
  // EPERM is what exfat-fuse (and vfat) answer a link; the others what
  // other file systems without links may.
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EINVAL) return os_error(err);
  struct stat st;
  // A taken name answers EEXIST, as renameat2 would have.
  if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return os_error(EEXIST);
  if (errno != ENOENT) return os_error(errno);
  // Nothing between the check and the rename: whatever runs there widens
  // the window in which a file put under the name would be replaced.
  if (calls.rename(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return os_error(errno);
  LOG_INFO(kLogTarget,
           "{}: this drive has neither a rename that never replaces nor hard links; the name was checked, then "
           "given by a plain rename",
           lossy_utf8(shown.empty() ? std::string_view(to) : shown));
  return {};
}

Status rename_noreplace(const std::string& from, const std::string& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

// Goes straight to the link route with the real system calls, ignoring any test table.
Status rename_noreplace_by_link(const std::string& from, const std::string& to) {
  if (holds_nul(from) || holds_nul(to)) return os_error(EINVAL);
  if (int err = link_then_unlink(kSystemCalls, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); err != 0)
    return os_error(err);
  return {};
}

// Writes and flushes `tmp_path`, renames it over `path`, then flushes the parent folder. The last
// flush failing is reported in the result rather than as an error, because the new content is
// already in place by then.
Result<AtomicWrite> write_file_atomic(const std::string& path, std::string_view bytes,
                                      const std::string& tmp_path, mode_t mode) {
  if (holds_nul(path) || holds_nul(tmp_path)) return os_error(EINVAL);
  // O_TRUNC clears what a leftover temporary file held.
  Fd file(::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return os_error(errno).context("open " + tmp_path);
  // A leftover temporary file keeps its old mode through O_TRUNC.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_error(errno).context("open " + tmp_path);
  // Also restores bits the umask removed at creation: with mode 0644 and umask 027 the file is
  // made 0640, differs, and is changed.
  if ((st.st_mode & 07777) != mode && ::fchmod(file.get(), mode) != 0)
    return os_error(errno).context("open " + tmp_path);
  if (auto w = write_all(file.get(), bytes); !w.ok()) {
    ::unlink(tmp_path.c_str());
    return std::move(w).error().context("write " + tmp_path);
  }
  if (auto s = sync_fd(file.get()); !s.ok()) {
    ::unlink(tmp_path.c_str());
    return std::move(s).error().context("flush " + tmp_path);
  }
  // Closed before the rename so no descriptor of ours outlives the publish.
  file.reset();
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) return os_error(errno).context("rename to " + path);
  AtomicWrite out;
  // For a bare name parent_of gives "", which sync_dir takes as the current folder.
  if (auto d = sync_dir(parent_of(path)); !d.ok()) {
    out.folder_flushed = false;
    out.folder_error = std::move(d).error();
  }
  return out;
}

// Opens with O_NONBLOCK so that a FIFO or device under the name cannot hold the open, refuses
// anything not regular, and then clears O_NONBLOCK unless the caller asked for it.
Result<Fd> open_regular_at(int dirfd, const std::string& name, bool nofollow, int flags, struct stat* st_out) {
  if (holds_nul(name)) return os_error(EINVAL);
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (nofollow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(kNotRegular);
  if (!(flags & O_NONBLOCK)) {
    int fl = ::fcntl(fd, F_GETFL);
    // A failed F_GETFL leaves the descriptor non-blocking.
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  if (st_out) *st_out = st;
  return file;
}

Result<Fd> open_regular(const std::string& path, bool nofollow, int flags, struct stat* st) {
  return open_regular_at(AT_FDCWD, path, nofollow, flags, st);
}

// Checked twice: by the size fstat gave, then per chunk. With a 100-byte limit, a 60-byte file
// that grows to 120 while read fails on the chunk that passes 100.
Result<std::string> read_file(const std::string& path, size_t max_bytes) {
  struct stat st;
  Fd file = TRY(open_regular(path, /*nofollow=*/false, O_RDONLY, &st));
  const std::string too_large = kLargerThan + std::to_string(max_bytes) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return Error(too_large);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) return Error(too_large);
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

bool holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

Result<std::string> canonical(const std::string& path) {
  if (holds_nul(path)) return os_error(EINVAL);
  // With a null buffer realpath allocates the result with malloc, so it is freed with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return os_error(errno);
  return std::string(resolved.get());
}

// Resolves one component at a time, handing each path to `before` ahead of the lstat, so the
// caller can refuse a step; its error ends the walk. The result is absolute and holds no link; a
// missing component is an error, and more than 40 links give ELOOP.
Result<std::string> real_path(const std::string& path, const std::function<Status(const std::string&)>& before) {
  if (holds_nul(path)) return os_error(EINVAL);
  std::string start = path;
  if (start.empty() || start.front() != '/') {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return os_error(errno);
    start = join(cwd.get(), start);
  }
  // What is left to follow, its next component first; a link's target is
  // put in front of the rest.
  std::vector<std::string> todo;
  auto push_front = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    PathComponents it(p);
    std::string_view c;
    while (it.next(c))
      if (c != "/") parts.emplace_back(c);
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push_front(start);
  std::string done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // `done` holds no link, so its parent is the folder's own.
      done = parent_of(done);
      if (done.empty()) done = "/";
      continue;
    }
    std::string next = join(done, c);
    TRY_VOID(before(next));
    struct stat st;
    if (::lstat(next.c_str(), &st) != 0) return os_error(errno);
    if (!S_ISLNK(st.st_mode)) {
      done = std::move(next);
      continue;
    }
    if (++links > 40) return os_error(ELOOP);
    // A link's st_size is its target's length, but may be 0, hence the 256 guess; the extra byte
    // lets a full buffer show the target was cut.
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n < 0) return os_error(errno);
      if (static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew meanwhile
    }
    // An absolute target starts again at the root; a relative one goes on from the link's folder,
    // which `done` still holds.
    if (!target.empty() && target.front() == '/') done = "/";
    push_front(target);
  }
  return done;
}

// Follows links, unlike is_dir.
bool is_folder(const std::string& path) {
  struct stat st;
  return !holds_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opening a listing checks both that it is a folder and that it may be read.
Status check_listable(const std::string& dir) {
  if (holds_nul(dir)) return os_error(EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return os_error(errno);
  ::closedir(d);
  return {};
}

// Makes the parents first, recursing until an existing folder (reached through links too) or an
// empty parent.
Status create_dirs(const std::string& dir, mode_t mode) {
  if (holds_nul(dir)) return os_error(EINVAL);
  // A link to a folder on the way (a home folder elsewhere) is a folder here.
  if (dir.empty() || is_folder(dir)) return {};
  std::string parent = parent_of(dir);
  if (!parent.empty() && parent != dir) TRY_VOID(create_dirs(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (is_folder(dir)) return {};  // made by someone else meanwhile
    return os_error(err);
  }
  return {};
}

namespace {
bool lstat_ok(const std::string& path, struct stat& st) {
  return !holds_nul(path) && ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

// By lstat: a link to a folder is not a folder here.
bool is_dir(const std::string& path) {
  struct stat st;
  return lstat_ok(path, st) && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return lstat_ok(path, st) && S_ISREG(st.st_mode);
}

bool exists_no_follow(const std::string& path) {
  struct stat st;
  return lstat_ok(path, st);
}

namespace {
// The one rule of splitting a path: at its last '/'.
std::pair<std::string_view, std::string_view> split_at_last_slash(std::string_view path) {
  // "a/b" gives ("a", "b"), "/a" gives ("/", "a"), "a" gives ("", "a"), and "a/" gives ("a", "").
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}
}  // namespace

PathSplit split_path(std::string_view path) {
  const auto [parent, name] = split_at_last_slash(path);
  return {std::string(parent), std::string(name)};
}

std::string parent_of(const std::string& path) { return std::string(split_at_last_slash(path).first); }

std::string file_name(const std::string& path) { return std::string(split_at_last_slash(path).second); }

// A lone "/" stays; "a//" becomes "a".
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// "a/b/" gives "b".
std::string_view last_component(std::string_view path) {
  return split_at_last_slash(trim_trailing_slashes(path)).second;
}

// join("", "x") is "x"; join("/", "x") is "/x", with no doubled slash.
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// An absolute path gives "/" as its first component.
PathComponents::PathComponents(std::string_view path) : p_(path) {
  if (!p_.empty() && p_.front() == '/') {
    root_ = true;
    pos_ = 1;
  }
}

// Empty components from repeated or trailing slashes are skipped: "./a//./b" yields ".", "a" and
// "b".
bool PathComponents::next(std::string_view& out) {
  if (root_) {
    root_ = false;
    out = std::string_view(p_.data(), 1);
    return true;
  }
  while (pos_ < p_.size()) {
    const size_t start = pos_;
    size_t end = p_.find('/', start);
    if (end == std::string_view::npos) end = p_.size();
    pos_ = end + 1;
    std::string_view c = p_.substr(start, end - start);
    // "." names the folder it stands in: only a relative path's first
    // component keeps it ("./a" is not "a" to a reader of the text).
    if (c.empty() || (c == "." && start != 0)) continue;
    out = c;
    return true;
  }
  return false;
}

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  PathComponents it(path);
  for (std::string_view c; it.next(c);) out.push_back(c);
  return out;
}

// By components, so "/a//b/" equals "/a/b", while "a" differs from "/a" and "./a" from "a".
bool same_path(std::string_view a, std::string_view b) {
  PathComponents x(a), y(b);
  std::string_view cx, cy;
  while (true) {
    const bool hx = x.next(cx), hy = y.next(cy);
    if (!hx || !hy) return hx == hy;
    if (cx != cy) return false;
  }
}

// A path that is a prefix of the other comes first, and the root before any name.
bool path_less(std::string_view a, std::string_view b) {
  PathComponents x(a), y(b);
  std::string_view cx, cy;
  while (true) {
    const bool hx = x.next(cx), hy = y.next(cy);
    if (!hx || !hy) return !hx && hy;
    // The root is the only component that can be "/": it comes first.
    const bool rx = cx == "/", ry = cy == "/";
    if (rx != ry) return rx;
    const int c = cx.compare(cy);  // char_traits<char> compares as unsigned char
    if (c != 0) return c < 0;
  }
}

// By whole components, so "/a/bc" is not within "/a/b"; a folder is within itself.
bool path_within(std::string_view path, std::string_view folder) {
  PathComponents p(path), f(folder);
  std::string_view cp, cf;
  while (f.next(cf)) {
    if (!p.next(cp) || cp != cf) return false;
  }
  return true;
}

// "/a/b/c" below "/a" gives "b/c"; the folder itself, or a path outside it, gives nothing.
std::optional<std::string> relative_below(std::string_view path, std::string_view folder) {
  PathComponents p(path), f(folder);
  std::string_view cp, cf;
  while (f.next(cf)) {
    if (!p.next(cp) || cp != cf) return std::nullopt;
  }
  std::string rel;
  while (p.next(cp)) {
    if (!rel.empty()) rel += '/';
    rel.append(cp);
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

}  // namespace uc::fs
