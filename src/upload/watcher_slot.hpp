// The watcher slot: the one folder watcher of the application, started
// into the slot and stopped together with the engine.
#pragma once

#include <cstdint>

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

// Starts a new watcher on the job's folder, then, under the watcher lock,
// stops the previous one, waits for its thread and stores the new handle.
// RAW files are watched for only when the job asks for them and no camera
// is paired. Fails with "spawn watcher thread" (the previous watcher then
// keeps running). `timings` other than the defaults are for tests.
uc::Status start_watcher(AppState& state, const JobInfo& job, uc::EnqueueCallback callback,
                         uc::WatchTimings timings = {});

// Stops the watcher and waits for its thread, then stops the engine and
// waits for its thread; each under its own lock, never both at once. It has
// no failure of its own; calling it with nothing running is harmless.
uc::Status stop_workers(AppState& state);

}  // namespace app
