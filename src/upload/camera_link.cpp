#include "src/upload/camera_link.hpp"

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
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

namespace {

// The service ended the pairing's session: the workers stop, and the
// snapshot says so.
void end_session(JobChangeLock& held) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP {
  AppState& state = held.state();
  held.record(JobEvent::SessionEnded);
  stop_workers(held, JobEvent::SessionEnded);
  state.camera_error.set(std::string(kCameraSessionEnded));
}

class CameraCalls final : public uc::UploadApi {
 public:
  CameraCalls(std::shared_ptr<uc::UploadApi> inner, std::shared_ptr<CameraRefusals> refusals)
      : inner_(std::move(inner)), refusals_(std::move(refusals)) {}

  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string& function_id,
                                                  const std::vector<uc::ReserveItem>& items) override WAITS {
    return seen(inner_->reserve(function_id, items));
  }
  uc::Status put(const std::string& upload_url, const std::string& path, const std::string& content_type,
                 uint64_t size, std::shared_ptr<std::atomic<uint64_t>> counter) override WAITS {
    return inner_->put(upload_url, path, content_type, size, std::move(counter));
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>& photo_ids) override WAITS {
    return seen(inner_->complete(photo_ids));
  }
  std::shared_ptr<uc::UploadApi> abortable(std::shared_ptr<const std::atomic<bool>> stop) override {
    auto inner = inner_->abortable(std::move(stop));
    if (!inner) return nullptr;
    return std::make_shared<CameraCalls>(std::move(inner), refusals_);
  }

 private:
  template <class R>
  R seen(R r) {
    if (!r.ok()) refusals_->refused(r.error());
    return r;
  }
  std::shared_ptr<uc::UploadApi> inner_;
  std::shared_ptr<CameraRefusals> refusals_;
};

}  // namespace

void CameraRefusals::arm(const std::shared_ptr<uc::EngineHandle>& engine) {
  engine_ = engine;
  armed_.store(true);
}

void CameraRefusals::refused(const uc::Error& e) {
  if (!session_refused(e) || !armed_.load() || reported_.exchange(true)) return;
  std::shared_ptr<AppState> state = state_.lock();
  if (!state) return;
  try {
    uc::start_named_thread("camera-ended", [state, engine = engine_]() TAKES_JOB_CHANGE {
      end_refused_session(*state, engine);
    }).detach();
  } catch (const std::exception& ex) {
    // The next heartbeat, refused the same way, ends it.
    LOG_WARN("lumbra_uploader_lib", "the ended camera session waits for the heartbeat: {}", ex.what());
  }
}

std::shared_ptr<uc::UploadApi> watch_camera_calls(std::shared_ptr<uc::UploadApi> api,
                                                  std::shared_ptr<CameraRefusals> refusals) {
  return std::make_shared<CameraCalls>(std::move(api), std::move(refusals));
}

void end_refused_session(AppState& state, const std::weak_ptr<uc::EngineHandle>& engine) {
  JobChangeLock held(state);
  // Every change of the pairing, the sign-in, the server or the job's
  // workers stops or replaces the engine first.
  const bool still_in_slot = state.engine.with([&](const std::shared_ptr<uc::EngineHandle>& h) {
    return h != nullptr && h == engine.lock();
  });
  if (!still_in_slot || !settings_snapshot(state).camera) return;
  end_session(held);
}

void note_session_refused(AppState& state, JobTicket seen, Waiter who) {
  JobChangeLock held(state);
  if (after_wait(held, who, seen).after != AfterWait::GoOn) return;
  state.camera_error.set(std::string(kCameraSessionEnded));
}

namespace {

// Whether the tether folder is there and can be listed, looked at on a
// thread of its own: a folder whose drive does not answer is not ready, and
// the heartbeat goes on without waiting for it.
bool folder_ready_now(const std::string& folder, const Timings& timings) WAITS {
  auto ready = uc::drives::look_at_folder<bool>(folder, timings.stall_after, [](const std::string& real) WAITS {
    return uc::Result<bool>(uc::fs::is_folder(real) && uc::fs::check_listable(real).ok());
  });
  return ready.ok() && *ready;
}

}  // namespace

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
  const bool folder_ready = s.job && folder_ready_now(s.job->folder, timings);
  const uc::UploadStats stats = TRY(upload_stats(state));

  std::string hb_state;
  if (!s.job) {
    hb_state = "paired";
  } else if (!folder_ready) {
    hb_state = "folder_missing";
  } else {
    // A watcher that ended on its own queues nothing: not "watching".
    hb_state = (stats.paused || !engine_running(state) || watcher_ended(state)) ? "paused" : "watching";
  }
  const uint64_t queued = stats.queued + stats.uploading + stats.uploaded;

  {
    // What was gathered belongs to the pairing, the server and the job as
    // they were: after a disconnect, a new pairing, a sign-out or another
    // server address it is nobody's to send, and with whose token.
    JobChangeLock held(state);
    if (after_wait(held, Waiter::Heartbeat, seen).after != AfterWait::GoOn) return {};
  }
  auto answer = client->heartbeat(hb_state, folder_ready, queued);
  client.reset();

  if (answer.ok()) {
    {
      // The stored session is part of the pairing: it is replaced under
      // job_change, as a change of its own, and only when nothing changed
      // during the call (the table's say): an answer about the pairing that
      // was there before is not stored into another.
      JobChangeLock held(state);
      if (after_wait(held, Waiter::Heartbeat, seen).after != AfterWait::GoOn) return {};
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
    end_session(held);
  } else {
    // Unless the pairing changed meanwhile: the interruption was another's.
    JobChangeLock held(state);
    if (after_wait(held, Waiter::Heartbeat, seen).after != AfterWait::GoOn) return {};
    state.camera_error.set(std::string(kCameraConnectionInterrupted));
  }
  return {};
}

}  // namespace app
