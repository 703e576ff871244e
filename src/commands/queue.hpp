// The upload engine as the application uses it, and the queue control
// commands `pause`, `resume`, `retry_failed`, `failed_list` and `stats`.
#pragma once

#include <memory>

#include "core/api/upload_api.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/stats.hpp"
#include "src/dispatch/dispatch.hpp"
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

// One failed row as `failed_list` answers it.
uc::Json failed_file_json(const uc::QueuedFile& row);

void cmd_pause(Ctx& ctx);
void cmd_resume(Ctx& ctx);
void cmd_retry_failed(Ctx& ctx);
void cmd_failed_list(Ctx& ctx);
void cmd_stats(Ctx& ctx);

}  // namespace app
