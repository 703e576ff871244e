// The upload engine: a background thread "uploader-engine" that empties the
// queue into the web service in passes. A pass confirms files whose bytes
// are stored, then keeps up to 3 workers PUTting the queued files of one
// function after another: the engine thread reserves slots 50 files at a
// time and reserves the next batch while the last files of the current one
// are still being sent, so the workers never wait for a reservation; it
// confirms stored files in calls of at most 200 while the uploads go on.
// Every step is written to the queue at once; the engine itself keeps only
// what the statistics need.
//
// Lock order: the owner's engine slot lock, then at most one of the
// engine's own locks (wake, work, inflight, speed, error) or the queue lock,
// never two of those together (the drives' registry, common/drives.hpp, and
// the lock of a look at a batch's files are leaves below all of them, taken
// alone or innermost); the one exception is the hold lock, which
// the engine thread keeps across its reads of the queued rows, so it is
// taken outside the queue lock and inside none of the engine's own locks
// nor the owner's slot lock (the owner holds it under its engine step
// alone); and the cut lock, held across each write of the queue, so taken
// outside the queue lock and the error lock, never inside another. The
// engine thread and its workers take no lock of their owner's, so the
// owner can stop them while it holds its own: it takes the engine out of
// its slot under the slot lock and cuts it off after letting go, waiting
// for no read of a photo and no thread of the engine, only for the queue:
// a write of the engine under way, then the queue lock, to hand back the
// rows the engine held.
//
// A drive that stops answering (a card reader, a network share) holds no
// other drive's photos up (common/drives.hpp): the engine thread looks at a
// batch's files on helper threads, one per drive, and goes on without the
// files of a drive that has not answered within `stall_after`; a worker
// blocked that long in a read is left behind by its pass and another takes
// its place and its transfer place (once its read comes back it waits for
// a free place before it sends, so 3 transfers at most run at once); and no
// file of a drive that is held back is reserved or read, so its photos stay
// queued until it answers, when they go on by themselves
// (core/src/engine/engine_drives.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/api/upload_api.hpp"
#include "common/drives.hpp"
#include "common/error.hpp"
#include "core/engine/queue.hpp"

namespace uc {

using EngineClock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

enum class NapKind { Idle, Retry, FailedPass, Pause, Held };

struct EngineConfig {
  Nanos retry_base = std::chrono::seconds(1);
  Nanos idle_wait = std::chrono::milliseconds(750);
  Nanos failed_pass_wait = std::chrono::seconds(2);
  Nanos pause_step = std::chrono::milliseconds(250);
  size_t reserve_batch = 50;
  size_t complete_batch = 200;
  size_t workers = 3;
  // The next batch is reserved once no more than this many reserved files
  // wait for a worker (at least `workers`, at most `reserve_batch`): enough
  // to hide one reservation behind the uploads, few enough that slots are
  // not handed out long before they are used.
  size_t reserve_ahead = 25;
  // Stored files are confirmed during a pass once this many uploads have
  // ended since the last confirmation, and whenever the uploads run dry.
  size_t confirm_every = 50;
  uint32_t max_attempts = 3;
  // The engine starts paused: its thread waits, looking at nothing, until
  // `resume` (or a stop).
  bool start_paused = false;
  // A call to a photo's drive (a stat, an open, a read) that has not come
  // back after this long marks the drive as not answering: its photos wait,
  // queued, a worker blocked in it is left behind and replaced, and the
  // other drives' photos go on.
  Nanos stall_after = drives::kNotAnsweringAfter;
  // Sees every nap before it starts (tests record the delays).
  std::function<void(NapKind, Nanos)> on_nap;
  // Starts a thread; a failure is the system's error. Tests replace it to
  // see how a thread that cannot start is handled.
  std::function<Result<std::thread>(std::function<void()>)> start_thread;
};

// Whether a failed service call is worth another attempt: a network
// failure, 429, or a 5xx answer.
bool is_retryable(const Error& e);
// The nap after failed attempt n (from 1): base × 2^(n−1).
Nanos retry_delay(Nanos base, uint32_t attempt);
// The file's final path component, lossily as text; the whole path when it
// has none (a root, or a path ending in "..").
std::string display_name(std::string_view path);
// Which slot each item takes: the slot at the item's own position when its
// filename matches, else the first unused slot of that filename, else none.
// A slot is given to one item at most.
std::vector<std::optional<size_t>> match_slots(const std::vector<std::string>& names,
                                               const std::vector<UploadSlot>& slots);

struct InflightUpload {
  std::string name;
  std::shared_ptr<std::atomic<uint64_t>> sent;
  // Its worker was left behind, blocked in a read of a drive that does not
  // answer: not the file on its way.
  bool left = false;
};

struct SpeedSample {
  EngineClock::time_point at;
  uint64_t bytes = 0;
};

class UploadEngine : public std::enable_shared_from_this<UploadEngine> {
 public:
  // The failure of a write refused after the cut-off (never shown: a cut
  // engine reports nothing).
  static constexpr const char* kCutOffText = "the upload engine was stopped";

