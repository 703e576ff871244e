// Camera tether mode: this computer uploads what one tethered camera writes
// into a folder to the function the camera was paired with, using the
// camera's own upload token, and reports the camera's state to the service
// by heartbeat.
//
// Camera mode is the state in which the settings hold a CameraCredential.
// The upload token is a bearer secret: it is never logged and never part of
// an answer to the page.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/api/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/state/app_state.hpp"

namespace app {

// What the heartbeat leaves in `camera_error` for the user.
inline constexpr const char* kCameraSessionEnded =
    "Session ended, expired or permission changed. Pair again from the wedding.";
inline constexpr const char* kCameraConnectionInterrupted =
    "Connection interrupted. The queue is kept on this computer; retry failed files when online.";

// Refusals of the commands.
inline constexpr const char* kPairWhileWatchingExports =
    "Stop watching the Lightroom export folder before pairing a camera.";
inline constexpr const char* kPairWithOpenJob =
    "Finish or cancel the previous job and disconnect its camera before pairing.";
inline constexpr const char* kPairFirst = "Pair a camera first.";
inline constexpr const char* kChooseTetherFolder = "Choose an existing tether output folder.";
inline constexpr const char* kFinishCurrentFolder = "Finish or cancel the current folder before changing it.";

// Stores the pairing: under the settings lock the credential replaces any
// earlier one, the job is dropped, and the settings are saved. A failed save
// leaves the credential in memory.
uc::Status store_camera_credential(AppState& state, const uc::CameraPaired& paired);

// One heartbeat. Succeeds at once when no camera is paired. The service's
// refusal or unreachability is recorded in `camera_error` (a refusal with
// 401/403 also stops the watcher and the engine) and is not an error here;
// only local failures are: the client cannot be built, the statistics cannot
// be read, or the settings cannot be saved after an answer.
uc::Status camera_heartbeat(AppState& state);

// The work of the three commands; each answers the session snapshot.
uc::Result<uc::Json> camera_pair(AppState& state, const std::string& code, const std::string& device_name);
uc::Result<uc::Json> camera_start(App& app, const std::string& folder);
uc::Result<uc::Json> camera_disconnect(AppState& state);

void cmd_camera_pair(Ctx& ctx);
void cmd_camera_start(Ctx& ctx);
void cmd_camera_disconnect(Ctx& ctx);

// Test-only: the total time limit of a heartbeat request. The shipped
// program never calls this and keeps the client's 15 s; the test command
// host sets it from its command line so that tests of an unresponsive
// service do not wait 15 s.
void set_heartbeat_limit_for_tests(std::optional<std::chrono::milliseconds> limit);

}  // namespace app
