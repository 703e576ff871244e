// The folder watcher: keeps an upload job's folder and the upload queue in
// step while the job lasts. It runs on its own thread "uploader-watch",
// rescans the folder whenever inotify reports a change and at least every
// 5 s, and hands every supported photo to the queue once its size and
// modification time have stayed the same for 2 s.
//
// inotify only makes the watcher faster: the periodic rescans keep it correct
// where inotify sees nothing (network and FUSE mounts) or when the watches
// run out.
//
// A watcher cut off while its listing hangs (a share that stopped
// answering) is left to end on its own; the next watcher of a folder on
// that drive does not list it until that listing has come back, so the
// threads waiting for a dead drive do not pile up however often the job is
// started again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/drives.hpp"
#include "common/error.hpp"

namespace uc {

class UploadQueue;
struct ScannedFile;

// Told, on the watcher thread, how many rows one cycle inserted (always > 0).
// An empty function means nobody is told.
using EnqueueCallback = std::function<void(std::uint64_t)>;

// Where the watcher puts settled files: inserts them and answers the number
// of rows inserted. The application always uses the upload queue; tests may
// put a failing store here.
using EnqueueSink = std::function<Result<std::uint64_t>(const std::vector<ScannedFile>&)>;

struct WatchTimings {
  // How long size and last-write time must stay unchanged.
  std::chrono::milliseconds settle{2000};
  // The longest wait for the stop message, which paces the cycles.
  std::chrono::milliseconds poll{250};
  // Rescan at least this often, changes reported or not.
  std::chrono::milliseconds rescan{5000};
  // A read of the folder's drive outstanding this long makes it a drive
  // that does not answer (common/drives.hpp): the folder is not listed
  // while it stays so, nor while a listing left behind by a watcher cut
  // off earlier has not come back.
  std::chrono::milliseconds stall_after{drives::kNotAnsweringAfter};
};

struct WatchJob {
  std::string folder;  // the file system's bytes
  std::string function_id;
  std::string wedding_id;
  bool include_raw = false;
};

// The running watcher. Dropping it stops it.
class WatcherHandle {
 public:
  WatcherHandle(const WatcherHandle&) = delete;
  WatcherHandle& operator=(const WatcherHandle&) = delete;
  ~WatcherHandle();

  // Cuts the watcher off: once this returns it hands nothing more to its
  // sink or its callback, and its thread ends as soon as what it is doing
  // returns. It waits only for a hand-over under way (an insert into the
  // queue), never for a listing of the folder, which on a network mount
  // that stops answering may never return.
  void cut_off();
  // Cuts it off, then waits for the thread to end (once; later calls only
  // cut off).
  void stop();
  // Cuts it off and lets the thread end on its own, when its folder
  // answers: nothing ever waits for it.
  void let_go();

  // What keeps new photos from being queued, for the page: the reason the
  // rescans fail now, or why the watcher ended on its own; nothing while
  // all is well or after a stop.
  std::optional<std::string> problem() const;
  // The watcher's loop ended without being asked to.
  bool ended_on_its_own() const;

  // What the loop has done so far, for a caller that waits on the loop
  // rather than on the clock: the cycles it has begun (each first waits up
  // to `poll` for the stop message), the rescans it has done, the folders
  // inotify watched at the end of its last cycle, and whether its thread
  // has ended.
  struct Activity {
    std::uint64_t cycles = 0;
    std::uint64_t rescans = 0;
    std::size_t watched_folders = 0;
    bool ended = false;
  };
  Activity activity() const;

  // Shared with the watcher thread, which may outlive the handle.
  struct Shared;

 private:
  friend Result<std::shared_ptr<WatcherHandle>> spawn_watcher(WatchJob, EnqueueSink, EnqueueCallback,
                                                              WatchTimings);
  WatcherHandle() = default;

  std::shared_ptr<Shared> shared_;
  std::optional<std::thread> thread_;
};

// Starts the thread "uploader-watch" on the job's folder. Fails with
// "spawn watcher thread" when the thread cannot be started.
Result<std::shared_ptr<WatcherHandle>> spawn_watcher(WatchJob job, EnqueueSink sink, EnqueueCallback callback,
                                                     WatchTimings timings = {});

// The same, inserting into the shared upload queue with the job's function
// and wedding.
Result<std::shared_ptr<WatcherHandle>> spawn_watcher(WatchJob job, std::shared_ptr<UploadQueue> queue,
                                                     EnqueueCallback callback, WatchTimings timings = {});

}  // namespace uc
