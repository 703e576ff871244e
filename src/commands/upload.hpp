// The commands of an upload job: `preview_folder` counts what an upload
// would send, `start` queues the folder's photos for a wedding function,
// stores the job and starts the engine and the watcher, `resume_pending`
// starts them again for a stored job, `cancel_job` ends the job,
// `give_up_start` gives up a start that still reads its folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "common/thread_safety.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/settings.hpp"

namespace app {

// The argument record of `start` (key `args`): the job it stores, field for
// field; `watch_exports` asks for an export folder whose photos are queued
// by the watcher, not now.
using StartArgs = JobInfo;
uc::Result<StartArgs> start_args_from_json(const uc::Json& j);

struct StartResult {
  std::uint64_t enqueued = 0;
  std::uint64_t already_known = 0;
};
template <class V, uc::RecordOf<StartResult> R>
void fields(V& v, R& r) {
  v.u64("enqueued", r.enqueued);
  v.u64("already_known", r.already_known);
}
uc::Json to_json(const StartResult& r);

struct FolderPreview {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
template <class V, uc::RecordOf<FolderPreview> R>
void fields(V& v, R& r) {
  v.u64("files", r.files);
  v.u64("bytes", r.bytes);
}
uc::Json to_json(const FolderPreview& p);

// The job `start` stores: RAW is never kept for a job that watches exports.
JobInfo job_from_start_args(const StartArgs& a);

// The refusal texts of `start`.
inline constexpr const char* kEndCameraFirst = "End camera pairing before starting a normal upload.";
inline constexpr const char* kSignInFirst = "Sign in before starting an upload.";
inline constexpr const char* kStopWatchingFirst =
    "Stop watching the Lightroom export folder before starting another upload.";

// The work of the commands (on the blocking pool).
uc::Result<StartResult> start_upload(App& app, const StartArgs& args) TAKES_JOB_CHANGE;
uc::Result<FolderPreview> preview_folder(App& app, const std::string& folder, bool include_raw)
    TAKES_SETTINGS_LOCK WAITS;
// Both answer the session snapshot.
uc::Result<uc::Json> cancel_job(App& app) TAKES_JOB_CHANGE;
uc::Result<uc::Json> resume_pending(App& app) TAKES_JOB_CHANGE;
// Gives up the starts still reading their folders: each is refused when it
// comes back ("The start was given up while {folder} was being read; this
// upload was not started."), and a start asked for afterwards is not.
// Nothing else changes: the queue, the job, the workers, the pause.
uc::Status give_up_start(App& app) TAKES_JOB_CHANGE;

}  // namespace app
