#include "src/upload/camera_link.hpp"

#include "common/fs.hpp"
#include "core/engine/stats.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/job_changes.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {

uc::Result<std::shared_ptr<uc::ApiClient>> camera_client(const Timings& timings, const std::string& api_base,
                                                         std::optional<std::string> token) {
  if (!timings.heartbeat_limit) return uc::ApiClient::create(api_base, std::move(token));
  uc::HttpTestOptions options;
  options.limits.heartbeat = *timings.heartbeat_limit;
  return uc::ApiClient::create_for_tests(api_base, std::move(token), options);
}

uc::Status store_camera_credential(JobChangeLock& held, const uc::CameraPaired& paired) {
  AppState& state = held.state();
  const JobChange change(held, JobEvent::CameraPaired);
  Guard s(state.settings);
  s->set_camera(change, CameraCredential{paired.upload_token, paired.session});
  s->set_job(change, std::nullopt);
  return s->save(change);
}

bool session_refused(const uc::Error& e) {
  return e.kind() == uc::ErrorKind::Http && (e.status() == 401 || e.status() == 403);
}

void note_session_refused(AppState& state, JobTicket seen) {
  JobChangeLock held(state);
  if (after_wait(held, Waiter::ResumePending, seen).after != AfterWait::GoOn) return;
  state.camera_error.set(std::string(kCameraSessionEnded));
}

uc::Status camera_heartbeat(AppState& state, const Timings& timings) {
  Settings s;
  JobTicket seen;
  {
    JobChangeLock held(state);
    s = settings_snapshot(state);
    seen = held.ticket();
  }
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
      // The stored session is part of the pairing: it is replaced under
      // job_change, as a change of its own.
      JobChangeLock held(state);
      const JobChange change(held, JobEvent::SessionRefreshed);
      Guard settings(state.settings);
      // A session that is no longer ours (another pairing in between) is
      // dropped; the settings are saved either way.
      std::optional<CameraCredential> camera = settings->values().camera;
      if (camera && camera->session.id == answer->id) {
        camera->session = std::move(answer).value();
        settings->set_camera(change, std::move(camera));
      }
      TRY_VOID(settings->save(change));
    }
    state.camera_error.set(std::nullopt);
    return {};
  }

  const uc::Error& e = answer.error();
  if (session_refused(e)) {
    // The refusal is about what this heartbeat saw. A change of the job,
    // its workers or the pairing during the call (a disconnect and a new
    // pairing, a tether folder started with a session the service had just
    // confirmed) is newer than the answer and is not its to end: the next
    // heartbeat reports on what is there then.
    JobChangeLock held(state);
    if (after_wait(held, Waiter::Heartbeat, seen).after != AfterWait::GoOn) return {};
    held.record(JobEvent::SessionEnded);
    stop_workers(held, JobEvent::SessionEnded);
    state.camera_error.set(std::string(kCameraSessionEnded));
  } else {
    state.camera_error.set(std::string(kCameraConnectionInterrupted));
  }
  return {};
}

}  // namespace app