  UploadEngine(std::shared_ptr<UploadQueue> queue, std::shared_ptr<UploadApi> api, EngineConfig config = {});
  UploadEngine(const UploadEngine&) = delete;
  UploadEngine& operator=(const UploadEngine&) = delete;

  // Ends every current nap and pause wait at once; a wake that comes while
  // a nap is being decided on is not lost.
  void wake();
  void pause() { paused_.store(true); wake(); }
  void resume() { paused_.store(false); wake(); }
  // Sets the stop flag for good, ends the service calls and transfers in
  // flight and wakes the thread (does not wait). An ended PUT puts its row
  // back to "queued"; an ended reservation or confirmation leaves its rows
  // as they were, as a crash would, for the next engine to pick up.
  void request_stop();
  // A stop that waits for no file read: it requests the stop, then cuts the
  // engine off from the queue and the service. Once this returns the engine
  // writes no row and starts no request; a transfer whose file read comes
  // back afterwards is aborted unsent. It waits for a write of the queue
  // under way, never for a read of a photo or for the engine's threads,
  // which end on their own. The rows it held are left as a killed engine
  // leaves them, for `UploadQueue::hand_back_in_flight`.
  void cut_off();
  bool cut() const;

  // Keeps the engine from taking queued rows until `release_new_work`,
  // apart from the user's pause, which it leaves as it is: no pass looks
  // for queued rows and no reservation starts, while the transfers and
  // confirmations under way go on. A read of the queued rows in progress is
  // waited for, so once this returns the engine has seen none of the rows
  // queued after it. Its owner (an upload start queueing a new job's files)
  // either stops the engine or releases it, and the engine then goes on as
  // it was.
  void hold_new_work();
  void release_new_work();

  bool paused() const { return paused_.load(); }
  bool busy() const { return busy_.load(); }
  bool stopped() const { return stopped_.load(); }

  std::optional<std::string> last_error() const;
  void set_last_error(std::optional<std::string> e);

  // Bytes read by the uploads in flight and the smallest display name among
  // them (byte order), under the inflight lock.
  struct InflightView {
    uint64_t bytes = 0;
    std::optional<std::string> current_file;
  };
  InflightView inflight() const;
  // Adds a sample at `now` and answers the speed over the last 8 s.
  double sample_speed(uint64_t bytes_done, EngineClock::time_point now);
  // The drives that do not answer (a read there outstanding for
  // `stall_after`) and have photos waiting in the queue.
  Result<std::vector<std::string>> drives_not_answering();

  const std::shared_ptr<UploadQueue>& queue() const { return queue_; }
  const EngineConfig& config() const { return cfg_; }

  // The body of the engine thread; returns once stopped.
  void run();

 private:
  uint64_t wake_ticket();
  // Waits at most `d`, less when woken after `ticket` was taken or stopped.
  void nap(NapKind kind, Nanos d, uint64_t ticket);
  bool wait_while_paused();
  Status pass(uint64_t ticket);
  Status repair_if_needed();
  bool ended_by_stop(const Error& e) const;
  // Confirms stored files in calls of at most `complete_batch` photos, until
  // none is left "uploaded" or `max_calls` calls were made.
  Status complete_uploaded(size_t max_calls = SIZE_MAX);

