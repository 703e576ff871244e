// One card backup at work: what its steps share, and where each step lives.
//
//   backup.cpp        back_up_card and the files in listing order: each
//                     file's targets, its outcome, the progress
//   destinations.cpp  where the copies may go: the checks by path and by
//                     the folders' identities, and the folders below each
//                     backup folder, reached or made without a link
//   copy.cpp          the part files and the one read of a card file that
//                     feeds the digest and every new copy
//   read_back.cpp     the digest of a file read past the page cache, and the
//                     verification of every copy of a file against the card
//   publish.cpp       a verified copy taking its name, and the checksum lists
//
// The card file is read once, its bytes feed the digest and every new copy
// (a part file beside its final place); each copy is flushed, read back from
// the drive and takes its name only when every copy of the file matched the
// card. The steps of one file keep that order, file after file; within a
// step the work that does not depend on itself runs side by side on the
// job's helper threads (workers.hpp): the card is read ahead while earlier
// chunks are hashed and written, the copies are flushed together, and each
// copy is read back on its own thread, each through its own digest.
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

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"
#include "workers.hpp"

namespace uc::backup {

inline constexpr const char* kLog = "uploader_core::backup";
// The 1 MiB buffers of a job: the card is read ahead into all of them, and
// each copy is read back through two, one being read while the other is
// hashed. With two drives that is four: the memory of a backup never grows
// with a file.
inline constexpr size_t kBuffers = 4;
inline constexpr size_t kReadBackBuffers = 2;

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

// How a read-back reached the bytes, logged once per kind and job.
enum class ReadBack { Direct, DroppedCache, Tmpfs, Fuse };

class CardBackup {
 public:
  CardBackup(const std::string& card, std::vector<std::string> given, const std::vector<std::string>& dests,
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

}  // namespace uc::backup
