/*
 * Builds the page's session snapshot from a copy of the settings, the queue's counts, whether the
 * engine runs and the last camera error, then writes it as JSON through one field list; reading
 * the queue is the only step that can fail.
 */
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
  // A token stored as an empty string counts as signed out.
  s.logged_in = settings.token && !settings.token->empty();
  s.user_name = std::move(settings.user_name);
  s.company_name = std::move(settings.company_name);
  s.role = std::move(settings.role);
  s.job = std::move(settings.job);
  // Every row still in the queue counts, uploaded ones too: 3 queued, 1 failed and 2 uploaded give
  // 6.
  s.pending = counts.queued + counts.reserved + counts.uploading + counts.uploaded + counts.failed;
  s.engine_running = running;
  // Only the session of a paired camera is copied, so its credential stays out.
  if (settings.camera) s.camera = std::move(settings.camera->session);
  s.camera_error = state.camera_error.get();
  return s;
}

// The order of these calls is the order of the JSON keys.
template <class V, uc::RecordOf<SessionSnapshot> R>
void fields(V& v, R& r) {
  v.text("api_base", r.api_base);
  v.flag("logged_in", r.logged_in);
  v.opt_text("user_name", r.user_name);
  v.opt_text("company_name", r.company_name);
  v.opt_text("role", r.role);
  v.opt_record("job", r.job);
  v.u64("pending", r.pending);
  v.flag("engine_running", r.engine_running);
  v.opt_record("camera", r.camera);
  v.opt_text("camera_error", r.camera_error);
}

// A folder that is not valid UTF-8 is shown with U+FFFD in it.
uc::Json snapshot_to_json(const SessionSnapshot& s) { return uc::write_record(s); }

uc::Result<uc::Json> session_snapshot_json(AppState& state) {
  SessionSnapshot s = TRY(session_snapshot(state));
  return snapshot_to_json(s);
}

}  // namespace app
