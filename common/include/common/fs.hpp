// File helpers every writer of finished files shares: an owned descriptor,
// complete writes, flushes of files and folders, exclusive creation, a move
// that never replaces, and tests that never follow a link.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/thread_safety.hpp"

namespace uc::fs {

// Owns one file descriptor and closes it once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's text for errno as an Error ("No such file or directory (os error 2)").
Error os_error(int errnum);

// Writes every byte, going on after short writes and EINTR.
Status write_all(int fd, std::string_view bytes);
// Flushes a file's data and metadata to the device (fsync, EINTR retried).
Status sync_fd(int fd);
// Flushes a folder, so a rename or a creation inside it survives a power cut.
Status sync_dir(const std::string& dir);

// Creates `path` new for writing (O_EXCL, no link followed, close-on-exec);
// fails with EEXIST's text when anything already has that name.
Result<Fd> create_exclusive(const std::string& path, mode_t mode = 0644);

// Gives `from` (relative to the folder `from_dir`, or to the current folder
// with AT_FDCWD) the name `to` (relative to `to_dir`) only when nothing is
// named `to`, on every kind of drive, no link followed:
// - renameat2 with RENAME_NOREPLACE;
// - where the file system refuses the flag (FUSE mounts: ntfs-3g,
//   exfat-fuse), a hard link, which refuses a taken name just as surely,
//   then the removal of the old name;
// - where it has no hard links either (exFAT or vfat through FUSE), a check
//   that nothing is named `to`, then a plain rename. A file appearing
//   between the two would be replaced; each such move is logged.
// Fails with EEXIST's text when `to` exists. On any failure `from` keeps
// its name: what becomes of it is the caller's choice. `shown` names the
// target in the log (`to` when empty).
Status rename_noreplace_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
                           std::string_view shown = {});
// The same by paths.
Status rename_noreplace(const std::string& from, const std::string& to);
// The link step alone (link, then unlink the old name), for tests.
Status rename_noreplace_by_link(const std::string& from, const std::string& to);

// Seam for tests of the fallbacks: replaces the system calls that
// `rename_noreplace_at` makes (nullptr restores them).
struct PublishCalls {
  int (*rename_noreplace)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*link)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
  int (*rename)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath);
};
void set_publish_calls_for_test(const PublishCalls* calls);

// Replaces `path` through `tmp_path`: the bytes are written to the
// temporary file (created or truncated, mode `mode`), flushed, renamed over
// `path`, and the folder is flushed. A failure to flush the folder alone is
// not an error (the file is in place); `folder_flushed` tells the caller.
struct AtomicWrite {
  bool folder_flushed = true;
  Error folder_error;
};
Result<AtomicWrite> write_file_atomic(const std::string& path, std::string_view bytes,
                                      const std::string& tmp_path, mode_t mode = 0600);

// Reads a whole regular file of at most `max_bytes` (opened without
// blocking, so a FIFO in its place cannot hang the reader). A larger file
// fails with "file is larger than {max_bytes} bytes" (starting with
// kLargerThan); anything but a regular file with "not a regular file".
inline constexpr const char* kLargerThan = "file is larger than ";
inline constexpr const char* kNotRegular = "not a regular file";
Result<std::string> read_file(const std::string& path, size_t max_bytes);

// Opens an existing regular file by path for reading (or with `flags`),
// never blocking on a FIFO or device that took a file's place: the open is
// made without blocking and the flag cleared once the name is known to be a
// regular file; anything else fails with kNotRegular. With `nofollow` a
// link as the last component fails (ELOOP's text). `st`, when given,
// receives its status. A text holding a NUL fails with EINVAL's text.
Result<Fd> open_regular(const std::string& path, bool nofollow, int flags = 0, struct stat* st = nullptr);
// The same relative to an opened folder `dirfd` (AT_FDCWD: the current one).
Result<Fd> open_regular_at(int dirfd, const std::string& name, bool nofollow, int flags = 0,
                           struct stat* st = nullptr);

// Creates `dir` and any missing parents with `mode`; an existing folder (or a
// link to one) is fine.
Status create_dirs(const std::string& dir, mode_t mode = 0755);

