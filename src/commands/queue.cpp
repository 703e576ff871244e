#include "src/commands/queue.hpp"

#include "core/api/client.hpp"
#include "common/text.hpp"

namespace app {
namespace {

// The client the engine works with: in camera mode the camera's own token,
// limited to the camera session's function; otherwise the signed-in user's.
uc::Result<std::shared_ptr<uc::UploadApi>> engine_client(AppState& state) {
  Settings s = settings_snapshot(state);
  if (s.camera) {
    auto client = TRY(uc::ApiClient::create(s.api_base, s.camera->upload_token));
    client->set_camera_function_id(s.camera->session.function_id);
    return std::shared_ptr<uc::UploadApi>(std::move(client));
  }
  auto client = TRY(signed_in_client(state));
  return std::shared_ptr<uc::UploadApi>(std::move(client));
}

uc::Result<std::shared_ptr<AppState>> app_state(Ctx& ctx) {
  if (!ctx.app.state) return uc::Error("application state is not ready");
  return ctx.app.state;
}

}  // namespace

uc::Status start_engine_with(AppState& state, std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config) {
  auto slot = state.engine.lock();
  if (*slot) {
    std::shared_ptr<uc::EngineHandle> old = std::move(*slot);
    *slot = nullptr;
    old->stop();
  }
  auto handle = uc::spawn_engine(state.queue, std::move(api), std::move(config));
  if (!handle.ok()) return std::move(handle).error();
  *slot = std::move(handle).value();
  return {};
}

uc::Status start_engine(AppState& state) {
  auto api = TRY(engine_client(state));
  return start_engine_with(state, std::move(api));
}

bool wake_engine(AppState& state) {
  auto slot = state.engine.lock();
  if (!*slot) return false;
  (*slot)->engine().wake();
  return true;
}

bool engine_running(AppState& state) {
  return state.engine.with([](const std::shared_ptr<uc::EngineHandle>& h) { return h != nullptr; });
}

uc::Result<uc::UploadStats> upload_stats(AppState& state) {
  {
    auto slot = state.engine.lock();
    // The engine lock stays held while its figures are read, so no stop or
    // replacement of the engine happens in between.
    if (*slot) return uc::engine_stats((*slot)->engine());
  }
  auto counts = TRY(state.queue->counts());
  return uc::stats_from_counts(counts);
}

uc::Json failed_file_json(const uc::QueuedFile& row) {
  uc::Json j = uc::Json::object();
  j["id"] = row.id;
  j["filename"] = uc::display_name(row.path);
  j["path"] = uc::lossy_utf8(row.path);
  j["size"] = row.size;
  j["attempts"] = row.attempts;
  j["error"] = row.error ? uc::Json(uc::lossy_utf8(*row.error)) : uc::Json(nullptr);
  return j;
}

void cmd_pause(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx));
  ctx.pool([state]() -> uc::Result<uc::Json> {
    auto slot = state->engine.lock();
    if (*slot) (*slot)->engine().pause();
    return uc::Json(nullptr);
  });
}

void cmd_resume(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx));
  ctx.pool([state]() -> uc::Result<uc::Json> {
    {
      auto slot = state->engine.lock();
      if (*slot) {
        (*slot)->engine().resume();
        return uc::Json(nullptr);
      }
    }
    TRY_VOID(start_engine(*state));
    return uc::Json(nullptr);
  });
}

void cmd_retry_failed(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx));
  ctx.pool([state]() -> uc::Result<uc::Json> {
    uint64_t changed = TRY(state->queue->reset_failed());
    {
      auto slot = state->engine.lock();
      if (*slot) {
        (*slot)->engine().wake();
        return uc::Json(changed);
      }
    }
    if (changed > 0) TRY_VOID(start_engine(*state));
    return uc::Json(changed);
  });
}

void cmd_failed_list(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx));
  ctx.pool([state]() -> uc::Result<uc::Json> {
    auto rows = TRY(state->queue->list_by_status(uc::UploadStatus::Failed, 10000));
    uc::Json out = uc::Json::array();
    for (const auto& row : rows) out.push_back(failed_file_json(row));
    return out;
  });
}

void cmd_stats(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx));
  ctx.pool([state]() -> uc::Result<uc::Json> {
    auto stats = TRY(upload_stats(*state));
    return uc::to_json(stats);
  });
}

}  // namespace app
