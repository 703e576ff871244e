// The upload job's workers started and stopped as a test or a benchmark
// does it: each under job_change of its own, recorded as a resume (a start
// of workers for the stored job) or, for a stop, as a cancel.
//
//   ASSERT_TRUE(support::start_engine_with(state, api, cfg).ok());
//   support::stop_workers(state);
#pragma once

#include <memory>

#include "common/error.hpp"
#include "core/api/upload_api.hpp"
#include "core/engine/engine.hpp"
#include "core/watch/watcher.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/watcher_slot.hpp"

namespace support {

inline uc::Status start_engine(app::AppState& state) {
  app::JobChangeLock held(state);
  return app::start_engine(held, app::JobEvent::Resume);
}

inline uc::Status start_engine_with(app::AppState& state, std::shared_ptr<uc::UploadApi> api,
                                    uc::EngineConfig config = {}) {
  app::JobChangeLock held(state);
  return app::start_engine_with(held, app::JobEvent::Resume, std::move(api), std::move(config));
}

inline uc::Status start_watcher(app::AppState& state, const app::JobInfo& job, uc::EnqueueCallback callback,
                                uc::WatchTimings timings = {}) {
  app::JobChangeLock held(state);
  return app::start_watcher(held, app::JobEvent::Resume, job, std::move(callback), timings);
}

inline void start_held_watcher(app::AppState& state, app::HeldWatcher next) {
  app::JobChangeLock held(state);
  app::start_held_watcher(held, app::JobEvent::Resume, std::move(next));
}

inline bool stop_workers(app::AppState& state) {
  app::JobChangeLock held(state);
  return app::stop_workers(held, app::JobEvent::Cancel);
}

}  // namespace support
