// The engine slot: the one upload engine of the application, started,
// replaced, woken and read under the engine lock of AppState.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/api/upload_api.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/stats.hpp"
#include "src/state/app_state.hpp"

namespace app {

// Builds the client from a settings snapshot (the paired camera's token and
// function, else the signed-in token: "not signed in" without one), then
// takes the running engine out of its slot, stops it (its transfers are
// aborted) and waits for it outside the engine lock, and starts a new one.
// A client that cannot be built leaves the old engine running.
uc::Status start_engine(AppState& state);
// The same with a client given by the caller (tests, benchmarks).
uc::Status start_engine_with(AppState& state, std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config = {});

// Empties the slot and stops the engine that was in it, waiting for its
// thread outside the engine lock.
void stop_engine(AppState& state);

// Wakes a running engine; answers whether there was one.
bool wake_engine(AppState& state);
// Whether the engine slot holds a handle (also one whose thread ended).
bool engine_running(AppState& state);
// The statistics, with the engine's figures when one exists; a watched
// folder's problem becomes `last_error` when the engine has none.
// Why the watcher queues nothing new, if it does not.
std::optional<std::string> watch_problem(AppState& state);
// The watcher in its slot ended without being stopped.
bool watcher_ended(AppState& state);
uc::Result<uc::UploadStats> upload_stats(AppState& state);

}  // namespace app
