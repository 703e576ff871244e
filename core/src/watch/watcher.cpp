#include "core/watch/watcher.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "core/watch/dir_notifier.hpp"
#include "log_target.hpp"

namespace uc {

struct WatcherHandle::Shared {
  explicit Shared(int fd) : stop_fd(fd) {}
  ~Shared() { ::close(stop_fd); }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const int stop_fd;  // eventfd: the thread polls it between cycles

  // Held across each hand-over to the sink: a cut-off waits for one under
  // way, and none begins after it.
  std::mutex gate;
  std::atomic<bool> cut{false};  // set under `gate`

  mutable std::mutex mu;
  std::optional<std::string> failing;  // the rescan failure text
  std::optional<std::string> ended;    // set when the loop ends without a stop
  std::atomic<std::uint64_t> cycles{0};
  std::atomic<std::uint64_t> rescans{0};
  std::atomic<std::size_t> watched{0};
  std::atomic<bool> thread_ended{false};
};

namespace {

using Clock = std::chrono::steady_clock;
using watch_detail::kLogTarget;

// What the watcher knows of one path.
struct StableEntry {
  Clock::time_point since;  // when the current (size, mtime) pair was first seen
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // full resolution, not the whole seconds of ScannedFile
  bool emitted = false;       // handed to the queue with this pair
  Clock::time_point read_at;  // the cycle that last read its metadata
};

using Seen = std::unordered_map<std::string, StableEntry>;

// A file ready to queue once its pair has held for `settle`; updates the
// path's entry.
std::optional<ScannedFile> check_stable(Seen& seen, const std::string& path, Clock::time_point now,
                                        std::chrono::milliseconds settle) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Only regular files: a FIFO or device named like a photo would block the
  // reader, and an empty file is not a photo yet.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;

  auto it = seen.find(path);
  if (it == seen.end()) {
    it = seen.emplace(path, StableEntry{now, size, mtime_ns, false, now}).first;
  } else if (it->second.size != size || it->second.mtime_ns != mtime_ns) {
    it->second = StableEntry{now, size, mtime_ns, false, now};
  } else {
    it->second.read_at = now;
    if (it->second.emitted) return std::nullopt;
  }
  if (now < it->second.since || now - it->second.since < settle) return std::nullopt;

  auto photo = stat_photo(path);
  if (!photo.ok() || !photo->has_value()) return std::nullopt;
  it->second.emitted = true;
  return std::move(**photo);
}

// Entries whose metadata this cycle has just read exist; only the others
// are looked at again.
void prune_vanished(Seen& seen, Clock::time_point now) {
  struct stat st;
  for (auto it = seen.begin(); it != seen.end();) {
    if (it->second.read_at != now && ::stat(it->first.c_str(), &st) != 0)
      it = seen.erase(it);
    else
      ++it;
  }
}

struct Loop {
  WatchJob job;
  EnqueueSink sink;
  EnqueueCallback callback;
  WatchTimings t;
  std::shared_ptr<WatcherHandle::Shared> shared;

  // The reason the last rescan failed, so a folder that keeps failing is
  // reported once per reason instead of going silent (or flooding the log).
  std::optional<std::string> failing;

  // Cut off: whatever this thread found since is nobody's any more, and it
  // says nothing of it.
  bool cut() const { return shared->cut.load(); }

  void note_scan_failure(const Error& e) {
    // A folder that vanished between the directory test and the scan is
    // handled quietly by the next cycle.
    if (!fs::is_folder(job.folder)) return;
    std::string reason = e.text();
    if (failing == reason) return;
    std::string text =
        fmt::format("watch: new photos in {} are not being queued, its rescan fails: {}", lossy_utf8(job.folder), reason);
    LOG_WARN(kLogTarget, "{}", text);
    {
      std::lock_guard lk(shared->mu);
      shared->failing = std::move(text);
    }
    failing = std::move(reason);
  }
  void note_scan_success() {
    if (!failing) return;
    LOG_INFO(kLogTarget, "watch: rescans of {} work again", lossy_utf8(job.folder));
    failing.reset();
    std::lock_guard lk(shared->mu);
    shared->failing.reset();
  }

