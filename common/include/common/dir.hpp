// An opened folder: every step below it is taken relative to its descriptor
// and never follows a link, so a link or a swapped folder placed under a
// name the program writes to cannot send a file (or a read) anywhere else.
//
// Only the root is opened by path (`Dir::open`, which follows links, as the
// user chose that folder); every folder beneath it is reached with
// `open_nofollow` / `mkdir_nofollow`, every file with `stat_nofollow`,
// `open_file_nofollow` or `create_exclusive`, and every finished name is
// given by `publish_noreplace`.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"

namespace uc::fs {

// Device and inode: what tells one file or folder from another, whatever
// the names or links that lead to it.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};
inline Identity identity_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

class Dir;

// What `Dir::make_path_nofollow` tells its caller on the way; either may be
// empty.
struct MakePathHooks {
  // The folder `name` was just made in `parent`.
  std::function<void(const Dir& parent, std::string_view name)> on_made;
  // The step to `name` in `parent` failed with `error` (a link or a file
  // there: ENOTDIR's text; another mount: EXDEV's): the call fails with
  // what this gives instead.
  std::function<Error(const Dir& parent, std::string_view name, Error error)> on_failed;
};

class Dir {
 public:
  Dir() = default;

  // Opens a folder the user chose, by path (links on the way and at the end
  // followed). Fails with the system's text ("Not a directory (os error 20)").
  static Result<Dir> open(const std::string& path);
  // Takes over an opened folder descriptor; `path` is kept for messages.
  static Result<Dir> adopt(Fd fd, std::string path);

  bool valid() const { return fd_ && fd_->valid(); }
  int fd() const { return fd_ ? fd_->get() : -1; }
  // The path this folder was reached by, for messages and logs only: never
  // open anything by it.
  const std::string& path() const { return path_; }
  Identity identity() const { return id_; }
  // `path()` joined with `name`, for messages.
  std::string path_of(std::string_view name) const;
  // The identities of this folder and of every folder above it, up to the
  // root (each found through "..", so across mount points): whether one
  // folder lies inside another, whatever names, links or bind mounts lead
  // to either. Stops early, with what it has, where ".." cannot be opened.
  std::vector<Identity> ancestry() const;
  // The mount this folder belongs to (statx's mount id). A folder whose
  // mount differs from the folder above it is a mount point: another drive,
  // or another folder bound there, rather than a folder of this tree.
  Result<uint64_t> mount_id() const;
  // Whether `path`, links followed, names this very folder now (a folder
  // renamed, or swapped for another or for a link to another, is not);
  // the system's error when `path` cannot be looked at.
  Result<bool> reached_by(const std::string& path) const;

  // The child folder `name` (one component, no '/'), without following a
  // link: a link, a file or anything else there fails with ENOTDIR's text
  // ("Not a directory (os error 20)"), a missing name with ENOENT's.
  Result<Dir> open_nofollow(std::string_view name) const;
  // The same, creating the folder first when nothing has that name. `made`,
  // when given, tells whether this call created it.
  Result<Dir> mkdir_nofollow(std::string_view name, mode_t mode = 0755, bool* made = nullptr) const;
  // Walks a relative path ("a/b/c") one component at a time with
  // `open_nofollow` / `mkdir_nofollow`. Empty components and "." are skipped;
  // ".." and absolute paths are refused (EINVAL's text).
  Result<Dir> open_path_nofollow(std::string_view relative) const;
  // `made`, when given, receives the folders this call created, relative to
  // this folder, outermost first (also when a later step fails). With
  // `stay_on_mount`, a folder already there that is on another mount than
  // this one (a drive, or a folder bound there) is refused with EXDEV's
  // text before anything is made in it, as a link would be; a kernel that
  // cannot tell mounts apart lets it pass. `hooks` tell the caller of each
  // folder made and of the step that failed.
  Result<Dir> make_path_nofollow(std::string_view relative, mode_t mode = 0755,
                                 std::vector<std::string>* made = nullptr, bool stay_on_mount = false,
                                 const MakePathHooks* hooks = nullptr) const;

  // What `name` is, not following a link; nullopt when nothing has that
  // name, an error for any other failure.
  Result<std::optional<struct stat>> stat_nofollow(std::string_view name) const;
  // Opens an existing regular file for reading (or with `flags`, e.g.
  // O_RDWR) without following a link and without blocking on a FIFO; a
  // link fails with ELOOP's text, anything but a regular file with
  // kNotRegular ("not a regular file"). `st`, when given, receives its status.
  Result<Fd> open_file_nofollow(std::string_view name, int flags = 0, struct stat* st = nullptr) const;
  // Creates `name` new for writing (O_CREAT | O_EXCL | O_NOFOLLOW,
  // close-on-exec; `flags` adds e.g. O_RDWR); EEXIST's text when anything,
  // a dangling link included, has that name.
  Result<Fd> create_exclusive(std::string_view name, mode_t mode = 0644, int flags = 0) const;
  // The same, for callers that try names until one is free: nullopt when
  // anything already has the name, an error for any other failure.
  Result<std::optional<Fd>> create_new(std::string_view name, mode_t mode = 0644, int flags = 0) const;
  // Creates or truncates a regular file `name` (never through a link, never
  // opening a FIFO or device).
  Result<Fd> create_or_truncate(std::string_view name, mode_t mode = 0644) const;

  // Gives `from` the name `to` in this folder only when nothing is named
  // `to`, on every kind of drive: `rename_noreplace_at` (fs.hpp) with both
  // names in this folder, down to a check of the name and a plain rename
  // where the drive has neither RENAME_NOREPLACE nor hard links (exFAT
  // through FUSE). EEXIST's text when `to` exists. On any failure `from`
  // keeps its name, for the caller to remove or keep.
  Status publish_noreplace(std::string_view from, std::string_view to) const;
  // Gives `from` the name `to`, replacing whatever file had it.
  Status rename_replace(std::string_view from, std::string_view to) const;
  // Removes the name `name` (a file or link; never what a link points to).
  // A missing name is not an error.
  Status unlink(std::string_view name) const;
  // Removes the empty folder `name`.
  Status rmdir(std::string_view name) const;
  // Removes the folder `name` and everything in it, by descriptor: a link
  // (at `name` or anywhere inside) is removed itself, never followed. When
  // `owner` is given, a folder owned by another user is left whole (and
  // that is an error, EPERM's text). It never crosses into another file
  // system or mount: a folder inside (or `name` itself) on which something
  // is mounted is neither entered nor removed, and the failure names it
  // ("{path} is a mount point: it and what is mounted there were left as
  // they are"). Goes on past what it cannot remove and gives the first
  // failure; a missing name is not an error.
  Status remove_tree(std::string_view name, std::optional<uid_t> owner = std::nullopt) const;
  // Flushes the folder itself, so creations and renames in it are durable.
  Status sync() const;

 private:
  std::shared_ptr<Fd> fd_;
  std::string path_;
  Identity id_;
};

}  // namespace uc::fs