  // One reserved file waiting for a worker.
  struct Work {
    QueuedFile row;
    UploadSlot slot;
    std::string drive;  // the mount its path lies on
  };
  // One upload worker, as the engine thread and the worker itself see it
  // (under the work lock).
  struct WorkerState {
    std::vector<int64_t> rows;  // the files it has taken and not yet ended
    std::string drive;          // the drive of the file it took last
    bool left = false;          // left behind by its pass: takes no more files
    bool ended = false;         // its loop has returned
    bool has_place = false;     // holds one of the transfer places
    std::thread::id thread;     // set once left behind
  };
  struct WorkerThread {
    std::thread thread;
    std::shared_ptr<WorkerState> state;
  };
  enum class FeedStep { Reserve, Confirm, Done };
  // The engine thread's part of a pass: reserves batch after batch while
  // the workers upload, confirms stored files, and answers once nothing is
  // queued and every upload has ended (or the engine stopped).
  Status feed(std::optional<std::string> function_id, std::vector<WorkerThread>& workers);
  // Reserves slots for `batch`, the next queued rows of `function_id`, and
  // hands the reserved files to the workers; answers how many it handed out.
  Result<size_t> reserve_batch(const std::string& function_id, std::vector<QueuedFile> batch);
  // What a look at a queued file found: a regular file, something else or
  // nothing, or no answer yet (its drive has not answered in time).
  enum class FileLook : uint8_t { NotYet, Regular, Missing };
  struct Look {
    FileLook found = FileLook::NotYet;
    std::string drive;
  };
  // Looks at each file of `batch` on helper threads, one per drive, so that
  // neither the engine thread nor another drive's files wait for a drive
  // that does not answer. A drive held back already is not looked at; one
  // whose look has not come back within `stall_after` is left to its
  // helper, which looks at nothing more once it comes back.
  std::vector<Look> look_at_files(const std::vector<QueuedFile>& batch);
  // The drives whose rows a look at the queue leaves out now.
  std::vector<DriveFilter> held_back_drives() const;
  // How often the engine thread looks for workers blocked in a drive.
  Nanos stall_tick() const;
  void start_workers(std::vector<WorkerThread>& workers, size_t wanted);
  // Leaves behind each worker blocked for `stall_after` in a call to a
  // photo's drive (once stopped, each blocked at all): the pass waits for
  // it no more, its transfer place goes to another, the file it holds
  // stays its own (it finishes it, or hands it back, as the engine then
  // says, when its call comes back), and it takes no other. A worker left
  // behind earlier that took a place again and is blocked as long once
  // more gives it up likewise. Answers how many were left.
  size_t leave_stalled_workers(std::vector<WorkerThread>& workers);
  // Run on a worker's thread as each of its calls to a drive comes back:
  // one left behind meanwhile waits for a transfer place before it goes on
  // (and may send), unless the engine has been stopped.
  void back_from_drive(WorkerState* me);
  // Takes one of the `workers` transfer places for `me` (null: the engine
  // thread), waiting while every place is taken; a worker left behind goes
  // before the others. Nothing when `me` holds one already; once stopped,
  // no wait (every transfer of the engine ends at once).
  void take_place(WorkerState* me);
  // Gives back the place `me` holds, if it still holds one (none once left
  // behind, when the engine gave it to another).
  void give_place(WorkerState* me);
  // Waits until every worker of the pass has ended or been left behind,
  // joins those that ended, and puts back to "queued" any file that no
  // worker took.
  void finish_workers(std::vector<WorkerThread>& workers);
  // The next file to upload; waits for one unless `wait` is false. None
  // once the pass hands out no more files.
  std::optional<Work> take_work(bool wait, WorkerState* me);
  // The file `row` taken by `me` (null: the engine thread) has ended.
  void end_work(WorkerState* me, int64_t row);
  bool is_left(const WorkerState* me);
  // The outcome of a reservation as the last error (none: it succeeded).
  void set_reservation_error(std::optional<std::string> e);
  // A PUT or confirmation succeeded: clears the last error unless a refused
  // reservation of this pass holds it.
  void clear_last_error_after_success();
  // A failure of the queue as the last error; the next write that succeeds
  // clears it (the disk that was full has room again).
  void set_store_error(std::string e);
  // A failed write as the log and the last error show it; nothing for a
  // write the cut-off refused.
  void report_store_failure(const Error& e);
  // Runs one write of the queue, unless the engine was cut off: from the
  // cut on it writes nothing (a write under way when the cut came is waited
  // for, never one that has yet to begin). A write that succeeds clears a
  // failure of the queue shown as the last error.
  template <class F>
  auto write(F&& f) -> decltype(f()) {
    std::lock_guard cut(cut_mu_);
    if (cut_) return Error(kCutOffText);
    auto r = f();
    if (r.ok()) store_error_cleared();
    return r;
  }
  void store_error_cleared();
  // Uploads on the calling thread what waits, without waiting for more.
  void upload_here();
  // Takes files until the pass hands out no more (or, without `wait`, none
  // waits, or `me` has been left behind) and uploads each.
  void upload_files(bool wait, WorkerState* me);
  // Writes "uploaded" for a file whose PUT succeeded, with the first
  // "uploading" of `next` in the same commit when given; ends the file's
  // work. Answers whether `next`'s "uploading" was written.
  bool record_stored(const QueuedFile& row, const QueuedFile* next, WorkerState* me);
  // Uploads one reserved file, or puts it back to "queued" when stopped.
  // `started`: its first "uploading" is written already. Answers true when
  // the PUT succeeded and "uploaded" is left to record_stored. Each attempt
  // holds a transfer place of `me` (null: the engine thread).
  bool upload_reserved(const Work& w, bool started, WorkerState* me);
  Result<bool> upload_one(const QueuedFile& row, const UploadSlot& slot, bool started, WorkerState* me);
  // Calls `call` under the attempt rule of reservations and confirmations.
  template <class T>
  Result<T> with_retries(const std::function<Result<T>()>& call);