// Whether a text can name a file at all: the system reads a path only up to
// its first NUL, so a text holding one would name another file than the
// one it spells.
bool holds_nul(std::string_view path);

// The canonical form of a path: absolute, every link, "." and ".." resolved
// by the file system (realpath). A text holding a NUL fails with EINVAL's
// text ("Invalid argument (os error 22)"); any other failure is the
// system's error.
Result<std::string> canonical(const std::string& path) WAITS;

// The same resolved one component at a time, for a caller that must know
// each path looked at before it is (which drive each lstat and readlink
// reaches): `before` is told of it and may refuse, which ends the
// resolution with its error. A relative path is taken from the current
// folder; more than 40 links on the way fail with ELOOP's text.
Result<std::string> real_path(const std::string& path,
                              const std::function<Status(const std::string&)>& before) WAITS;

// Whether `path` is a folder, links followed: for what the user chose (a
// link to a folder on another drive is that folder). `is_dir` never follows
// a link: it is for names the program makes itself.
bool is_folder(const std::string& path) WAITS;
// Whether a folder's listing can be opened (links followed): it is opened
// once and closed again; the failure is the system's own message.
Status check_listable(const std::string& dir) WAITS;

// Tests of what a name is, never following a link: a link to a folder is
// neither a folder nor a regular file here. For names the program makes
// itself (a destination's files, a name it is about to take), which can lie
// on a drive that stops answering as well as a chosen folder can: each is
// an lstat, which waits as long as that drive lets it (WAITS).
bool is_dir(const std::string& path) WAITS;
bool is_regular_file(const std::string& path) WAITS;
// Anything at all is named `path` (a dangling link included).
bool exists_no_follow(const std::string& path) WAITS;

// A path split at its last '/', on '/' only, nothing trimmed or resolved:
// the folder part without that '/' ("/" for a name in the root, "" when
// there is no '/') and the name after it ("" when the path ends in '/').
// "/a/b" is "/a" and "b"; "/a" is "/" and "a"; "b" is "" and "b"; "a/b/" is
// "a/b" and "".
struct PathSplit {
  std::string parent;
  std::string name;
};
PathSplit split_path(std::string_view path);
// Its two halves alone: parent_of("/a/b") == "/a", file_name("/a/b.txt")
// == "b.txt".
std::string parent_of(const std::string& path);
std::string file_name(const std::string& path);
// `path` without its trailing '/'s; a path of nothing but '/' keeps one
// ("a/b//" is "a/b", "//" is "/").
std::string_view trim_trailing_slashes(std::string_view path);
// The name a path ends in, trailing '/'s aside: "/a/b/" ends in "b", "b"
// in "b", and "/" (the root) in "".
std::string_view last_component(std::string_view path);
// join("a", "b") == "a/b" (no doubled slash when `a` ends in one).
std::string join(const std::string& dir, const std::string& name);

// The components of a path one at a time, as a comparison of paths sees
// them: a leading "/" is a component of its own (the root); repeated and
// trailing separators make none; "." is dropped except as the very start of
// a relative path; ".." is kept as written (nothing is resolved, nothing is
// read from the disk). Allocates nothing.
class PathComponents {
 public:
  explicit PathComponents(std::string_view path);
  // The next component, or false at the end.
  bool next(std::string_view& out);

 private:
  std::string_view p_;
  size_t pos_ = 0;
  bool root_ = false;
};

std::vector<std::string_view> path_components(std::string_view path);
// The same components in the same order ("/a//b/" and "/a/./b" are "/a/b").
bool same_path(std::string_view a, std::string_view b);
// Path order: component by component, each compared by its bytes as
// unsigned; the root sorts before any name, and a path whose components
// lead another's comes first (every file in "A" before "A B/x").
bool path_less(std::string_view a, std::string_view b);
// Whether the components of `folder` lead those of `path`: `path` is
// `folder` or lies below it. Compared as text: make both canonical first
// where links matter.
bool path_within(std::string_view path, std::string_view folder);
// The part of `path` below `folder`, its components joined by '/'; nothing
// when `path` is `folder` itself or does not lie below it.
std::optional<std::string> relative_below(std::string_view path, std::string_view folder);

}  // namespace uc::fs
