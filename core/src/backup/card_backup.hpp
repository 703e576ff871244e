// One card backup at work: what its steps share, and where each step lives.
//
//   backup.cpp        back_up_card and the files in listing order: each
//                     file's targets, the files in flight, each file's
//                     outcome, the progress, a stop
//   destinations.cpp  where the copies may go: the checks by path and by
//                     the folders' identities, and the folders below each
//                     backup folder, reached or made without a link
//   copy.cpp          the part files and the one read of a card file that
//                     feeds the digest and every new copy
//   read_back.cpp     the digest of a file read past the page cache, and each
//                     drive's flush and read-back of the copies written to it
//   publish.cpp       a verified copy taking its name, and the checksum lists
//
// The card file is read once, its bytes feed the digest and every new copy
// (a part file beside its final place); each copy is flushed, read back from
// the drive and takes its name only when every copy of the file matched the
// card. Files are read from the card one after the other, without waiting
// for the copies before them to be flushed and read back: each drive has a
// thread of its own that flushes and reads back the copies written to it, in
// file order, while the card is read for the files after them. Outcomes are
// settled on the job's thread in listing order, so a file is published, and
// progress is reported, exactly as if the files had been done one by one. At
// most `kInFlight` files are between their first read and their outcome.
// Within a step the work that does not depend on itself runs side by side on
// the job's helper threads, through a ring of buffers (chunk_ring.hpp): the
// card is read ahead while earlier chunks are hashed and written, and each
// copy is read back while another thread hashes what was read.
//
// Below each destination's canonical parent nothing is reached by a path:
// the backup folder and every folder under it are opened (or made) from the
// folder above through its descriptor, never through a link, and every file
// there is read, created, renamed and removed relative to its folder. A link
// placed in a destination can thus never make the card count as its own
// copy, nor send a write onto the card or anywhere else.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "chunk_ring.hpp"
#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/pool.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"

namespace uc::backup {

inline constexpr const char* kLogTarget = "uploader_core::backup";
// The 1 MiB buffers of a job: the card is read ahead into four, and each
// drive reads its copies back through four of its own, being read while the
// chunks before are hashed (two would do, were the hasher never held up for
// a moment by a busy processor; the drive then waits). With two drives that
// is twelve: the memory of a backup never grows with a file, nor with the
// files in flight.
inline constexpr size_t kBuffers = 4;
inline constexpr size_t kReadBackBuffers = 4;
// Files between their first read from the card and their outcome: enough
// for the card to be read while the drives flush and read back the files
// before, few enough that a stop has little to throw away. Each holds no
// buffer, only its open part files until its drives have flushed them.
inline constexpr size_t kInFlight = 16;

inline std::string show(const std::string& path) { return lossy_utf8(path); }

inline Error os_failure(const std::string& message, int err) { return Error(message).caused_by(os_error_text(err)); }

// Whether an error of the folder handle is the system's error `err`.
inline bool is_os_error(const Error& e, int err) { return e.chain().back() == os_error_text(err); }

inline ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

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

// Consumer `c` of `ring`, on a task of `group`: every chunk into `sha`. A
// cancel of the group (a task, or its owner, that threw) aborts the ring,
// so that no side waits on it any more and the group can end.
inline void hash_chunks(TaskGroup& group, ChunkRing& ring, size_t c, Sha256& sha) {
  group.on_cancel([&ring] { ring.abort(); });
  group.spawn([&ring, &sha, c] {
    while (auto chunk = ring.take(c)) {
      sha.update(*chunk);
      ring.done(c);
    }
  });
}

// Where `digest` reads a file's bytes from.
enum class Reach {
  Cache,         // as the system has them: the card, which is read once anyway
  Drive,         // past the page cache: written pages flushed first, then dropped
  FlushedDrive,  // past the page cache, for a copy this job has just flushed
};

// How a read-back reached the bytes, logged once per kind and job.
enum class ReadBack { Direct, DroppedCache, Tmpfs, Fuse };

class CardBackup {
 public:
  // The name the system shows for every helper thread of a backup (at most
  // 15 bytes), beside the job's own "card-backup".
  static constexpr const char* kThreadName = "card-backup-io";
  // For the copy, a hasher and a writer for each new copy; for each drive,
  // the thread that flushes and reads back its copies and a hasher for what
  // it reads. A digest alone needs a reader's hasher.
  static size_t threads_for(size_t dests) { return std::max<size_t>(2, 1 + 3 * dests); }

  CardBackup(const std::string& card, std::vector<std::string> given, const std::vector<std::string>& dests,
             const std::atomic<bool>& stop, const ProgressFn& progress, const BackupHooks* hooks)
      : card_(card),
        given_(std::move(given)),
        stop_(stop),
        progress_(progress),
        hooks_(hooks),
        pool_(PoolOptions{kThreadName, threads_for(dests.size()), threads_for(dests.size())}) {
    for (const auto& d : dests) {
      Dest dest;
      dest.path = d;
      dests_.push_back(std::move(dest));
    }
  }

  // Starts the helper threads, all of them at once: their tasks wait on one
  // another (a reader on its hasher), so each must have its own thread.
  // "could not start: {reason}" when the system refuses one. The buffers
  // are made here too, on this thread, before any is shared.
  Status start_workers() {
    buffers(0, kBuffers + kReadBackBuffers * dests_.size());
    return pool_.start(pool_.max_threads());
  }
  Result<BackupReport> run(const std::vector<CardFile>& files);
  // Refuses, by the identities of the folders and before anything is made,
  // a copy onto the card itself, a card inside a destination, two
  // destinations that are one folder and a backup folder that is a link;
  // then opens or makes each backup folder from its parent's descriptor.
  Status prepare_destinations();

