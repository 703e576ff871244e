// The copy of one card file: its part files, made beside their targets, and
// the one read of the card that feeds the digest and every part file.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <deque>
#include <tuple>

#include "card_backup.hpp"

namespace uc::backup {

namespace {

// The part file of a target whose name leaves no room for the suffix: this
// prefix, a counter and the suffix, so the listing skips it like any part.
constexpr const char* kShortPartPrefix = ".tarvix-long-";
constexpr int kShortPartTries = 1000;

constexpr const char* kChangedOnCard =
    "The file changed on the card while it was being copied, so its copies were removed.";

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Creates the part file of a new target, replacing an earlier part file of
// that name: the name is removed first and the file made exclusively, so
// nothing left under the name (a link, a FIFO, another file's hard link) is
// ever opened or written through. A target whose name leaves no room for
// the suffix gets a short part name of its own.
Status CardBackup::make_part(Target& t, fs::Fd& out) {
  const fs::Dir& dir = *t.dir;
  const long name_max = ::fpathconf(dir.fd(), _PC_NAME_MAX);
  const std::string suffix = kPartSuffix;
  const bool fits = name_max <= 0 || t.name.size() + suffix.size() <= static_cast<size_t>(name_max);
  const int tries = fits ? 1 : kShortPartTries;
  for (int n = 1; n <= tries; ++n) {
    t.part_name = fits ? t.name + suffix : kShortPartPrefix + std::to_string(n) + suffix;
    const bool last = n == tries;
    // The part of a file still in flight in this folder is not a stale one.
    if (!fits && !last && short_parts_.count({t.dest, t.rel_folder, t.part_name})) continue;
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
    if (!fits) {
      t.short_part = true;
      short_parts_.insert({t.dest, t.rel_folder, t.part_name});
    }
    touch(dir);
    out = std::move(fd).value();
    return {};
  }
  return Error("could not write to " + show(t.part_path()));
}

void CardBackup::release_part_name(const Target& t) {
  if (t.short_part) short_parts_.erase({t.dest, t.rel_folder, t.part_name});
}

void CardBackup::discard(std::vector<Target>& targets) {
  for (auto& t : targets) {
    t.written.reset();
    if (t.part_made && t.dir) (void)t.dir->unlink(t.part_name);
    if (t.part_made) release_part_name(t);
    t.part_made = false;
  }
}

Result<std::string> CardBackup::copy(InFlight& p, const std::string& source, const fs::Dir& card_dir, int src) {
  const CardFile& f = *p.file;
  auto& targets = p.targets;
  posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat before;
  if (fstat(src, &before) != 0) return os_failure("could not read " + show(source), errno);

  std::vector<Target*> news;
  for (Target& t : targets) {
    if (t.present) continue;
    auto dir = ensure_folder(dests_[t.dest], t.rel_folder);
    if (!dir.ok()) {
      discard(targets);
      return std::move(dir).error();
    }
    t.dir = std::move(dir).value();
    if (auto st = make_part(t, t.written); !st.ok()) {
      discard(targets);
      return std::move(st).error();
    }
    news.push_back(&t);
  }

  Sha256 sha;
  uint64_t read_total = 0;
  if (auto st = stream_copy(p, source, src, news, sha, read_total); !st.ok()) {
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
  // Each copy is flushed and read back by its drive's thread.
  return sha.finish_hex();
}

Status CardBackup::stream_copy(InFlight& p, const std::string& source, int src, std::vector<Target*>& news,
                               Sha256& sha, uint64_t& read_total) {
  // Consumer 0 hashes; consumer 1 + i writes the part file of news[i].
  ChunkRing ring(buffers(0, kBuffers), 1 + news.size());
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
  std::deque<size_t> sizes;  // of the chunks read and not yet reported
  size_t produced = 0, reported = 0;
  auto report_through = [&](size_t finished) {
    for (; reported < finished; ++reported) {
      const size_t n = sizes.front();
      sizes.pop_front();
      if (hooks_ && hooks_->after_chunk) call_out([&] { hooks_->after_chunk(source); });
      tell_chunk(p, n);
    }
  };
  {
    TaskGroup helpers(pool_);
    // A hook or the progress callback may throw while the helpers wait for
    // chunks: the group's end then aborts the ring, so they stop waiting.
    hash_chunks(helpers, ring, 0, sha);
    for (size_t i = 0; i < news.size(); ++i) {
      helpers.spawn([&, i] {
        const int fd = news[i]->written.get();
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
      // The files ahead that their drives have checked are settled now, so
      // each is published as soon as it can be.
      if (!settle_ready()) {
        failure = stopped_error();
        break;
      }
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

}  // namespace uc::backup
