// The camera link: in camera tether mode this computer uploads what one
// tethered camera writes into a folder to the function the camera was
// paired with, using the camera's own upload token, and reports the
// camera's state to the service by heartbeat.
//
// Camera mode is the state in which the settings hold a CameraCredential.
// The upload token is a bearer secret: it is never logged and never part of
// an answer to the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "core/api/client.hpp"
#include "core/api/records.hpp"
#include "core/api/upload_api.hpp"
#include "core/engine/engine.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/job_changes.hpp"

namespace app {

// What the heartbeat leaves in `camera_error` for the user.
inline constexpr const char* kCameraSessionEnded =
    "Session ended, expired or permission changed. Pair again from the wedding.";
inline constexpr const char* kCameraConnectionInterrupted =
    "Connection interrupted. The queue is kept on this computer; retry failed files when online.";

// Every camera call builds its own client; nothing is carried over. The
// heartbeat's time limit is the application's (Timings::heartbeat_limit).
uc::Result<std::shared_ptr<uc::ApiClient>> camera_client(const Timings& timings, const std::string& api_base,
                                                         std::optional<std::string> token);

// Stores the pairing, a change of the pairing recorded once made: under
// the settings lock the credential replaces any earlier one, the job is
// dropped, and the settings are saved. A failed save leaves the credential
// in memory.
uc::Status store_camera_credential(JobChangeLock& held, const uc::CameraPaired& paired) HOLDS_JOB_CHANGE
    TAKES_SETTINGS_LOCK;

// Whether the service's refusal of a camera call says the pairing's
// session is over (401 or 403): what a heartbeat stops the workers for.
bool session_refused(const uc::Error& e);

// The service refused the pairing's session when asked for it (the
// start-up's resume checks it before anything is started): the program
// knows the session ended, as a refused heartbeat tells it, and says so in
// `camera_error` at once, in the heartbeat's words, rather than at the next
// heartbeat. Unless the job changed during the call (a disconnect, a new
// pairing, workers another command started): the refusal is then about
// what was there before, and the next heartbeat reports on what is there.
void note_session_refused(AppState& state, JobTicket seen, Waiter who) TAKES_JOB_CHANGE;

// The engine's client in camera mode, watched for the service's word that
// the pairing's session is over. Armed with its engine once that is
// started, the first reservation or confirmation the service refuses with
// 401 or 403 ends the session at once, as a refused heartbeat does (the
// workers stopped, `camera_error` saying so), rather than at the next
// heartbeat; unless that engine is no longer the one in the slot (stopped
// or replaced by another command: the refusal is then about what was
// before). The storage's own answers to a transfer are not the session's.
// Called from the engine's threads, it takes no lock of the application
// there: the session is ended on a thread of its own.
class CameraRefusals {
 public:
  explicit CameraRefusals(std::weak_ptr<AppState> state) : state_(std::move(state)) {}
  void arm(const std::shared_ptr<uc::EngineHandle>& engine);
  void refused(const uc::Error& e);

 private:
  std::weak_ptr<AppState> state_;
  std::weak_ptr<uc::EngineHandle> engine_;  // written once by `arm`, before the engine works
  std::atomic<bool> armed_{false};
  std::atomic<bool> reported_{false};
};
std::shared_ptr<uc::UploadApi> watch_camera_calls(std::shared_ptr<uc::UploadApi> api,
                                                  std::shared_ptr<CameraRefusals> refusals);

// Ends the camera session the service refused in a call of `engine`, if it
// is still the engine in the slot.
void end_refused_session(AppState& state, const std::weak_ptr<uc::EngineHandle>& engine) TAKES_JOB_CHANGE;

// One heartbeat. Succeeds at once when no camera is paired. The tether
// folder is looked at on a thread of its own and never waited for past the
// drives' threshold: a folder whose drive does not answer is reported
// missing and the heartbeat goes on. A heartbeat across which the pairing,
// the sign-in, the server address or the job's workers changed sends and
// stores nothing (src/upload/job_changes.cpp): the next reports on what is
// there then. The service's
// refusal or unreachability is recorded in `camera_error` (a refusal with
// 401/403 also stops the watcher and the engine) and is not an error here;
// only local failures are: the client cannot be built, the statistics cannot
// be read, or the settings cannot be saved after an answer.
// It takes job_change for its look at the settings and, after its call to
// the service, for the store of the answered session or a refusal's stop;
// never across the call.
uc::Status camera_heartbeat(AppState& state, const Timings& timings) TAKES_JOB_CHANGE;

}  // namespace app
