#include "src/upload/session_snapshot.hpp"

#include "core/engine/queue.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"

namespace app {

uc::Result<SessionSnapshot> session_snapshot(AppState& state) {
  Settings settings = settings_snapshot(state);
  const uc::QueueCounts counts = TRY(uc::queue_counts(*state.queue));
  const bool running = engine_running(state);

  SessionSnapshot s;
  s.api_base = std::move(settings.api_base);
  s.logged_in = settings.token && !settings.token->empty();
  s.user_name = std::move(settings.user_name);
  s.company_name = std::move(settings.company_name);
  s.role = std::move(settings.role);
  s.job = std::move(settings.job);
  s.pending = counts.queued + counts.reserved + counts.uploading + counts.uploaded + counts.failed;
  s.engine_running = running;
  if (settings.camera) s.camera = std::move(settings.camera->session);
  s.camera_error = state.camera_error.get();
  return s;
}

uc::Json snapshot_to_json(const SessionSnapshot& s) {
  uc::Json j = uc::Json::object();
  j["api_base"] = s.api_base;
  j["logged_in"] = s.logged_in;
  j["user_name"] = uc::json_or_null(s.user_name);
  j["company_name"] = uc::json_or_null(s.company_name);
  j["role"] = uc::json_or_null(s.role);
  j["job"] = s.job ? job_to_json(*s.job) : uc::Json(nullptr);
  j["pending"] = s.pending;
  j["engine_running"] = s.engine_running;
  j["camera"] = s.camera ? uc::record_to_json(*s.camera) : uc::Json(nullptr);
  j["camera_error"] = uc::json_or_null(s.camera_error);
  return j;
}

uc::Result<uc::Json> session_snapshot_json(AppState& state) {
  SessionSnapshot s = TRY(session_snapshot(state));
  return snapshot_to_json(s);
}

}  // namespace app
