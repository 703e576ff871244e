// Reading copies back: a file's digest read past the page cache, so that a
// copy is proved by what the drive holds rather than by what is in memory;
// and each drive's thread, which flushes the copies written to it and reads
// them (and the files already there) back, file after file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include "card_backup.hpp"
#include "common/log.hpp"

namespace uc::backup {

namespace {

constexpr long kTmpfsMagic = 0x01021994;
constexpr long kFuseMagic = 0x65735546;

const char* describe(ReadBack m) {
  switch (m) {
    case ReadBack::Direct: return "read directly from the drive (O_DIRECT)";
    case ReadBack::DroppedCache: return "read after flushing and dropping its cached pages";
    case ReadBack::Tmpfs: return "read from tmpfs, whose memory pages are its storage: nothing can be dropped";
    case ReadBack::Fuse: return "read after flushing and dropping its cached pages; on FUSE this may not reach the device";
  }
  return "";
}

// Flushes a copy's bytes, and what it takes to read them back (its length),
// to the device. Its times need not be there too: asking for them as well
// (fsync) made the flushes of the copies take about half as long again on
// ext4, each write having changed them.
Status sync_data(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return fs::os_error(errno);
  }
  return {};
}

}  // namespace

void CardBackup::note_read_back(int fd, bool direct) {
  ReadBack m = direct ? ReadBack::Direct : ReadBack::DroppedCache;
  struct statfs sf;
  if (!direct && fstatfs(fd, &sf) == 0) {
    if (static_cast<long>(sf.f_type) == kTmpfsMagic) m = ReadBack::Tmpfs;
    if (static_cast<long>(sf.f_type) == kFuseMagic) m = ReadBack::Fuse;
  }
  std::lock_guard lock(log_m_);
  if (logged_.insert(m).second) LOG_INFO(kLogTarget, "read-back: copies are {}", describe(m));
}

Result<std::string> CardBackup::digest(int fd, Reach reach, const std::vector<char*>& bufs) {
  bool direct = false;
  const bool past_cache = reach != Reach::Cache;
  if (past_cache) {
    // Written pages go to the device first, then leave the cache, so the
    // read below cannot be answered from memory. A copy flushed a moment
    // ago has none: a second flush would only cost the drive a cache flush.
    // Only a write that failed to reach the device matters here; a file
    // system that cannot flush through a read-only descriptor is read anyway.
    if (reach == Reach::Drive && fdatasync(fd) != 0 && errno == EIO) return Error(os_error_text(errno));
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
    TaskGroup hasher(pool_);
    hash_chunks(hasher, ring, 0, sha);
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

void CardBackup::check_copies(size_t d, const std::vector<char*>& bufs) {
  for (;;) {
    InFlight* p = nullptr;
    {
      std::unique_lock lock(flight_m_);
      flight_cv_.wait(lock, [&] { return abort_checks_ || checks_end_ || !to_check_[d].empty(); });
      if (abort_checks_ || to_check_[d].empty()) return;
      p = to_check_[d].front();
      to_check_[d].pop_front();
    }
    check_copy(*p, d, bufs);
    {
      std::lock_guard lock(flight_m_);
      p->targets[d].checked = true;
      --p->unchecked;
    }
    flight_cv_.notify_all();
  }
}

void CardBackup::check_copy(InFlight& p, size_t d, const std::vector<char*>& bufs) {
  Target& t = p.targets[d];
  if (!t.present) {
    Status flushed = sync_data(t.written.get());
    // The copy is on the device; its pages need not stay in memory, and the
    // read-back must not find them there.
    if (flushed.ok()) posix_fadvise(t.written.get(), 0, 0, POSIX_FADV_DONTNEED);
    t.written.reset();
    if (!flushed.ok()) {
      t.flush_error = std::move(flushed).error();
      return;
    }
  }
  // The targets after one that failed are not read: the first failure, in
  // destination order, decides, and a flush that failed decides before any
  // read-back. What stands here is never told.
  {
    std::lock_guard lock(flight_m_);
    for (size_t j = 0; j < p.targets.size(); ++j) {
      const Target& o = p.targets[j];
      if (j == d || !o.checked) continue;
      if (o.flush_error || (j < d && (o.read_error || o.digest != p.card_digest))) {
        t.read_error = Error("not read back: a target before it failed");
        return;
      }
    }
  }
  if (t.present && !t.present_regular) {
    t.read_error = Error("A different file with this name is already in " + show(t.folder) + ". It was left as it is.");
    return;
  }
  const std::string path = t.present ? t.path : t.part_path();
  if (hooks_ && hooks_->before_read_back) call_out([&] { hooks_->before_read_back(path); });
  struct stat st;
  auto fd = t.dir->open_file_nofollow(t.present ? t.name : t.part_name, O_RDONLY, &st);
  if (!fd.ok()) {
    t.read_error = Error("could not open " + show(path)).caused_by(fd.error().text());
    return;
  }
  // The card file itself under a second name (a hard link, or a folder of
  // the card reached another way) is not a copy, whatever it reads.
  if (fs::identity_of(st) == fs::identity_of(p.card_st)) {
    t.read_error = Error("The file in " + show(t.folder) + " is the card's own file, not a copy. It was left as it is.");
    return;
  }
  auto got = digest(fd->get(), t.present ? Reach::Drive : Reach::FlushedDrive, bufs);
  if (got.ok()) t.digest = std::move(got).value();
  else t.read_error = std::move(got).error();
}

Result<std::string> sha256_file(const std::string& path, const std::atomic<bool>& stop) {
  static const ProgressFn none;
  auto opened = fs::open_regular(path, /*nofollow=*/true);
  if (!opened.ok()) return Error("could not open " + show(path)).caused_by(opened.error().text());
  CardBackup job(path, {}, {}, stop, none, nullptr);
  TRY_VOID(job.start_workers());
  return job.digest(opened->get(), Reach::Drive, job.buffers(0, kBuffers));
}

}  // namespace uc::backup
