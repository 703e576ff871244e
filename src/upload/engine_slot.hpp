// The engine slot: the one upload engine of the application, started and
// replaced in steps (EngineStep, which holds `engine_swap`), woken and read
// under the engine lock of AppState.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/api/upload_api.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/stats.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/camera_link.hpp"

namespace app {

// The next engine, spawned but held: its thread waits, looking at nothing,
// until a step starts it in the slot. A start spawns it before its rows are
// committed, so that nothing after the commit can fail. Dropped unstarted,
// it stops, its thread never having touched the queue.
class HeldEngine {
 public:
  HeldEngine(HeldEngine&&) = default;
  HeldEngine& operator=(HeldEngine&&) = default;

 private:
  friend class EngineStep;
  explicit HeldEngine(std::shared_ptr<uc::EngineHandle> handle, std::shared_ptr<CameraRefusals> camera = nullptr)
      : handle_(std::move(handle)), camera_(std::move(camera)) {}
  std::shared_ptr<uc::EngineHandle> handle_;  // stopped when the last owner drops it
  // In camera mode: armed once the engine is started (src/upload/camera_link.hpp).
  std::shared_ptr<CameraRefusals> camera_;
};

// One transition of the engine slot, a change of the job's workers made
// under job_change and recorded as the change its maker names. While a
// step is held no other step
// runs: a command that looks at the slot and acts on what it saw does both
// in one step, and the others wait for it. `start` holds the last engine
// from new work, queues the new files, then stops it and starts the next
// engine in one step, so a `resume` or `retry_failed` that finds no engine
// cannot start one in between that the start's own restart would then cut
// off mid-transfer.
// The step holds `engine_swap` (the engine step level) for as long as it
// lives: taken after job_change and before the engine, queue and settings
// locks, never while one of them is held. Its methods take the engine
// slot's lock and the settings' (for a snapshot), each briefly.
class SCOPED_CAPABILITY EngineStep : uc::ScopeBound {
 public:
  // `why`: what its stop or start of an engine is recorded as. (The held
  // job_change is the argument; a requirement on a scoped lock's
  // constructor would read to the analysis as the step adopting it.)
  EngineStep(JobChangeLock& held, JobEvent why) ACQUIRE(uc::lock_level<uc::EngineStepLevel>) TAKES_ENGINE_STEP
      : held_(held), state_(held.state()), why_(why) {
    state_.engine_swap.take();
  }
  // Lets an engine kept from new work by `hold_current` go on as it was.
  ~EngineStep() RELEASE();
  EngineStep(const EngineStep&) = delete;
  EngineStep& operator=(const EngineStep&) = delete;

  // Whether the slot holds an engine (also one whose thread ended).
  bool running() const TAKES_ENGINE_SLOT;
  // Keeps the engine in the slot from taking queued rows for the rest of
  // the step (UploadEngine::hold_new_work): rows queued from now on are not
  // its own. Its pause and its transfers stay as they are. The step either
  // stops it (`stop`, `start_held`) or, ending without that, lets it go on
  // exactly as it was.
  void hold_current() TAKES_ENGINE_SLOT;
  // Empties the slot and cuts off the engine that was in it (its transfers
  // aborted, its rows handed back), outside the engine lock, waiting for
  // no file read and no thread. Answers whether there was one.
  bool stop() HOLDS_JOB_CHANGE TAKES_ENGINE_SLOT;
  // Builds the client from a settings snapshot (the paired camera's token
  // and function, else the signed-in token: "not signed in" without one)
  // and spawns the next engine held; the engine in the slot goes on.
  uc::Result<HeldEngine> hold_next() TAKES_ENGINE_SLOT;
  // The same with a client given by the caller (tests, benchmarks).
  uc::Result<HeldEngine> hold_next_with(std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config = {})
      TAKES_ENGINE_SLOT;
  // Stops the engine in the slot, then lets the held one work in its place.
  void start_held(HeldEngine next) HOLDS_JOB_CHANGE TAKES_ENGINE_SLOT;
  // Both: a client that cannot be built or an engine that cannot be
  // spawned leaves the old engine running.
  uc::Status start() HOLDS_JOB_CHANGE TAKES_ENGINE_SLOT;
  uc::Status start_with(std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config = {}) HOLDS_JOB_CHANGE
      TAKES_ENGINE_SLOT;

 private:
  JobChangeLock& held_;
  AppState& state_;
  const JobEvent why_;
  std::shared_ptr<uc::EngineHandle> kept_from_new_work_;  // by hold_current, until stopped or released
};

// Each of these is one step of its own, recorded as `why`.
uc::Status start_engine(JobChangeLock& held, JobEvent why) HOLDS_JOB_CHANGE
    TAKES_ENGINE_STEP;
uc::Status start_engine_with(JobChangeLock& held, JobEvent why, std::shared_ptr<uc::UploadApi> api,
                             uc::EngineConfig config = {}) HOLDS_JOB_CHANGE
    TAKES_ENGINE_STEP;
// Answers whether an engine was stopped.
bool stop_engine(JobChangeLock& held, JobEvent why) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP;

// Wakes a running engine; answers whether there was one.
bool wake_engine(AppState& state) TAKES_ENGINE_SLOT;
// Whether the engine slot holds a handle (also one whose thread ended).
bool engine_running(AppState& state) TAKES_ENGINE_SLOT;
// Why the watcher queues nothing new, if it does not.
std::optional<std::string> watch_problem(AppState& state) TAKES_LEAF_LOCK;
// The watcher in its slot ended without being stopped.
bool watcher_ended(AppState& state) TAKES_LEAF_LOCK;
// The statistics, with the engine's figures when one exists; a watched
// folder's problem becomes `last_error` when the engine has none.
uc::Result<uc::UploadStats> upload_stats(AppState& state) TAKES_ENGINE_SLOT;

}  // namespace app
