// What the commands that change the upload job share: the end of a job, and
// the words of a refusal by a command that waited and found the job changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "src/state/app_state.hpp"

namespace app {

// How a job ends: `cancel_job` drops the job, `camera_disconnect` the job
// and the camera, `sign_out` the job, the camera and the sign-in.
enum class JobEnd { Cancel, Disconnect, SignOut };

// Under job_change: records the change, stops the workers, empties the
// queue and drops what `how` names, saving the settings. Each step's failure
// ends it, and what was done before stays done: after a failed queue clear
// the workers are stopped and the settings untouched; after a failed save
// the values are dropped in memory only.
uc::Status end_job(AppState& state, JobEnd how) REQUIRES(uc::lock_level<uc::JobChangeLevel>) TAKES_ENGINE_STEP;

// "{what changed} while {waiting}; {outcome}": the refusal of a command that
// waited for the service or a folder and found the job changed meanwhile,
// for example "The upload job was cancelled while the tether folder was
// being checked; it was not started."
uc::Error changed_meanwhile(JobEvent what, std::string_view waiting, std::string_view outcome);

}  // namespace app
