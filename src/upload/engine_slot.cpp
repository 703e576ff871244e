#include "src/upload/engine_slot.hpp"

#include "core/api/client.hpp"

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

}  // namespace app
