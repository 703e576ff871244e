// The copy of a card: each card file is read once, its bytes feed the digest
// and every new copy (a part file beside its final place); each copy is
// flushed, read back from the drive and takes its name only when every copy
// of the file matched the card.
//
// The steps of one file keep that order, file after file; within a step the
// work that does not depend on itself runs side by side on the job's helper
// threads (workers.hpp): the card is read ahead while earlier chunks are
// hashed and written, the copies are flushed together, and each copy is read
// back on its own thread, each through its own digest.
//
// Below each destination's canonical parent nothing is reached by a path:
// the backup folder and every folder under it are opened (or made) from the
// folder above through its descriptor, never through a link, and every file
// there is read, created, renamed and removed relative to its folder. A link
// placed in a destination can thus never make the card count as its own
// copy, nor send a write onto the card or anywhere else.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/sha256.hpp"
#include "common/walk.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"
#include "workers.hpp"

namespace uc::backup {

namespace {

constexpr const char* kLog = "uploader_core::backup";
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kFuseMagic = 0x65735546;
// The part file of a target whose name leaves no room for the suffix: this
// prefix, a counter and the suffix, so the listing skips it like any part.
constexpr const char* kShortPartPrefix = ".tarvix-long-";
constexpr int kShortPartTries = 1000;
// Folders whose entries changed are flushed before a checksum list names
// their files; past this many open handles they are flushed at once.
constexpr size_t kTouchedHeld = 64;
// The 1 MiB buffers of a job: the card is read ahead into all of them, and
// each copy is read back through two, one being read while the other is
// hashed. With two drives that is four: the memory of a backup never grows
// with a file.
constexpr size_t kBuffers = 4;
constexpr size_t kReadBackBuffers = 2;

constexpr const char* kChangedOnCard =
    "The file changed on the card while it was being copied, so its copies were removed.";

std::string show(const std::string& path) { return lossy_utf8(path); }

Error os_failure(const std::string& message, int err) { return Error(message).caused_by(os_error_text(err)); }

// Whether an error of the folder handle is the system's error `err`.
bool is_os_error(const Error& e, int err) { return e.chain().back() == os_error_text(err); }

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

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

bool contains(const std::vector<fs::Identity>& v, const fs::Identity& id) {
  for (const auto& x : v)
    if (x == id) return true;
  return false;
}

// The identities of the folders below `card`, links not followed. A folder
// of the card bound somewhere else keeps its identity, while the way up from
// where it is bound never meets the card. A folder that cannot be read is
// left out, as the listing left out its files.
std::vector<fs::Identity> card_folders(const std::string& card) {
  std::vector<fs::Identity> out;
  (void)fs::walk_tree(
      card, fs::WalkOptions{},
      [&](const fs::WalkEntry& e) -> Status {
        struct stat st;
        if (e.type == DT_DIR && ::fstatat(e.parent_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          out.push_back(fs::identity_of(st));
        return {};
      },
      [](const fs::WalkError&) -> Status { return {}; });
  return out;
}

class Job {
 public:
  Job(const std::string& card, std::vector<std::string> given, const std::vector<std::string>& dests,
      const std::atomic<bool>& stop, const ProgressFn& progress, const BackupHooks* hooks)
      : card_(card), given_(std::move(given)), stop_(stop), progress_(progress), hooks_(hooks) {
    for (const auto& d : dests) {
      Dest dest;
      dest.path = d;
      dests_.push_back(std::move(dest));
    }
  }

  // Starts the helper threads: as many as the read-backs of every
  // destination need at once (a reader and a hasher each), which is also
  // more than a copy needs (a hasher and a writer for each new copy).
  // The buffers are made here too, on this thread, before any is shared.
  Status start_workers() {
    buffers(0, std::max(kBuffers, kReadBackBuffers * dests_.size()));
    return workers_.start(std::max<size_t>(2, 2 * dests_.size()));
  }
  Result<BackupReport> run(const std::vector<CardFile>& files);
  // Refuses, by the identities of the folders and before anything is made,
  // a copy onto the card itself, a card inside a destination, two
  // destinations that are one folder and a backup folder that is a link;
  // then opens or makes each backup folder from its parent's descriptor.
  Status prepare_destinations();

  // The digest of an open file; `past_cache` reads it from the drive rather
  // than from memory. This thread reads into `buffers` while a helper thread
  // hashes the chunk before. Gives the system's read error, or the stop error.
  Result<std::string> digest(int fd, bool past_cache, const std::vector<char*>& buffers);
  std::vector<char*> buffers(size_t first, size_t count);

 private:
  struct Dest {
    std::string path;                // canonical, for messages
    std::optional<fs::Dir> parent;   // the canonical parent, opened
    std::string parent_error;        // why it could not be opened
    std::optional<fs::Dir> root;     // the backup folder, once opened
    std::optional<uint64_t> root_mount;
    // The folder of the last target, by its path below the backup folder.
    std::string last_rel;
    std::optional<fs::Dir> last;
  };
  struct Target {
    size_t dest = 0;
    std::string path;    // for messages and hooks only
    std::string folder;  // the folder that holds the target, for messages
    std::string rel_folder;
    std::string name;
    std::string part_name;
    std::optional<fs::Dir> dir;  // the folder, once reached without a link
    bool present = false;
    bool present_regular = false;
    bool part_made = false;
    std::string part_path() const { return fs::join(folder, part_name); }
  };

  // Outcome of one file: nothing (backed up), a failure, or the stop.
  Status one_file(const CardFile& f, std::vector<Target>& targets, std::string& card_digest);
  // `card_dir` is the opened folder that holds the card file.
  Result<std::string> copy(const CardFile& f, const std::string& source, const fs::Dir& card_dir, int src,
                           std::vector<Target>& targets);
  // Reads the card file once into the ring of buffers; helper threads hash
  // each chunk and write it to every part file, each at its own pace. Each
  // chunk is reported (and the hook called) once the digest and every copy
  // took it.
  Status stream_copy(const std::string& source, int src, std::vector<fs::Fd>& parts,
                     const std::vector<Target*>& news, Sha256& sha, uint64_t& read_total);
  // Reads every target back (all of them side by side) and compares each
  // with the card digest; the first target, in destination order, that
  // fails decides.
  Status verify(std::vector<Target>& targets, const struct stat& card_st, const std::string& card_digest);
  // The folder `rel` below a backup folder, when it exists and is reached
  // without a link; nullopt otherwise.
  std::optional<fs::Dir> find_folder(Dest& d, const std::string& rel);
  // The same, making every missing folder; "could not create {}" with the
  // folder that could not be made or entered.
  Result<fs::Dir> ensure_folder(Dest& d, const std::string& rel);
  Result<fs::Dir> ensure_root(Dest& d);
  Status make_part(Target& t, fs::Fd& out);
  Status publish(Target& t);
  void discard(std::vector<Target>& targets);
  void touch(const fs::Dir& dir);
  void flush_touched();
  std::vector<ManifestFailure> write_manifests();
  // Whether a folder reached below a backup folder is on another mount
  // than the backup folder itself: a mount point there is followed no more
  // than a link (it may be the card, or a folder of it, bound there).
  bool crossed_mount(Dest& d, const fs::Dir& dir);
  void report(uint64_t done_files, uint64_t done_bytes);
  void note_read_back(int fd, bool direct);
  bool stopping() const { return stop_.load(); }

  const std::string& card_;
  const std::vector<std::string> given_;
  std::vector<Dest> dests_;
  const std::atomic<bool>& stop_;
  const ProgressFn& progress_;
  const BackupHooks* hooks_;

  std::vector<std::unique_ptr<Buffer>> bufs_;
  Workers workers_;
  std::mutex log_m_;  // guards logged_: read-backs log from helper threads
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t done_files_ = 0;
  uint64_t last_done_bytes_ = 0;
  std::vector<ManifestEntry> entries_;
  std::map<std::string, fs::Dir> touched_;  // folders whose entries changed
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
  std::lock_guard lock(log_m_);
  if (logged_.insert(m).second) LOG_INFO(kLog, "read-back: copies are {}", describe(m));
}

std::vector<char*> Job::buffers(size_t first, size_t count) {
  while (bufs_.size() < first + count) bufs_.push_back(std::make_unique<Buffer>());
  std::vector<char*> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(bufs_[i]->data());
  return out;
}

Result<std::string> Job::digest(int fd, bool past_cache, const std::vector<char*>& bufs) {
  bool direct = false;
  if (past_cache) {
    // Written pages go to the device first, then leave the cache, so the
    // read below cannot be answered from memory.
    // Only a write that failed to reach the device matters here; a file
    // system that cannot flush through a read-only descriptor is read anyway.
    if (fdatasync(fd) != 0 && errno == EIO) return Error(os_error_text(errno));
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    int flags = fcntl(fd, F_GETFL);
    direct = flags >= 0 && fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    note_read_back(fd, direct);
  }
  if (stopping()) return stopped_error();
  ChunkRing ring(bufs, 1);
  Sha256 sha;
  std::optional<Error> failure;
  {
    Batch hasher(workers_);
    AbortOnThrow abort_on_throw(ring);
    hasher.spawn([&] {
      while (auto chunk = ring.take(0)) {
        sha.update(*chunk);
        ring.done(0);
      }
    });
    for (;;) {
      char* buf = ring.next_free();
      if (!buf) break;
      ssize_t n = read_some(fd, buf, kChunk);
      if (n < 0 && errno == EINVAL && direct) {
        // Some file systems accept O_DIRECT and then refuse the read.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_DIRECT);
        direct = false;
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        note_read_back(fd, false);
        continue;
      }
      if (n < 0) {
        const int e = errno;
        failure = Error(os_error_text(e));
        break;
      }
      if (n == 0) break;
      ring.put(static_cast<size_t>(n));
      if (stopping()) {
        failure = stopped_error();
        break;
      }
    }
    if (failure) ring.abort();
    else ring.end();
  }
  if (failure) return std::move(*failure);
  if (past_cache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return sha.finish_hex();
}

void Job::touch(const fs::Dir& dir) {
  touched_.emplace(dir.path(), dir);
  if (touched_.size() > kTouchedHeld) flush_touched();
}

void Job::flush_touched() {
  for (const auto& [path, dir] : touched_)
    if (auto st = dir.sync(); !st.ok()) LOG_WARN(kLog, "could not flush the folder {}: {}", show(path), st.error().text());
  touched_.clear();
}

Result<fs::Dir> Job::ensure_root(Dest& d) {
  if (d.root) return *d.root;
  const std::string name = fs::file_name(d.path);
  if (!d.parent) return Error("could not create " + show(d.path)).caused_by(d.parent_error);
  bool made = false;
  auto root = d.parent->mkdir_nofollow(name, 0755, &made);
  if (!root.ok()) {
    auto st = d.parent->stat_nofollow(name);
    if (st.ok() && st->has_value() && S_ISLNK((*st)->st_mode)) return os_failure("could not create " + show(d.path), ELOOP);
    return Error("could not create " + show(d.path)).caused_by(root.error().text());
  }
  if (made) touch(*d.parent);
  d.root = *root;
  return *d.root;
}

bool Job::crossed_mount(Dest& d, const fs::Dir& dir) {
  if (!d.root) return false;
  if (!d.root_mount) {
    auto id = d.root->mount_id();
    if (!id.ok()) return false;  // a kernel that cannot tell
    d.root_mount = *id;
  }
  auto id = dir.mount_id();
  return id.ok() && *id != *d.root_mount;
}

std::optional<fs::Dir> Job::find_folder(Dest& d, const std::string& rel) {
  if (d.last && d.last_rel == rel) return d.last;
  std::optional<fs::Dir> cur = d.root;
  if (!cur) {
    if (!d.parent) return std::nullopt;
    auto root = d.parent->open_nofollow(fs::file_name(d.path));
    if (!root.ok()) return std::nullopt;
    d.root = *root;
    cur = *root;
  }
  auto found = cur->open_path_nofollow(rel);
  if (!found.ok() || crossed_mount(d, *found)) return std::nullopt;
  d.last_rel = rel;
  d.last = *found;
  return d.last;
}

// Makes `rel` below the backup folder one folder at a time, never passing
// through a link: a link where a folder should be fails as a folder that
// could not be created, and nothing is made on its far side.
Result<fs::Dir> Job::ensure_folder(Dest& d, const std::string& rel) {
  if (d.last && d.last_rel == rel) return *d.last;
  fs::Dir cur = TRY(ensure_root(d));
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    const std::string part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty()) continue;
    bool made = false;
    auto next = cur.mkdir_nofollow(part, 0755, &made);
    if (!next.ok()) {
      const std::string where = show(cur.path_of(part));
      auto st = cur.stat_nofollow(part);
      if (st.ok() && st->has_value() && S_ISLNK((*st)->st_mode)) return os_failure("could not create " + where, ELOOP);
      return Error("could not create " + where).caused_by(next.error().text());
    }
    if (made) touch(cur);
    // Checked before anything is made in it.
    if (!made && crossed_mount(d, *next)) return os_failure("could not create " + show(next->path()), EXDEV);
    cur = std::move(next).value();
  }
  d.last_rel = rel;
  d.last = cur;
  return cur;
}

// Creates the part file of a new target, replacing an earlier part file of
// that name: the name is removed first and the file made exclusively, so
// nothing left under the name (a link, a FIFO, another file's hard link) is
// ever opened or written through. A target whose name leaves no room for
// the suffix gets a short part name of its own.
Status Job::make_part(Target& t, fs::Fd& out) {
  const fs::Dir& dir = *t.dir;
  const long name_max = ::fpathconf(dir.fd(), _PC_NAME_MAX);
  const std::string suffix = kPartSuffix;
  const bool fits = name_max <= 0 || t.name.size() + suffix.size() <= static_cast<size_t>(name_max);
  const int tries = fits ? 1 : kShortPartTries;
  for (int n = 1; n <= tries; ++n) {
    t.part_name = fits ? t.name + suffix : kShortPartPrefix + std::to_string(n) + suffix;
    const bool last = n == tries;
    if (auto st = dir.unlink(t.part_name); !st.ok()) {
      if (!last) continue;  // something that is not a file holds this one
      return Error("could not write to " + show(t.part_path())).caused_by(st.error().text());
    }
    auto fd = dir.create_exclusive(t.part_name, 0644);
    if (!fd.ok()) {
      if (!last && is_os_error(fd.error(), EEXIST)) continue;
      return Error("could not write to " + show(t.part_path())).caused_by(fd.error().text());
    }
    t.part_made = true;
    touch(dir);
    out = std::move(fd).value();
    return {};
  }
  return Error("could not write to " + show(t.part_path()));
}

void Job::discard(std::vector<Target>& targets) {
  for (auto& t : targets) {
    if (t.part_made && t.dir) (void)t.dir->unlink(t.part_name);
    t.part_made = false;
  }
}

Result<std::string> Job::copy(const CardFile& f, const std::string& source, const fs::Dir& card_dir, int src,
                              std::vector<Target>& targets) {
  posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat before;
  if (fstat(src, &before) != 0) return os_failure("could not read " + show(source), errno);

  std::vector<fs::Fd> parts;
  std::vector<Target*> news;
  for (Target& t : targets) {
    if (t.present) continue;
    auto dir = ensure_folder(dests_[t.dest], t.rel_folder);
    if (!dir.ok()) {
      discard(targets);
      return std::move(dir).error();
    }
    t.dir = std::move(dir).value();
    fs::Fd fd;
    if (auto st = make_part(t, fd); !st.ok()) {
      discard(targets);
      return std::move(st).error();
    }
    parts.push_back(std::move(fd));
    news.push_back(&t);
  }

  Sha256 sha;
  uint64_t read_total = 0;
  if (auto st = stream_copy(source, src, parts, news, sha, read_total); !st.ok()) {
    discard(targets);
    return std::move(st).error();
  }
  // A copy counts only when it is the file that was listed: the bytes read
  // are its listed length and the open file kept its length and time while
  // it was read (a card pulled, a camera still writing, a file cut short).
  struct stat after;
  if (fstat(src, &after) != 0) {
    int e = errno;
    discard(targets);
    return os_failure("could not read " + show(source), e);
  }
  if (read_total != f.size || after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim)) {
    discard(targets);
    return Error(kChangedOnCard);
  }
  // Another file renamed over the name leaves the open one as it was: the
  // name must still lead to the file that was read (no link followed).
  auto now = card_dir.stat_nofollow(fs::file_name(f.rel));
  if (!now.ok()) {
    discard(targets);
    return Error("could not read " + show(source)).caused_by(now.error().text());
  }
  if (!now->has_value() || fs::identity_of(**now) != fs::identity_of(after)) {
    discard(targets);
    return Error(kChangedOnCard);
  }
  // The copies are on separate drives: they are flushed side by side, and
  // the first one in destination order that fails decides.
  std::vector<Status> flushed(parts.size());
  {
    Batch flushes(workers_);
    for (size_t i = 0; i < parts.size(); ++i)
      flushes.spawn([&, i] {
        flushed[i] = fs::sync_fd(parts[i].get());
        // The copy is on the device; its pages need not stay in memory, and
        // the read-back must not find them there.
        if (flushed[i].ok()) posix_fadvise(parts[i].get(), 0, 0, POSIX_FADV_DONTNEED);
      });
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!flushed[i].ok()) {
      discard(targets);
      return Error("could not finish writing " + show(news[i]->part_path())).caused_by(flushed[i].error().text());
    }
  }
  return sha.finish_hex();
}

Status Job::stream_copy(const std::string& source, int src, std::vector<fs::Fd>& parts,
                        const std::vector<Target*>& news, Sha256& sha, uint64_t& read_total) {
  // Consumer 0 hashes; consumer 1 + i writes part file i.
  ChunkRing ring(buffers(0, kBuffers), 1 + parts.size());
  // The failed write that comes first in the order of a one-thread copy:
  // the earliest chunk, and within it the first part file.
  struct WriteFailure {
    size_t chunk;
    size_t part;
    Error error;
  };
  std::mutex failure_m;
  std::optional<WriteFailure> write_failure;
  std::optional<Error> failure;  // a read of the card that failed, or the stop
  uint64_t done = last_done_bytes_;
  std::deque<size_t> sizes;  // of the chunks read and not yet reported
  size_t produced = 0, reported = 0;
  auto report_through = [&](size_t finished) {
    for (; reported < finished; ++reported) {
      const size_t n = sizes.front();
      sizes.pop_front();
      if (hooks_ && hooks_->after_chunk) hooks_->after_chunk(source);
      done = std::min(done + static_cast<uint64_t>(n), total_bytes_);
      report(done_files_, std::max(done, last_done_bytes_));
    }
  };
  {
    Batch helpers(workers_);
    // A hook or the progress callback may throw while the helpers wait.
    AbortOnThrow abort_on_throw(ring);
    helpers.spawn([&] {
      while (auto chunk = ring.take(0)) {
        sha.update(*chunk);
        ring.done(0);
      }
    });
    for (size_t i = 0; i < parts.size(); ++i) {
      helpers.spawn([&, i] {
        const int fd = parts[i].get();
        size_t chunk_no = 0;
        off_t offset = 0;
        while (auto chunk = ring.take(1 + i)) {
          if (auto st = fs::write_all(fd, *chunk); !st.ok()) {
            std::lock_guard lock(failure_m);
            if (!write_failure || std::tie(chunk_no, i) < std::tie(write_failure->chunk, write_failure->part))
              write_failure = WriteFailure{chunk_no, i, std::move(st).error()};
            // The reader stops; the other copies still get every chunk up
            // to this one, so that one of them failing as early is told.
            ring.cut(chunk_no + 1);
            return;
          }
          // The drive starts writing this chunk now rather than at the
          // flush, so the flush after the last chunk has little left to do.
          sync_file_range(fd, offset, static_cast<off_t>(chunk->size()), SYNC_FILE_RANGE_WRITE);
          offset += static_cast<off_t>(chunk->size());
          ++chunk_no;
          ring.done(1 + i);
        }
      });
    }

    for (;;) {
      char* buf = ring.next_free();
      if (!buf) break;  // a write failed
      report_through(ring.finished());
      if (stopping()) {
        failure = stopped_error();
        break;
      }
      ssize_t n = read_some(src, buf, kChunk);
      if (n < 0) {
        const int e = errno;
        failure = os_failure("could not read " + show(source), e);
        break;
      }
      if (n == 0) break;
      read_total += static_cast<uint64_t>(n);
      sizes.push_back(static_cast<size_t>(n));
      ++produced;
      ring.put(static_cast<size_t>(n));
    }
    if (failure && failure->kind() == ErrorKind::Stopped) {
      ring.abort();
    } else {
      // Whatever was read still goes to the digest and the copies; a read
      // that failed is told after the writes of the chunks before it.
      ring.end();
      while (reported < produced) {
        const size_t finished = ring.wait_finished(reported);
        if (finished == reported) break;  // a write failed
        report_through(finished);
      }
    }
  }
  if (failure && failure->kind() == ErrorKind::Stopped) return std::move(*failure);
  if (write_failure)
    return Error("could not write to " + show(news[write_failure->part]->part_path()))
        .caused_by(write_failure->error.text());
  if (failure) return std::move(*failure);
  return {};
}

// Moves a verified part file to its target's name without ever replacing
// what is there, on every kind of drive (the shared no-replace publish).
Status Job::publish(Target& t) {
  const fs::Dir& dir = *t.dir;
  auto taken = [&] {
    return Error("A file with this name appeared in " + show(t.folder) + " during the backup. It was left as it is.");
  };
  auto st = dir.stat_nofollow(t.name);
  if (!st.ok()) return Error("could not finish " + show(t.path)).caused_by(st.error().text());
  if (st->has_value()) return taken();
  auto moved = dir.publish_noreplace(t.part_name, t.name);
  if (moved.ok()) return {};
  if (is_os_error(moved.error(), EEXIST)) return taken();
  return Error("could not finish " + show(t.path)).caused_by(moved.error().text());
}

Status Job::one_file(const CardFile& f, std::vector<Target>& targets, std::string& card_digest) {
  const std::string source = card_.back() == '/' ? card_ + f.rel : card_ + "/" + f.rel;
  const std::string rel_folder = fs::parent_of(f.rel);
  const std::string name = fs::file_name(f.rel);
  targets.clear();
  bool any_new = false;
  for (size_t d = 0; d < dests_.size(); ++d) {
    Target t;
    t.dest = d;
    t.path = dests_[d].path + "/" + f.rel;
    t.folder = fs::parent_of(t.path);
    t.rel_folder = rel_folder;
    t.name = name;
    t.part_name = name + kPartSuffix;
    // Present only when the name is there in the folder reached without a
    // link. A link under the target's name counts as present and is never
    // read through (a link to the card file would otherwise "match"); a
    // link in a folder's place leaves the target new, and the copy then
    // fails to make that folder.
    t.dir = find_folder(dests_[d], rel_folder);
    if (t.dir) {
      auto st = t.dir->stat_nofollow(name);
      t.present = st.ok() && st->has_value();
      t.present_regular = t.present && S_ISREG((*st)->st_mode);
    }
    any_new |= !t.present;
    targets.push_back(std::move(t));
  }

  // The card file is opened in its folder, and that opened folder is asked
  // again after the copy what its name leads to.
  struct stat card_st;
  auto card_dir = fs::Dir::open(fs::parent_of(source));
  if (!card_dir.ok()) return Error("could not open " + show(source)).caused_by(card_dir.error().text());
  auto opened = card_dir->open_file_nofollow(name, O_RDONLY, &card_st);
  if (!opened.ok()) return Error("could not open " + show(source)).caused_by(opened.error().text());
  fs::Fd src = std::move(opened).value();
  if (!any_new) {
    card_digest = TRY(digest(src.get(), false, buffers(0, kBuffers)));
  } else {
    card_digest = TRY(copy(f, source, *card_dir, src.get(), targets));
  }
  src.reset();
  TRY_VOID(verify(targets, card_st, card_digest));

  for (auto& t : targets) {
    if (t.present) continue;
    if (hooks_ && hooks_->before_publish) hooks_->before_publish(t.path);
    Status st = publish(t);
    if (st.ok()) {
      t.part_made = false;
      touch(*t.dir);
      continue;
    }
    // Neither this part file nor the verified ones after it are left behind.
    discard(targets);
    return st;
  }
  return {};
}

Status Job::verify(std::vector<Target>& targets, const struct stat& card_st, const std::string& card_digest) {
  struct ReadBack {
    fs::Fd fd;
    std::optional<Result<std::string>> digest;
  };
  std::vector<ReadBack> reads(targets.size());
  // A failure found before a target's read-back could start; the targets
  // before it are still read, as they come first.
  std::optional<Error> early;
  size_t started = 0;
  {
    Batch readers(workers_);
    for (; started < targets.size(); ++started) {
      Target& t = targets[started];
      if (t.present && !t.present_regular) {
        early = Error("A different file with this name is already in " + show(t.folder) + ". It was left as it is.");
        break;
      }
      const std::string path = t.present ? t.path : t.part_path();
      if (hooks_ && hooks_->before_read_back) hooks_->before_read_back(path);
      struct stat st;
      auto fd = t.dir->open_file_nofollow(t.present ? t.name : t.part_name, O_RDONLY, &st);
      if (!fd.ok()) {
        early = Error("could not open " + show(path)).caused_by(fd.error().text());
        break;
      }
      // The card file itself under a second name (a hard link, or a folder
      // of the card reached another way) is not a copy, whatever it reads.
      if (fs::identity_of(st) == fs::identity_of(card_st)) {
        early = Error("The file in " + show(t.folder) + " is the card's own file, not a copy. It was left as it is.");
        break;
      }
      ReadBack& r = reads[started];
      r.fd = std::move(fd).value();
      const size_t i = started;
      readers.spawn([&, i, bufs = buffers(i * kReadBackBuffers, kReadBackBuffers)] {
        reads[i].digest = digest(reads[i].fd.get(), true, bufs);
      });
    }
  }
  for (size_t i = 0; i < started; ++i) {
    Result<std::string>& d = *reads[i].digest;
    if (!d.ok()) {
      discard(targets);
      return std::move(d).error();
    }
    if (*d != card_digest) {
      discard(targets);
      if (targets[i].present)
        return Error("A different file with this name is already in " + show(targets[i].folder) +
                     ". It was left as it is.");
      return Error("The copy in " + show(targets[i].folder) +
                   " did not match the card when it was read back, so it was removed.");
    }
  }
  if (early) {
    discard(targets);
    return std::move(*early);
  }
  return {};
}

std::vector<ManifestFailure> Job::write_manifests() {
  std::vector<ManifestFailure> failures;
  if (hooks_ && hooks_->before_manifests) hooks_->before_manifests();
  if (entries_.empty()) return failures;
  // Renames and creations in every touched folder reach the device before
  // a list names the files.
  flush_touched();

  std::string text;
  for (const auto& e : entries_) text += manifest_line(e.sha256, e.rel);
  const std::string tmp_name = std::string(kManifestName) + kPartSuffix;
  for (auto& dest : dests_) {
    const std::string list = dest.path + "/" + kManifestName;
    const std::string tmp = dest.path + "/" + tmp_name;
    auto fail = [&](Error err) {
      LOG_WARN(kLog, "the checksum list {} could not be written: {}", show(list), err.text());
      failures.push_back({dest.path, err.text()});
    };
    auto root = ensure_root(dest);
    if (!root.ok()) {
      fail(std::move(root).error());
      continue;
    }
    if (auto st = root->unlink(tmp_name); !st.ok()) {
      fail(Error("could not write to " + show(tmp)).caused_by(st.error().text()));
      continue;
    }
    auto fd = root->create_exclusive(tmp_name, 0644);
    if (!fd.ok()) {
      fail(Error("could not write to " + show(tmp)).caused_by(fd.error().text()));
      continue;
    }
    Status st = fs::write_all(fd->get(), text);
    if (st.ok()) st = fs::sync_fd(fd->get());
    if (!st.ok()) {
      (void)root->unlink(tmp_name);
      fail(Error("could not write to " + show(tmp)).caused_by(st.error().text()));
      continue;
    }
    fd->reset();
    if (auto r = root->rename_replace(tmp_name, kManifestName); !r.ok()) {
      (void)root->unlink(tmp_name);
      fail(Error("could not finish " + show(list)).caused_by(r.error().text()));
      continue;
    }
    if (auto ds = root->sync(); !ds.ok())
      LOG_WARN(kLog, "could not flush the folder {}: {}", show(dest.path), ds.error().text());
  }
  return failures;
}

Status Job::prepare_destinations() {
  auto card = fs::Dir::open(card_);
  if (!card.ok()) return {};  // the listing read it; every file then fails with its own reason
  const fs::Identity card_id = card->identity();

  const std::vector<fs::Identity> card_line = card->ancestry();
  // Whether one of `chain` is the card or a folder of it. The folders below
  // the card are walked only when a folder on the card's device needs it.
  std::optional<std::vector<fs::Identity>> below_card;
  auto on_card = [&](const std::vector<fs::Identity>& chain) {
    for (const auto& id : chain) {
      if (id == card_id) return true;
      if (id.dev != card_id.dev) continue;
      if (!below_card) below_card = card_folders(card_);
      if (contains(*below_card, id)) return true;
    }
    return false;
  };

  // Where each backup folder is, known before anything is made: an existing
  // folder by its own identity, a missing one by its parent's and its name.
  struct Place {
    bool exists = false;
    fs::Identity id;
  };
  std::vector<Place> places;
  for (size_t i = 0; i < dests_.size(); ++i) {
    Dest& d = dests_[i];
    const std::string name = fs::file_name(d.path);
    Place place;
    auto parent = fs::Dir::open(fs::parent_of(d.path));
    if (!parent.ok()) {
      d.parent_error = parent.error().text();  // every file then fails with the reason
      places.push_back(place);
      continue;
    }
    d.parent = *parent;
    if (on_card(parent->ancestry()))
      return Error(show(given_[i]) + " is on the card itself; choose another drive");
    place.id = parent->identity();
    auto st = parent->stat_nofollow(name);
    if (st.ok() && st->has_value()) {
      if (S_ISLNK((*st)->st_mode))
        return Error(show(given_[i]) + " is a link, not a folder; choose another name or drive");
      if (S_ISDIR((*st)->st_mode)) {
        auto root = parent->open_nofollow(name);
        if (root.ok()) {
          place.exists = true;
          place.id = root->identity();
          if (on_card({place.id})) return Error(show(given_[i]) + " is on the card itself; choose another drive");
          if (contains(card_line, place.id))
            return Error("the card is inside " + show(given_[i]) + "; choose another place");
          d.root = *root;
        }
      }
    }
    for (size_t j = 0; j < places.size(); ++j) {
      const bool same = place.exists ? places[j].exists && places[j].id == place.id
                                     : !places[j].exists && dests_[j].parent && places[j].id == place.id &&
                                           fs::file_name(dests_[j].path) == name;
      if (same) return Error("both copies would go to the same place; choose two different drives");
    }
    places.push_back(place);
  }

  // Only now is anything made; a folder that cannot be made fails every
  // file with the reason. A file system that folds letter case can still
  // turn two names into one folder: that shows once both exist.
  std::vector<size_t> made;
  for (size_t i = 0; i < dests_.size(); ++i) {
    const bool existed = dests_[i].root.has_value();
    if (!dests_[i].parent || existed) continue;
    if (ensure_root(dests_[i]).ok()) made.push_back(i);
  }
  for (size_t i = 1; i < dests_.size(); ++i) {
    if (!dests_[i].root || !dests_[0].root || dests_[i].root->identity() != dests_[0].root->identity()) continue;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      (void)dests_[*it].parent->rmdir(fs::file_name(dests_[*it].path));
    return Error("both copies would go to the same place; choose two different drives");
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
    Status st = one_file(f, targets, card_digest);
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
  for (const auto& d : dests_) rep.destinations.push_back(d.path);
  rep.manifest_failures = write_manifests();
  return rep;
}

}  // namespace

Result<std::string> sha256_file(const std::string& path, const std::atomic<bool>& stop) {
  static const ProgressFn none;
  auto opened = fs::open_regular(path, /*nofollow=*/true);
  if (!opened.ok()) return Error("could not open " + show(path)).caused_by(opened.error().text());
  Job job(path, {}, {}, stop, none, nullptr);
  TRY_VOID(job.start_workers());
  return job.digest(opened->get(), true, job.buffers(0, kBuffers));
}

Result<BackupReport> back_up_card(const std::string& card, const std::vector<std::string>& destinations,
                                  const std::atomic<bool>& stop, const ProgressFn& progress,
                                  const BackupHooks* hooks) {
  auto dests = TRY(check_backup_destinations(card, destinations));
  auto files = TRY(list_card_files(card));
  if (files.empty()) return Error("there are no files on " + lossy_utf8(card));
  Job job(card, destinations, dests, stop, progress, hooks);
  TRY_VOID(job.prepare_destinations());
  TRY_VOID(job.start_workers());
  return job.run(files);
}

}  // namespace uc::backup
