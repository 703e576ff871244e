// The engine slot: the one upload engine of the application, started,
// replaced, woken and read under the engine lock of AppState.
#pragma once

#include <memory>

#include "common/error.hpp"
#include "core/api/upload_api.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/stats.hpp"
#include "src/state/app_state.hpp"

namespace app {

// Builds the client from a settings snapshot (the paired camera's token and
// function, else the signed-in token: "not signed in" without one), then
// under the engine lock stops and joins the running engine and starts a new
// one. A client that cannot be built leaves the old engine running.
uc::Status start_engine(AppState& state);
// The same with a client given by the caller (tests, benchmarks).
uc::Status start_engine_with(AppState& state, std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config = {});

// Wakes a running engine; answers whether there was one.
bool wake_engine(AppState& state);
// Whether the engine slot holds a handle (also one whose thread ended).
bool engine_running(AppState& state);
// The statistics, with the engine's figures when one exists.
uc::Result<uc::UploadStats> upload_stats(AppState& state);

}  // namespace app