  void ended_on_its_own(const std::string& reason) {
    std::lock_guard lk(shared->mu);
    shared->ended = fmt::format("watch: new photos in {} are not being queued, the watcher stopped: {}",
                                lossy_utf8(job.folder), reason);
  }

  void run() {
    // Its calls to the folder's drive are left behind by its cut-off.
    drives::OwnedBy owned(drives::Owner(shared, &shared->cut));
    watch_detail::DirNotifier notifier;
    notifier.open();  // without it the loop works by the periodic rescans alone
    bool watch_armed = false;
    Clock::time_point last_scan = Clock::now() - std::max<Clock::duration>(std::chrono::seconds(30), t.rescan);
    Seen seen;
    std::vector<ScannedFile> ready;

    for (;;) {
      shared->cycles.fetch_add(1);
      pollfd p{shared->stop_fd, POLLIN, 0};
      int r = ::poll(&p, 1, int(t.poll.count()));
      if (r > 0) return;  // the stop message (or a closed channel)
      if (r < 0 && errno != EINTR) {
        std::string reason = os_error_text(errno);
        LOG_ERROR(kLogTarget, "watch: waiting for the stop message failed: {}", reason);
        ended_on_its_own(reason);
        return;
      }

      // A drive that does not answer, or whose listing by a watcher cut off
      // earlier has not come back, is not listed: this thread would only
      // wait beside that call. The rescan comes once the drive answers.
      const std::string drive = drives::drive_of(job.folder);
      if (drives::is_held_back(drive, t.stall_after)) continue;
      std::optional<drives::Op> on_drive;
      on_drive.emplace(drive, drives::Call::Listing);

      if (!fs::is_folder(job.folder)) {
        if (watch_armed) notifier.release();
        watch_armed = false;
        shared->watched = notifier.watch_count();
        continue;
      }
      if (!watch_armed && notifier.is_open() && Clock::now() - last_scan >= t.rescan)
        watch_armed = notifier.arm(job.folder);

      bool dirty = false;
      if (notifier.is_open()) {
        auto reports = notifier.drain();
        dirty = reports.changed;
        if (reports.root_gone && watch_armed) {
          // The folder was removed or moved away under its name: whatever
          // stands there now is armed afresh.
          notifier.release();
          watch_armed = false;
          dirty = true;
        }
      }

      ready.clear();
      const Clock::time_point now = Clock::now();
      const bool rescan = dirty || now - last_scan >= t.rescan;
      if (rescan) {
        auto scanned = scan_folder(job.folder, job.include_raw);
        if (cut()) return;  // the listing outlasted the stop
        if (scanned.ok()) {
          note_scan_success();
          for (const auto& f : *scanned)
            if (auto s = check_stable(seen, f.path, now, t.settle)) ready.push_back(std::move(*s));
        } else {
          note_scan_failure(scanned.error());
        }
        last_scan = now;
        shared->rescans.fetch_add(1);
      }
      for (auto& [path, entry] : seen) {
        if (entry.emitted) continue;
        if (auto s = check_stable(seen, path, now, t.settle)) ready.push_back(std::move(*s));
      }

      on_drive.reset();

      if (!ready.empty()) {
        // Files settled by the check of known entries come in hash order;
        // keep queue order the folder's order.
        std::sort(ready.begin(), ready.end(),
                  [](const ScannedFile& a, const ScannedFile& b) { return fs::path_less(a.path, b.path); });
        std::unique_lock hand_over(shared->gate);
        if (cut()) return;
        auto inserted = sink(ready);
        hand_over.unlock();
        if (!inserted.ok()) {
          LOG_WARN(kLogTarget, "watch: queue unavailable: {}", inserted.error().text());
          for (const auto& f : ready) {
            auto it = seen.find(f.path);
            if (it != seen.end()) it->second.emitted = false;
          }
        } else if (*inserted > 0 && callback && !cut()) {
          callback(*inserted);
        }
      }
      // Forgetting vanished files only matters once something changed: a
      // removal is reported (or found by the periodic rescan), and reading
      // every known file's metadata each 250 ms would cost a busy folder
      // several per cent of a core for nothing.
      if (rescan) {
        on_drive.emplace(drive, drives::Call::Listing);
        prune_vanished(seen, now);
        on_drive.reset();
      }
      shared->watched = notifier.watch_count();
    }
  }
};

}  // namespace

