// The watcher slot: the one folder watcher of the application, started
// into the slot and stopped together with the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/watch/watcher.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/settings.hpp"
#include "src/state/app_state.hpp"

namespace app {

// The command that starts a watcher decides what its callback does when a
// cycle queued new rows:
//   Start          emits "files-enqueued" with the count, then wakes the engine;
//   ResumePending  only emits (an idle engine looks again within 0.75 s);
//   CameraStart    only wakes the engine.
enum class WatchStarter { Start, ResumePending, CameraStart };

uc::EnqueueCallback enqueue_callback(App& app, WatchStarter starter);

// Sends "files-enqueued" with the count to every page.
void emit_files_enqueued(App& app, std::uint64_t count);

// A watcher on a job's folder that queues nothing until it is started in
// the slot: the files it finds settled wait for that. A start spawns it
// before its rows are committed, so that nothing after the commit can fail.
// Dropped unstarted, it stops without having queued a file.
class HeldWatcher {
 public:
  HeldWatcher(HeldWatcher&&) = default;
  HeldWatcher& operator=(HeldWatcher&&) = delete;
  // Cuts it off (waiting for nothing but a hand-over under way, as a
  // cut-off does); never called under the queue lock or a later one.
  ~HeldWatcher();

  // How many settled lists have come to wait for the start so far (a test
  // waits on it rather than on the clock).
  std::uint64_t lists_waiting() const { return waiting_->load(); }

 private:
  friend uc::Result<HeldWatcher> hold_watcher(AppState&, const JobInfo&, uc::EnqueueCallback, uc::WatchTimings);
  friend void start_held_watcher(JobChangeLock&, JobEvent, HeldWatcher);
  HeldWatcher() = default;

  std::shared_ptr<uc::WatcherHandle> handle_;
  std::shared_ptr<std::promise<bool>> release_;  // true: queue; false: never
  std::shared_ptr<std::atomic<std::uint64_t>> waiting_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Spawns a watcher on the job's folder, held. RAW files are watched for
// only when the job asks for them and no camera is paired. Fails with
// "spawn watcher thread". `timings` other than the defaults are for tests.
uc::Result<HeldWatcher> hold_watcher(AppState& state, const JobInfo& job, uc::EnqueueCallback callback,
                                     uc::WatchTimings timings = {}) TAKES_SETTINGS_LOCK;
// Each of these changes the job's workers: made under job_change, recorded
// as `why` once it has happened.
//
// Puts the held watcher in the slot, cuts off the one it replaces, and only
// then lets the new one queue: two watchers never queue at once. A cut-off
// waits for a hand-over to the queue under way, so it takes the queue's
// place in the order; it never waits for the old watcher's listing.
void start_held_watcher(JobChangeLock& held, JobEvent why, HeldWatcher next) HOLDS_JOB_CHANGE TAKES_QUEUE_LOCK;
// Both: a failure leaves the previous watcher running, and records nothing.
uc::Status start_watcher(JobChangeLock& held, JobEvent why, const JobInfo& job, uc::EnqueueCallback callback,
                         uc::WatchTimings timings = {}) HOLDS_JOB_CHANGE TAKES_QUEUE_LOCK;

// Takes the watcher out of its slot and cuts it off: once this returns it
// queues nothing, and its thread ends on its own once its folder answers,
// nobody waiting for it. Answers whether there was one (and only then is
// it a change).
bool stop_watcher(JobChangeLock& held, JobEvent why) HOLDS_JOB_CHANGE TAKES_QUEUE_LOCK;

// Cuts off the watcher, then the engine (in a step of the engine slot; its
// transfers are aborted first), each taken out of its slot under its own
// lock, never both at once, and neither waited for. Calling it with nothing
// running is harmless and records nothing. Answers whether either ran.
bool stop_workers(JobChangeLock& held, JobEvent why) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP;

}  // namespace app