  std::shared_ptr<UploadQueue> queue_;
  std::shared_ptr<UploadApi> api_;
  EngineConfig cfg_;

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  uint64_t wake_gen_ = 0;

  // The reserved files of the current pass that no worker has taken yet,
  // how many a worker holds, how many ended since the last confirmation,
  // and whether the pass hands out more. Workers wait on `work_cv_` for
  // files; the engine thread waits on `feed_cv_` for room to reserve, for
  // stored files to confirm, or for the end.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::condition_variable feed_cv_;
  std::deque<Work> work_;
  size_t work_active_ = 0;
  // The files held by workers left behind by their pass: theirs until they
  // end them, so no repair puts them back to "queued" meanwhile.
  std::set<int64_t> left_rows_;
  // The transfers at once are `places_` at most: each PUT attempt holds a
  // place, and a worker blocked in a drive gives its place to the worker
  // that replaces it. `sending_` places are taken; `left_waiting_` workers
  // left behind wait for one (they go first); waiters wait on `place_cv_`.
  std::condition_variable place_cv_;
  size_t places_ = 1;  // set once from the configuration
  size_t sending_ = 0;
  size_t left_waiting_ = 0;
  // The workers left behind that have not ended, for a look at whether one
  // holding a place is blocked again.
  std::vector<std::shared_ptr<WorkerState>> left_workers_;
  size_t work_ended_ = 0;
  bool work_closed_ = true;
  size_t low_water_ = 0;      // set once from the configuration
  size_t confirm_every_ = 1;  // likewise

  mutable std::mutex inflight_mu_;
  std::map<int64_t, InflightUpload> inflight_;

  std::mutex speed_mu_;
  std::vector<SpeedSample> speed_;

  mutable std::mutex error_mu_;
  std::optional<std::string> error_;
  // A reservation of this pass was refused for good: uploads and
  // confirmations of files reserved before it do not clear its error (in
  // one batch after another they could only have come before it); the next
  // reservation's outcome replaces it.
  bool held_ = false;
  // The last error is a failure of the queue.
  bool store_error_ = false;

  // Taken across every write of the queue and by the cut-off, which sets
  // `cut_` (guarded by it): no write begins after the cut.
  mutable std::mutex cut_mu_;
  bool cut_ = false;

  std::atomic<bool> paused_{false};
  // Held across every read of the queued rows and every change of
  // `new_work_held_`, so a hold never comes in the middle of one.
  std::mutex hold_mu_;
  std::atomic<bool> new_work_held_{false};
  std::atomic<bool> stopped_{false};
  // Set with stopped_: ends the service calls of this engine in flight.
  std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> busy_{false};
};

// The speed over the last 8 s from a list of samples after adding one at
// `now` (samples are dropped when the byte count fell).
double update_speed(std::vector<SpeedSample>& samples, uint64_t bytes_done, EngineClock::time_point now);

// A running engine and its thread. Destroying the handle stops the engine
// and waits for the thread, which waits for no read of a photo: a worker
// blocked in one is left behind, to end on its own. (A read the thread
// makes itself, uploading without workers, is waited for.) The engine slot
// stops an engine by `cut_off` instead, which waits for no thread at all.
class EngineHandle {
 public:
  EngineHandle(std::shared_ptr<UploadEngine> engine, std::thread thread)
      : engine_(std::move(engine)), thread_(std::move(thread)) {}
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;
  ~EngineHandle() { stop(); }

  UploadEngine& engine() const { return *engine_; }
  const std::shared_ptr<UploadEngine>& engine_ptr() const { return engine_; }
  // Sets the stop flag, wakes the engine and waits for its thread (not for
  // a worker blocked in a read of a photo, which ends on its own and, not
  // cut off, puts its file back to "queued" when its read comes back). A
  // handle that was cut off has no thread left to wait for.
  void stop();
  // Cuts the engine off (UploadEngine::cut_off) and lets its thread go
  // without waiting for it: a worker blocked in a file read (a share or a
  // card reader that stops answering) holds up no one. Then hands the rows
  // it held back to "queued"; a failure to write that is left to the next
  // engine's repair, and answered.
  Status cut_off();

 private:
  std::shared_ptr<UploadEngine> engine_;
  std::mutex join_mu_;
  std::thread thread_;
};

// Creates an engine and starts its thread "uploader-engine". A thread that
// cannot be started is an error: no handle exists without a thread.
Result<std::shared_ptr<EngineHandle>> spawn_engine(std::shared_ptr<UploadQueue> queue,
                                                   std::shared_ptr<UploadApi> api, EngineConfig config = {});

// Starting an engine for the application (client from the settings, the
// old engine taken out of the slot and then cut off, never waited for, in
// one step of the slot) is the application's engine slot.

}  // namespace uc