WatcherHandle::~WatcherHandle() { stop(); }

void WatcherHandle::cut_off() {
  if (!shared_) return;
  {
    std::lock_guard hand_over(shared_->gate);
    shared_->cut = true;
  }
  std::uint64_t one = 1;
  // A failed send (the thread has ended) is of no consequence.
  [[maybe_unused]] auto n = ::write(shared_->stop_fd, &one, sizeof one);
}

void WatcherHandle::stop() {
  cut_off();
  if (thread_ && thread_->joinable()) {
    if (thread_->get_id() == std::this_thread::get_id()) {
      // Dropped from its own callback: the loop ends after this cycle.
      thread_->detach();
    } else {
      thread_->join();
    }
  }
  thread_.reset();
}

void WatcherHandle::let_go() {
  cut_off();
  if (thread_ && thread_->joinable()) thread_->detach();
  thread_.reset();
}

std::optional<std::string> WatcherHandle::problem() const {
  if (shared_->cut) return std::nullopt;
  std::lock_guard lk(shared_->mu);
  if (shared_->ended) return shared_->ended;
  return shared_->failing;
}

bool WatcherHandle::ended_on_its_own() const {
  if (shared_->cut) return false;
  std::lock_guard lk(shared_->mu);
  return shared_->ended.has_value();
}

WatcherHandle::Activity WatcherHandle::activity() const {
  return Activity{shared_->cycles.load(), shared_->rescans.load(), shared_->watched.load(),
                  shared_->thread_ended.load()};
}

Result<std::shared_ptr<WatcherHandle>> spawn_watcher(WatchJob job, EnqueueSink sink, EnqueueCallback callback,
                                                     WatchTimings timings) {
  std::shared_ptr<WatcherHandle> handle(new WatcherHandle());
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return Error("spawn watcher thread").caused_by(os_error_text(errno));
  handle->shared_ = std::make_shared<WatcherHandle::Shared>(stop_fd);
  // The thread owns what it works with: once let go it may outlive the
  // handle, the slot and the command that stopped it.
  auto body = [loop = Loop{std::move(job), std::move(sink), std::move(callback), timings, handle->shared_,
                           std::nullopt}]() mutable {
    try {
      loop.run();
    } catch (const std::exception& e) {
      if (!loop.cut()) {
        LOG_ERROR(kLogTarget, "watch: watcher ended: {}", e.what());
        loop.ended_on_its_own(e.what());
      }
    }
    loop.shared->thread_ended = true;
  };
  try {
    handle->thread_.emplace(start_named_thread("uploader-watch", std::move(body)));
  } catch (const std::system_error& e) {
    return Error("spawn watcher thread").caused_by(os_error_text(e.code().value()));
  }
  return handle;
}

Result<std::shared_ptr<WatcherHandle>> spawn_watcher(WatchJob job, std::shared_ptr<UploadQueue> queue,
                                                     EnqueueCallback callback, WatchTimings timings) {
  std::string function_id = job.function_id;
  std::string wedding_id = job.wedding_id;
  EnqueueSink sink = [queue = std::move(queue), function_id = std::move(function_id),
                      wedding_id = std::move(wedding_id)](const std::vector<ScannedFile>& files) {
    return queue->enqueue(files, function_id, wedding_id);
  };
  return spawn_watcher(std::move(job), std::move(sink), std::move(callback), timings);
}

}  // namespace uc