  // The digest of an open file, read as `reach` says. This thread reads into
  // `buffers` while a helper thread hashes the chunk before. Gives the
  // system's read error, or the stop error.
  Result<std::string> digest(int fd, Reach reach, const std::vector<char*>& buffers);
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
    bool short_part = false;  // a part name of its own, for a name too long
    fs::Fd written;           // a new target's part file, open until its drive flushed it
    // The drive's check of this target (under the flight lock once handed
    // over): the flush of a new copy, then the read-back.
    bool checked = false;
    std::optional<Error> flush_error;
    std::optional<Error> read_error;  // could not be read back, or is no copy
    std::string digest;
    std::string part_path() const { return fs::join(folder, part_name); }
  };
  // One card file from its first read to its outcome.
  struct InFlight {
    size_t k = 0;  // in the listing
    const CardFile* file = nullptr;
    std::vector<Target> targets;  // one per destination, in their order
    bool any_new = false;
    struct stat card_st {};
    std::string card_digest;
    bool copying = true;         // the job's thread still reads it from the card
    std::optional<Error> failed;  // settled before any read-back (a copy failure)
    size_t unchecked = 0;         // targets whose drive has not checked them (flight lock)
    // Progress: chunks copied before the files ahead of this one were
    // settled are told once they are, in the order of a one-by-one backup.
    std::vector<size_t> untold_chunks;
    bool telling = false;
    uint64_t told_bytes = 0;
  };

  // Reads card file `p` (copies it, or takes its digest when every
  // destination has it) and hands it to the drives; a failure settles it.
  // Gives only the stop.
  Status start_file(InFlight& p);
  // `card_dir` is the opened folder that holds the card file.
  Result<std::string> copy(InFlight& p, const std::string& source, const fs::Dir& card_dir, int src);
  // Reads the card file once into the ring of buffers; helper threads hash
  // each chunk and write it to every part file, each at its own pace. Each
  // chunk is told (and the hook called) once the digest and every copy
  // took it; between chunks the files ahead are settled as they are ready.
  Status stream_copy(InFlight& p, const std::string& source, int src, std::vector<Target*>& news, Sha256& sha,
                     uint64_t& read_total);
  // A drive's thread: flushes and reads back, in file order, the targets
  // of destination `d` handed to it, until the job ends them.
  void check_copies(size_t d, const std::vector<char*>& buffers);
  // Flushes target `d` of `p` when it is a new copy, then reads it back.
  void check_copy(InFlight& p, size_t d, const std::vector<char*>& buffers);
  // The outcome of a file every drive has checked: the first target, in
  // destination order, that failed decides (a flush before a read-back);
  // else its new copies are published.
  Status settle(InFlight& p);
  // Settles the oldest file in flight when it is ready; false on a stop.
  bool settle_front();
  // Settles every file ready at the front; false on a stop, or when the
  // drives' threads were ended.
  bool settle_ready();
  // Waits until the oldest file in flight is ready, or a stop, or the
  // drives' threads are ended (one of them threw).
  void wait_front();
  bool ready(const InFlight& p);  // under the flight lock
  // Ends the drives' threads: at once when `abort`, else once they are idle.
  void end_checks(bool abort);
  // Ends the job on a stop: the drives' threads are ended, every part file
  // of a file in flight is deleted and the checksum lists are written.
  Error stop_now(TaskGroup& checks);
  void tell_chunk(InFlight& p, size_t n);
  void tell_untold(InFlight& p);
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
  void release_part_name(const Target& t);
  void touch(const fs::Dir& dir);
  void flush_touched();
  std::vector<ManifestFailure> write_manifests();
  // Whether a folder reached below a backup folder is on another mount
  // than the backup folder itself: a mount point there is followed no more
  // than a link (it may be the card, or a folder of it, bound there).
  bool crossed_mount(Dest& d, const fs::Dir& dir);
  void report(uint64_t done_files, uint64_t done_bytes);
  void note_read_back(int fd, bool direct);
  bool stopping() const { return stop_.load() || abort_checks_.load(); }
  // The progress callback and the hooks, one call at a time, from whichever
  // thread: a drive's thread calls `before_read_back`.
  template <class F>
  void call_out(F&& f) {
    std::lock_guard lock(callbacks_m_);
    f();
  }

  const std::string& card_;
  const std::vector<std::string> given_;
  std::vector<Dest> dests_;
  const std::atomic<bool>& stop_;
  const ProgressFn& progress_;
  const BackupHooks* hooks_;

  std::vector<std::unique_ptr<Buffer>> bufs_;
  ThreadPool pool_;
  std::mutex log_m_;  // guards logged_: read-backs log from helper threads
  std::mutex callbacks_m_;
  uint64_t total_files_ = 0;
  uint64_t total_bytes_ = 0;
  uint64_t done_files_ = 0;
  uint64_t last_done_bytes_ = 0;
  uint64_t settled_bytes_ = 0;  // listed sizes of the files settled
  uint64_t already_there_ = 0;
  std::vector<BackupFailure> failures_;
  std::vector<ManifestEntry> entries_;
  std::map<std::string, fs::Dir> touched_;  // folders whose entries changed
  std::set<ReadBack> logged_;
  // Part names of their own in use by files in flight, by destination and
  // folder: another file's part is never taken for a stale one.
  std::set<std::tuple<size_t, std::string, std::string>> short_parts_;

  // The files in flight, oldest first (the job's thread alone adds and
  // removes them), and what each drive's thread has still to check.
  std::deque<std::unique_ptr<InFlight>> flight_;
  std::mutex flight_m_;
  std::condition_variable flight_cv_;
  std::vector<std::deque<InFlight*>> to_check_;  // by destination
  bool checks_end_ = false;                       // no more files come
  std::atomic<bool> abort_checks_{false};         // end at once
};

}  // namespace uc::backup
