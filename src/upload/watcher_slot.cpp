#include "src/upload/watcher_slot.hpp"

#include <memory>
#include <utility>

#include "core/engine/engine.hpp"
#include "src/upload/engine_slot.hpp"

namespace app {

void emit_files_enqueued(App& app, std::uint64_t count) { app.shell.emit("files-enqueued", uc::Json(count)); }

uc::EnqueueCallback enqueue_callback(App& app, WatchStarter starter) {
  App* a = &app;  // the application lives as long as the process
  // Waking reaches the state through the application; without it nothing
  // happens. A failed emit or wake is of no consequence to the watcher.
  auto wake = [a] {
    if (a->state) wake_engine(*a->state);
  };
  switch (starter) {
    case WatchStarter::Start:
      return [a, wake](std::uint64_t n) {
        emit_files_enqueued(*a, n);
        wake();
      };
    case WatchStarter::ResumePending:
      return [a](std::uint64_t n) { emit_files_enqueued(*a, n); };
    case WatchStarter::CameraStart:
      return [wake](std::uint64_t) { wake(); };
  }
  return nullptr;
}

uc::Status start_watcher(AppState& state, const JobInfo& job, uc::EnqueueCallback callback,
                         uc::WatchTimings timings) {
  bool include_raw = false;
  if (job.include_raw) include_raw = !settings_snapshot(state).camera.has_value();

  uc::WatchJob watch{job.folder, job.function_id, job.wedding_id, include_raw};
  // The new thread starts before the old one is stopped: for the moment of
  // the join both may queue, and the queue inserts no file twice.
  std::shared_ptr<uc::WatcherHandle> fresh = TRY(uc::spawn_watcher(std::move(watch), state.queue,
                                                                   std::move(callback), timings));
  std::shared_ptr<uc::WatcherHandle> previous;
  {
    auto slot = state.watcher.lock();
    previous = std::move(*slot);
    *slot = std::move(fresh);
  }
  // Waited for outside the lock: the session and the statistics read the slot.
  if (previous) previous->stop();
  return {};
}

uc::Status stop_workers(AppState& state) {
  // The watcher goes first, and its lock is released before the engine lock
  // is taken: a watcher callback may be waiting for the engine lock.
  {
    std::shared_ptr<uc::WatcherHandle> watcher;
    {
      auto slot = state.watcher.lock();
      watcher = std::move(*slot);
      *slot = nullptr;
    }
    if (watcher) watcher->stop();
  }
  // The engine's transfers are aborted, so this answers within about a
  // second however slow the service is.
  stop_engine(state);
  return {};
}

}  // namespace app
