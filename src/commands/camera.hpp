// The camera tether commands `camera_pair`, `camera_start` and
// `camera_disconnect` (the camera link itself is src/upload/camera_link.hpp).
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"

namespace app {

// Refusals of the commands.
inline constexpr const char* kPairWhileWatchingExports =
    "Stop watching the Lightroom export folder before pairing a camera.";
inline constexpr const char* kPairWithOpenJob =
    "Finish or cancel the previous job and disconnect its camera before pairing.";
inline constexpr const char* kPairFirst = "Pair a camera first.";
inline constexpr const char* kChooseTetherFolder = "Choose an existing tether output folder.";
inline constexpr const char* kFinishCurrentFolder = "Finish or cancel the current folder before changing it.";

// The work of the three commands; each answers the session snapshot.
uc::Result<uc::Json> camera_pair(AppState& state, const Timings& timings, const std::string& code,
                                 const std::string& device_name) TAKES_JOB_CHANGE;
uc::Result<uc::Json> camera_start(App& app, const std::string& folder) TAKES_JOB_CHANGE;
uc::Result<uc::Json> camera_disconnect(AppState& state) TAKES_JOB_CHANGE;

}  // namespace app
