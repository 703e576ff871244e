// What the commands that change the upload job share: the end of a job, and
// what a command that let go of job_change to wait does about the changes
// that came meanwhile.
//
// The rule. A command that waits for the service or a folder does not hold
// job_change across the wait: it takes a ticket first (`JobChangeLock::
// ticket`) and, once it holds job_change again, asks `after_wait` what to do
// about every change recorded since. The answer comes from one table
// (job_changes.cpp), a row per command that waits: the changes it goes on
// after, those after which it leaves the workers another command started,
// and, for `resume_pending`, those after which it keeps an engine started
// alone and adds the stored job's watcher. Any change a row does not name
// refuses the command, so a new kind of change is safe before anyone has
// thought about it. Of several changes the strongest outcome wins: a
// refusal over leaving the workers, that over adding a watcher, that over
// going on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "src/state/app_state.hpp"

namespace app {

// The commands that let go of job_change to wait, and what they wait for.
enum class Waiter : std::uint8_t {
  Start,          // `start`: the folder's listing
  CameraStart,    // `camera_start`: the camera session's fetch and the folder's listing
  CameraPair,     // `camera_pair`: the pairing call
  ResumePending,  // `resume_pending` in camera mode: the camera session's fetch
  Heartbeat,      // a camera heartbeat: the heartbeat call, before it acts on a refusal
  SignIn,         // `login_verify` and `select_company`: the sign-in calls
  RetryFailed,    // `retry_failed`: the look at each failed file on disk
  Count           // not a command: the number of rows
};

// What a command that waited does, weakest first.
enum class AfterWait : std::uint8_t {
  GoOn,          // as it would have without the wait
  AddWatcher,    // keeps the engine another command started alone; the stored job gets its watcher
  LeaveWorkers,  // leaves the workers another command started, and answers what is there
  Refuse,        // changes nothing, and says what happened
};

struct WaitDecision {
  AfterWait after = AfterWait::GoOn;
  // The earliest change among those that decided it (none for GoOn with
  // no change).
  std::optional<JobEvent> cause;
};

// Where the job stands now, for a command about to wait (job_change taken
// and let go).
JobTicket job_ticket(AppState& state) TAKES_JOB_CHANGE;

// Looks at every change since `seen`.
WaitDecision after_wait(const JobChangeLock& held, Waiter who, JobTicket seen)
    HOLDS_JOB_CHANGE;

// The refusal of a command that waited: "{what changed} while {waiting};
// {outcome}", for example "The upload job was cancelled while the tether
// folder was being checked; it was not started."
uc::Error changed_meanwhile(JobEvent what, std::string_view waiting, std::string_view outcome);

// The common case: a refusal when the table says so, nothing otherwise.
// (For a command whose row names no leaving of the workers.)
uc::Status refuse_if_changed(const JobChangeLock& held, Waiter who, JobTicket seen, std::string_view waiting,
                             std::string_view outcome) HOLDS_JOB_CHANGE;

// How a job ends: `cancel_job` drops the job, `camera_disconnect` the job
// and the camera, `sign_out` the job, the camera and the sign-in.
enum class JobEnd { Cancel, Disconnect, SignOut };

// Records the change, stops the workers, empties the queue and drops what
// `how` names, saving the settings. Each step's failure ends it, and what
// was done before stays done: after a failed queue clear the workers are
// stopped and the settings untouched; after a failed save the values are
// dropped in memory only.
uc::Status end_job(JobChangeLock& held, JobEnd how) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP;

}  // namespace app
