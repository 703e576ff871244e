#include "src/upload/watcher_slot.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "src/upload/engine_slot.hpp"

namespace app {

void emit_files_enqueued(App& app, std::uint64_t count) { app.shell.emit("files-enqueued", uc::Json(count)); }

uc::EnqueueCallback enqueue_callback(App& app, WatchStarter starter) {
  App* a = &app;  // the application lives as long as the process
  // Waking reaches the state through the application; without it nothing
  // happens. A failed emit or wake is of no consequence to the watcher.
  // (On the watcher's thread, which holds no lock of the order.)
  auto wake = [a]() TAKES_ENGINE_SLOT {
    if (a->state) wake_engine(*a->state);
  };
  switch (starter) {
    case WatchStarter::Start:
      return [a, wake](std::uint64_t n) TAKES_ENGINE_SLOT {
        emit_files_enqueued(*a, n);
        wake();
      };
    case WatchStarter::ResumePending:
      return [a](std::uint64_t n) { emit_files_enqueued(*a, n); };
    case WatchStarter::CameraStart:
      return [wake](std::uint64_t) TAKES_ENGINE_SLOT { wake(); };
  }
  return nullptr;
}

HeldWatcher::~HeldWatcher() {
  if (!handle_) return;
  // Its sink may be waiting for the release inside a hand-over, which the
  // cut-off waits for: answered first.
  release_->set_value(false);
  handle_->let_go();
}

uc::Result<HeldWatcher> hold_watcher(AppState& state, const JobInfo& job, uc::EnqueueCallback callback,
                                     uc::WatchTimings timings) {
  bool include_raw = false;
  if (job.include_raw) include_raw = !settings_snapshot(state).camera.has_value();

  HeldWatcher held;
  held.release_ = std::make_shared<std::promise<bool>>();
  uc::EnqueueSink sink = [queue = state.queue, function_id = job.function_id, wedding_id = job.wedding_id,
                          released = held.release_->get_future().share(), waiting = held.waiting_](
                             const std::vector<uc::ScannedFile>& files) TAKES_QUEUE_LOCK -> uc::Result<std::uint64_t> {
    if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) waiting->fetch_add(1);
    if (!released.get()) return std::uint64_t{0};
    return queue->enqueue(files, function_id, wedding_id);
  };
  uc::WatchJob watch{job.folder, job.function_id, job.wedding_id, include_raw};
  timings.stall_after = state.stall_after;
  held.handle_ = TRY(uc::spawn_watcher(std::move(watch), std::move(sink), std::move(callback), timings));
  return held;
}

void start_held_watcher(JobChangeLock& held, JobEvent why, HeldWatcher next) {
  AppState& state = held.state();
  held.record(why);
  std::shared_ptr<uc::WatcherHandle> previous;
  {
    Guard slot(state.watcher);
    previous = std::move(*slot);
    *slot = next.handle_;
  }
  // Outside the lock: the session and the statistics read the slot. The
  // queue refuses a file twice only while its row exists (a start deletes
  // the completed ones), so the new watcher queues nothing before the old
  // one is cut off.
  if (previous) previous->let_go();
  next.release_->set_value(true);
  next.handle_.reset();
}

uc::Status start_watcher(JobChangeLock& held, JobEvent why, const JobInfo& job, uc::EnqueueCallback callback,
                         uc::WatchTimings timings) {
  HeldWatcher next = TRY(hold_watcher(held.state(), job, std::move(callback), timings));
  start_held_watcher(held, why, std::move(next));
  return {};
}

bool stop_watcher(JobChangeLock& held, JobEvent why) {
  AppState& state = held.state();
  std::shared_ptr<uc::WatcherHandle> watcher;
  {
    Guard slot(state.watcher);
    watcher = std::move(*slot);
    *slot = nullptr;
  }
  if (!watcher) return false;
  held.record(why);
  watcher->let_go();
  return true;
}

bool stop_workers(JobChangeLock& held, JobEvent why) {
  // The watcher goes first, so that it queues nothing for an engine that is
  // gone. Neither is waited for: the watcher's listing and the engine's
  // file reads may never answer on a share that stopped.
  const bool watched = stop_watcher(held, why);
  const bool engine = stop_engine(held, why);
  return watched || engine;
}

}  // namespace app
