#include "src/upload/camera_link.hpp"

#include "common/fs.hpp"
#include "core/engine/stats.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {

uc::Result<std::shared_ptr<uc::ApiClient>> camera_client(const Timings& timings, const std::string& api_base,
                                                         std::optional<std::string> token) {
  if (!timings.heartbeat_limit) return uc::ApiClient::create(api_base, std::move(token));
  uc::HttpTestOptions options;
  options.limits.heartbeat = *timings.heartbeat_limit;
  return uc::ApiClient::create_for_tests(api_base, std::move(token), options);
}

uc::Status store_camera_credential(AppState& state, const uc::CameraPaired& paired) {
  Guard s(state.settings);
  s->camera = CameraCredential{paired.upload_token, paired.session};
  s->job.reset();
  return s->save(state.settings_path);
}

uc::Status camera_heartbeat(AppState& state, const Timings& timings) {
  Settings s = settings_snapshot(state);
  if (!s.camera) return {};

  auto client = TRY(camera_client(timings, s.api_base, s.camera->upload_token));
  const uc::UploadStats stats = TRY(upload_stats(state));

  std::string hb_state;
  bool folder_ready = false;
  if (!s.job) {
    hb_state = "paired";
  } else if (!uc::fs::is_folder(s.job->folder) || !uc::fs::check_listable(s.job->folder).ok()) {
    hb_state = "folder_missing";
  } else {
    folder_ready = true;
    // A watcher that ended on its own queues nothing: not "watching".
    hb_state = (stats.paused || !engine_running(state) || watcher_ended(state)) ? "paused" : "watching";
  }
  const uint64_t queued = stats.queued + stats.uploading + stats.uploaded;

  auto answer = client->heartbeat(hb_state, folder_ready, queued);
  client.reset();

  if (answer.ok()) {
    {
      Guard held(state.settings);
      // A session that is no longer ours (another pairing in between) is
      // dropped; the settings are saved either way.
      if (held->camera && held->camera->session.id == answer->id) held->camera->session = std::move(answer).value();
      TRY_VOID(held->save(state.settings_path));
    }
    state.camera_error.set(std::nullopt);
    return {};
  }

  const uc::Error& e = answer.error();
  if (e.kind() == uc::ErrorKind::Http && (e.status() == 401 || e.status() == 403)) {
    // The refusal is about the pairing whose token was sent. A disconnect
    // and a new pairing with its `camera_start` may have come during the
    // call: the new pairing's workers and camera state are not this
    // answer's to end. The look and the stop are one change of the job, so
    // none of those comes in between.
    MutexLock one_change(state.job_change);
    const std::optional<CameraCredential> now = settings_snapshot(state).camera;
    if (!now || now->upload_token != s.camera->upload_token) return {};
    TRY_VOID(stop_workers(state));
    state.camera_error.set(std::string(kCameraSessionEnded));
  } else {
    state.camera_error.set(std::string(kCameraConnectionInterrupted));
  }
  return {};
}

}  // namespace app
