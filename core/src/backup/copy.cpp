// The copy of a card: each card file is read once, its bytes feed the digest
// and every new copy (a part file beside its final place); each copy is
// flushed, read back from the drive and takes its name only when every copy
// of the file matched the card.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace uc::backup {

namespace {

constexpr const char* kLog = "uploader_core::backup";
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kFuseMagic = 0x65735546;

std::string show(const std::string& path) { return lossy_utf8(path); }

Error os_failure(const std::string& message, int err) { return Error(message).caused_by(os_error_text(err)); }

// One 1 MiB buffer aligned for O_DIRECT reads.
class Buffer {
 public:
  Buffer() {
    if (posix_memalign(&p_, 4096, kChunk) != 0) p_ = nullptr;
    if (!p_) std::abort();
  }
  ~Buffer() { std::free(p_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* data() { return static_cast<char*>(p_); }

 private:
  void* p_ = nullptr;
};

// Opens a regular file for reading: never through a final link, and never
// blocking on a FIFO or device that took a file's place.
Result<fs::Fd> open_regular(const std::string& path) {
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return Error(os_error_text(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// How a read-back reached the bytes, logged once per kind and job.
enum class ReadBack { Direct, DroppedCache, Tmpfs, Fuse };

const char* describe(ReadBack m) {
  switch (m) {
    case ReadBack::Direct: return "read directly from the drive (O_DIRECT)";
    case ReadBack::DroppedCache: return "read after flushing and dropping its cached pages";
    case ReadBack::Tmpfs: return "read from tmpfs, whose memory pages are its storage: nothing can be dropped";
    case ReadBack::Fuse: return "read after flushing and dropping its cached pages; on FUSE this may not reach the device";
  }
  return "";
}

class Job {
 public:
  Job(const std::string& card, std::vector<std::string> given, std::vector<std::string> dests,
      const std::atomic<bool>& stop, const ProgressFn& progress, const BackupHooks* hooks)
      : card_(card), given_(std::move(given)), dests_(std::move(dests)), stop_(stop), progress_(progress),
        hooks_(hooks) {}

  Result<BackupReport> run(const std::vector<CardFile>& files);
  // Creates the destination folders and refuses, by the identities of the
  // folders, a copy onto the card itself, a card inside a destination and
  // two destinations that are one folder; folders it made are removed again.
  Status prepare_destinations();

  // The digest of a file; `past_cache` reads it from the drive rather than
  // from memory. Gives "could not open {}" or the system's read error, or
  // the stop error.
  Result<std::string> digest(const std::string& path, bool past_cache);

 private:
  struct Target {
    std::string path;
    std::string part;
    std::string folder;  // the folder that holds the target
    bool present = false;
    bool present_regular = false;
    bool part_made = false;
  };

  // Outcome of one file: nothing (backed up), a failure, or the stop.
  Status one_file(const CardFile& f, size_t k, std::vector<Target>& targets, std::string& card_digest);
  Result<std::string> copy(const std::string& source, std::vector<Target>& targets);
  Status ensure_folder(size_t dest_index, const std::string& folder);
  void discard(std::vector<Target>& targets);
  std::vector<ManifestFailure> write_manifests();
  void report(uint64_t done_files, uint64_t done_bytes);
  void note_read_back(int fd, bool direct);
  bool stopping() const { return stop_.load(); }

  const std::string& card_;
  const std::vector<std::string> given_;
  const std::vector<std::string> dests_;
  const std::atomic<bool>& stop_;
  const ProgressFn& progress_;
  const BackupHooks* hooks_;

  Buffer buf_;
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t done_files_ = 0;
  uint64_t last_done_bytes_ = 0;
  std::vector<ManifestEntry> entries_;
  std::set<std::string> touched_;  // folders whose entries changed
  std::set<ReadBack> logged_;
};

void Job::report(uint64_t done_files, uint64_t done_bytes) {
  last_done_bytes_ = done_bytes;
  if (progress_) progress_(BackupProgress{done_files, total_files_, done_bytes, total_bytes_});
}

void Job::note_read_back(int fd, bool direct) {
  ReadBack m = direct ? ReadBack::Direct : ReadBack::DroppedCache;
  struct statfs sf;
  if (!direct && fstatfs(fd, &sf) == 0) {
    if (static_cast<long>(sf.f_type) == kTmpfsMagic) m = ReadBack::Tmpfs;
    if (static_cast<long>(sf.f_type) == kFuseMagic) m = ReadBack::Fuse;
  }
  if (logged_.insert(m).second) LOG_INFO(kLog, "read-back: copies are {}", describe(m));
}

Result<std::string> Job::digest(const std::string& path, bool past_cache) {
  auto opened = open_regular(path);
  if (!opened.ok()) return Error("could not open " + show(path)).caused_by(opened.error().text());
  fs::Fd fd = std::move(opened).value();
  bool direct = false;
  if (past_cache) {
    // Written pages go to the device first, then leave the cache, so the
    // read below cannot be answered from memory.
    // Only a write that failed to reach the device matters here; a file
    // system that cannot flush through a read-only descriptor is read anyway.
    if (fdatasync(fd.get()) != 0 && errno == EIO) return Error(os_error_text(errno));
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
    int flags = fcntl(fd.get(), F_GETFL);
    direct = flags >= 0 && fcntl(fd.get(), F_SETFL, flags | O_DIRECT) == 0;
    note_read_back(fd.get(), direct);
  }
  if (stopping()) return stopped_error();
  Sha256 sha;
  for (;;) {
    ssize_t n = read_some(fd.get(), buf_.data(), kChunk);
    if (n < 0 && errno == EINVAL && direct) {
      // Some file systems accept O_DIRECT and then refuse the read.
      int flags = fcntl(fd.get(), F_GETFL);
      fcntl(fd.get(), F_SETFL, flags & ~O_DIRECT);
      direct = false;
      posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
      note_read_back(fd.get(), false);
      continue;
    }
    if (n < 0) return Error(os_error_text(errno));
    if (n == 0) break;
    sha.update(buf_.data(), static_cast<size_t>(n));
    if (stopping()) return stopped_error();
  }
  if (past_cache) posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  return sha.finish_hex();
}

// Creates `folder` (below destination `dest_index`) with every missing folder
// above it, never passing through a link: a link where a folder should be
// fails as a folder that could not be created.
Status Job::ensure_folder(size_t dest_index, const std::string& folder) {
  const std::string& dest = dests_[dest_index];
  std::string rel = folder.size() > dest.size() ? folder.substr(dest.size() + 1) : "";
  std::string path = dest;
  size_t i = 0;
  for (;;) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return os_failure("could not create " + show(path), errno);
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return os_failure("could not create " + show(path), errno);
      if (lstat(path.c_str(), &st) != 0) return os_failure("could not create " + show(path), errno);
      touched_.insert(fs::parent_of(path));
    }
    if (S_ISLNK(st.st_mode)) return os_failure("could not create " + show(path), ELOOP);
    if (!S_ISDIR(st.st_mode)) return os_failure("could not create " + show(path), ENOTDIR);
    if (i >= rel.size()) return {};
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    path += "/" + rel.substr(i, j - i);
    i = j + 1;
  }
}

void Job::discard(std::vector<Target>& targets) {
  for (auto& t : targets) {
    if (t.part_made) ::unlink(t.part.c_str());
    t.part_made = false;
  }
}

Result<std::string> Job::copy(const std::string& source, std::vector<Target>& targets) {
  auto opened = open_regular(source);
  if (!opened.ok()) return Error("could not open " + show(source)).caused_by(opened.error().text());
  fs::Fd src = std::move(opened).value();
  posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  std::vector<fs::Fd> parts;
  std::vector<Target*> news;
  for (size_t d = 0; d < targets.size(); ++d) {
    Target& t = targets[d];
    if (t.present) continue;
    if (auto st = ensure_folder(d, t.folder); !st.ok()) {
      discard(targets);
      return std::move(st).error();
    }
    // A stale part file is removed and a new one made exclusively, so a link
    // left under the part name is never written through.
    if (::unlink(t.part.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      discard(targets);
      return os_failure("could not write to " + show(t.part), e);
    }
    auto fd = fs::create_exclusive(t.part, 0644);
    if (!fd.ok()) {
      discard(targets);
      return Error("could not write to " + show(t.part)).caused_by(fd.error().text());
    }
    t.part_made = true;
    touched_.insert(t.folder);
    parts.push_back(std::move(fd).value());
    news.push_back(&t);
  }

  Sha256 sha;
  uint64_t done = last_done_bytes_;
  for (;;) {
    if (stopping()) {
      discard(targets);
      return stopped_error();
    }
    ssize_t n = read_some(src.get(), buf_.data(), kChunk);
    if (n < 0) {
      int e = errno;
      discard(targets);
      return os_failure("could not read " + show(source), e);
    }
    if (n == 0) break;
    std::string_view chunk(buf_.data(), static_cast<size_t>(n));
    sha.update(chunk);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (auto st = fs::write_all(parts[i].get(), chunk); !st.ok()) {
        discard(targets);
        return Error("could not write to " + show(news[i]->part)).caused_by(st.error().text());
      }
    }
    done = std::min(done + static_cast<uint64_t>(n), total_bytes_);
    report(done_files_, std::max(done, last_done_bytes_));
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (auto st = fs::sync_fd(parts[i].get()); !st.ok()) {
      discard(targets);
      return Error("could not finish writing " + show(news[i]->part)).caused_by(st.error().text());
    }
    // The copy is on the device; its pages need not stay in memory, and the
    // read-back must not find them there.
    posix_fadvise(parts[i].get(), 0, 0, POSIX_FADV_DONTNEED);
  }
  return sha.finish_hex();
}

// Moves a verified part file to its target's name without ever replacing
// what is there. 0, or the errno of the failure (EEXIST: the name is taken).
int publish_noreplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return e;
  // FUSE file systems refuse the flag; a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0)
      LOG_WARN(kLog, "could not remove {} after linking it to its name: {}", show(from), os_error_text(errno));
    return 0;
  }
  e = errno;
  if (e != EPERM && e != EOPNOTSUPP && e != ENOSYS && e != EINVAL) return e;
  // vfat and exFAT have no hard links: a check of the name, then a plain
  // rename. Something appearing between the two would be replaced.
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  LOG_INFO(kLog, "{}: this drive has neither a no-replace rename nor hard links; checked the name, then renamed",
           show(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  return 0;
}

Status Job::one_file(const CardFile& f, size_t k, std::vector<Target>& targets, std::string& card_digest) {
  (void)k;
  const std::string source = card_.back() == '/' ? card_ + f.rel : card_ + "/" + f.rel;
  targets.clear();
  bool any_new = false;
  for (const auto& d : dests_) {
    Target t;
    t.path = d + "/" + f.rel;
    t.part = part_path(t.path);
    t.folder = fs::parent_of(t.path);
    // A link under the target's name counts as present and is never read
    // through: a link to the card file would otherwise "match".
    struct stat st;
    t.present = lstat(t.path.c_str(), &st) == 0;
    t.present_regular = t.present && S_ISREG(st.st_mode);
    any_new |= !t.present;
    targets.push_back(std::move(t));
  }

  if (!any_new) {
    card_digest = TRY(digest(source, false));
  } else {
    card_digest = TRY(copy(source, targets));
  }

  for (auto& t : targets) {
    if (t.present && !t.present_regular) {
      discard(targets);
      return Error("A different file with this name is already in " + show(t.folder) + ". It was left as it is.");
    }
    const std::string& path = t.present ? t.path : t.part;
    if (hooks_ && hooks_->before_read_back) hooks_->before_read_back(path);
    auto d = digest(path, true);
    if (!d.ok()) {
      discard(targets);
      return std::move(d).error();
    }
    if (*d != card_digest) {
      discard(targets);
      if (t.present)
        return Error("A different file with this name is already in " + show(t.folder) + ". It was left as it is.");
      return Error("The copy in " + show(t.folder) + " did not match the card when it was read back, so it was removed.");
    }
  }

  for (auto& t : targets) {
    if (t.present) continue;
    if (hooks_ && hooks_->before_publish) hooks_->before_publish(t.path);
    struct stat st;
    int e = lstat(t.path.c_str(), &st) == 0 ? EEXIST : publish_noreplace(t.part, t.path);
    if (e == 0) {
      t.part_made = false;
      continue;
    }
    if (e == EEXIST) {
      discard(targets);
      return Error("A file with this name appeared in " + show(t.folder) + " during the backup. It was left as it is.");
    }
    // This part file stays (a later backup replaces it); the verified part
    // files after it are not left behind.
    t.part_made = false;
    discard(targets);
    return os_failure("could not finish " + show(t.path), e);
  }
  return {};
}

std::vector<ManifestFailure> Job::write_manifests() {
  std::vector<ManifestFailure> failures;
  if (hooks_ && hooks_->before_manifests) hooks_->before_manifests();
  if (entries_.empty()) return failures;
  // Renames and creations in every touched folder reach the device before
  // a list names the files.
  for (const auto& folder : touched_)
    if (auto st = fs::sync_dir(folder); !st.ok())
      LOG_WARN(kLog, "could not flush the folder {}: {}", show(folder), st.error().text());
  touched_.clear();

  std::string text;
  for (const auto& e : entries_) text += manifest_line(e.sha256, e.rel);
  for (const auto& dest : dests_) {
    const std::string list = dest + "/" + kManifestName;
    const std::string tmp = list + kPartSuffix;
    auto fail = [&](Error err) {
      LOG_WARN(kLog, "the checksum list {} could not be written: {}", show(list), err.text());
      failures.push_back({dest, err.text()});
    };
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      fail(os_failure("could not write to " + show(tmp), errno));
      continue;
    }
    auto fd = fs::create_exclusive(tmp, 0644);
    if (!fd.ok()) {
      fail(Error("could not write to " + show(tmp)).caused_by(fd.error().text()));
      continue;
    }
    Status st = fs::write_all(fd->get(), text);
    if (st.ok()) st = fs::sync_fd(fd->get());
    if (!st.ok()) {
      ::unlink(tmp.c_str());
      fail(Error("could not write to " + show(tmp)).caused_by(st.error().text()));
      continue;
    }
    fd->reset();
    if (::rename(tmp.c_str(), list.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      fail(os_failure("could not finish " + show(list), e));
      continue;
    }
    if (auto ds = fs::sync_dir(dest); !ds.ok())
      LOG_WARN(kLog, "could not flush the folder {}: {}", show(dest), ds.error().text());
  }
  return failures;
}

struct Identity {
  dev_t dev;
  ino_t ino;
  bool operator==(const Identity&) const = default;
};

// The identities of a folder and of every folder above it, up to the root.
std::vector<Identity> lineage(int fd) {
  std::vector<Identity> out;
  fs::Fd cur(::dup(fd));
  while (cur.valid()) {
    struct stat st;
    if (fstat(cur.get(), &st) != 0) break;
    Identity id{st.st_dev, st.st_ino};
    if (!out.empty() && out.back() == id) break;  // ".." of the root is the root
    out.push_back(id);
    cur.reset(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return out;
}

bool contains(const std::vector<Identity>& v, const Identity& id) {
  for (const auto& x : v)
    if (x == id) return true;
  return false;
}

Status Job::prepare_destinations() {
  fs::Fd card_fd(::open(card_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!card_fd.valid()) return {};
  const std::vector<Identity> card_line = lineage(card_fd.get());
  if (card_line.empty()) return {};
  std::vector<std::string> created;
  std::vector<Identity> seen;
  auto refuse = [&](Error e) -> Status {
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    return e;
  };
  for (size_t i = 0; i < dests_.size(); ++i) {
    const std::string& dest = dests_[i];
    if (::mkdir(dest.c_str(), 0755) == 0) {
      created.push_back(dest);
      touched_.insert(fs::parent_of(dest));
    }
    // Without following a link: what the copies will really be written into.
    fs::Fd fd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) continue;  // every file then fails with the reason
    const std::vector<Identity> line = lineage(fd.get());
    if (line.empty()) continue;
    if (contains(line, card_line.front()))
      return refuse(Error(show(given_[i]) + " is on the card itself; choose another drive"));
    if (contains(card_line, line.front()))
      return refuse(Error("the card is inside " + show(given_[i]) + "; choose another place"));
    if (contains(seen, line.front()))
      return refuse(Error("both copies would go to the same place; choose two different drives"));
    seen.push_back(line.front());
  }
  return {};
}

Result<BackupReport> Job::run(const std::vector<CardFile>& files) {
  total_files_ = files.size();
  for (const auto& f : files) total_bytes_ += f.size;
  report(0, 0);

  BackupReport rep;
  std::vector<Target> targets;
  uint64_t listed = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const CardFile& f = files[k];
    if (stopping()) {
      write_manifests();
      return stopped_error();
    }
    std::string card_digest;
    Status st = one_file(f, k, targets, card_digest);
    if (!st.ok() && st.error().kind() == ErrorKind::Stopped) {
      discard(targets);
      write_manifests();
      return std::move(st).error();
    }
    bool any_new = false;
    for (const auto& t : targets) any_new |= !t.present;
    if (st.ok()) {
      entries_.push_back({card_digest, f.rel});
      if (!any_new) ++rep.already_there;
    } else {
      rep.failures.push_back({f.rel, upper_first(st.error().text())});
    }
    listed += f.size;
    done_files_ = k + 1;
    report(done_files_, std::max(listed, std::min(last_done_bytes_, total_bytes_)));
  }
  rep.files = files.size();
  rep.bytes = total_bytes_;
  rep.copies = dests_.size();
  rep.verified = entries_.size();
  rep.destinations = dests_;
  rep.manifest_failures = write_manifests();
  return rep;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path, const std::atomic<bool>& stop) {
  static const ProgressFn none;
  Job job(path, {}, {}, stop, none, nullptr);
  return job.digest(path, true);
}

Result<BackupReport> back_up_card(const std::string& card, const std::vector<std::string>& destinations,
                                  const std::atomic<bool>& stop, const ProgressFn& progress,
                                  const BackupHooks* hooks) {
  auto dests = TRY(check_backup_destinations(card, destinations));
  auto files = TRY(list_card_files(card));
  if (files.empty()) return Error("there are no files on " + lossy_utf8(card));
  Job job(card, destinations, dests, stop, progress, hooks);
  TRY_VOID(job.prepare_destinations());
  return job.run(files);
}

}  // namespace uc::backup
