#include "src/commands/upload.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/api/client.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/camera_link.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/job_changes.hpp"
#include "src/upload/session_snapshot.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {
namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib::commands";

}  // namespace

uc::Result<StartArgs> start_args_from_json(const uc::Json& j) { return uc::read_arguments<StartArgs>(j, "StartArgs"); }

uc::Json to_json(const StartResult& r) { return uc::write_record(r); }

uc::Json to_json(const FolderPreview& p) { return uc::write_record(p); }

JobInfo job_from_start_args(const StartArgs& a) {
  JobInfo job = a;
  job.include_raw = a.include_raw && !a.watch_exports;
  return job;
}

namespace {

// Deletes the completed rows, queues the files and saves the job, all
// before one commit. An error leaves the rows and the job as they were, in
// memory and in the settings file.
uc::Status queue_and_save(AppState& state, const JobChange& change, const StartArgs& args, const JobInfo& job,
                          const std::vector<uc::ScannedFile>& files, StartResult& result)
    HOLDS_JOB_CHANGE TAKES_QUEUE_LOCK {
  // The job is saved before the new rows are committed, and a save that
  // fails undoes them. The settings lock is taken for the save, inside the
  // queue lock that the insert holds: `session` and everything else that
  // reads the settings does not wait for a large folder's rows. This is the
  // one place that holds both; nothing waits for the queue lock while it
  // holds the settings lock. The settings lock then stays held until the
  // commit is known, so that no other save comes in between and the save
  // can still be taken back.
  // The lock is taken in the hook and let go when this function returns,
  // which the thread-safety analysis cannot follow: this is the one hold of
  // a lock of AppState that it does not see (HoldPastScope).
  HoldPastScope<StoredSettings, uc::SettingsLevel> settings(state.settings);
  std::optional<SettingsSave> saved;  // kept when dropped, under the settings lock
  // Run by the queue within this call, so under the job change lock held
  // here (the queue's hook says so: enqueue_replacing_completed).
  auto save_job = [&]() HOLDS_JOB_CHANGE TAKES_SETTINGS_LOCK -> uc::Status {
    StoredSettings& held = settings.take();
    held.set_job(change, job);
    // A save that fails leaves the job from before, in memory too.
    saved.emplace(TRY(held.save_undoable(change)));
    return {};
  };
  // An export folder is left to the watcher, which queues each photo once
  // it has settled.
  static const std::vector<uc::ScannedFile> kNone;
  const auto& rows = args.watch_exports ? kNone : files;
  auto enqueued = state.queue->enqueue_replacing_completed<uc::JobChangeLevel>(rows, args.function_id,
                                                                               args.wedding_id, save_job);
  if (!enqueued.ok()) {
    if (saved) {
      // Saved, but the rows were not committed (a full disk): the job from
      // before the start goes back, in memory and on disk.
      LOG_WARN(kLogTarget, "start: the rows of {} could not be committed ({}); the job before it is put back",
               uc::lossy_utf8(job.folder), enqueued.error().text());
      if (auto st = settings.held()->undo(change, *saved); !st.ok())
        LOG_ERROR(kLogTarget, "start: the settings file could not be put back: {}", st.error().text());
    }
    return std::move(enqueued).error();
  }
  result.enqueued = *enqueued;
  result.already_known = rows.size() > result.enqueued ? rows.size() - result.enqueued : 0;
  return {};
}

// Watches a job's folder again, recorded as `why`; a folder that cannot be
// watched leaves the rest of the command as it is, with a warning. Answers
// whether it is watched.
bool watch_again(App& app, JobChangeLock& held, JobEvent why, const JobInfo& job, WatchStarter starter)
    HOLDS_JOB_CHANGE TAKES_QUEUE_LOCK {
  auto st = start_watcher(held, why, job, enqueue_callback(app, starter));
  if (!st.ok()) LOG_WARN(kLogTarget, "could not re-watch {}: {}", uc::lossy_utf8(job.folder), st.error().text());
  return st.ok();
}

// Everything of a start that can fail happens before its rows are
// committed: the next engine and watcher are spawned held, and the job is
// saved inside the queue's transaction, which also deletes the completed
// rows. After the commit the two are only put in their slots. An error
// leaves the queue, the settings and the engine as they were.
uc::Result<StartResult> start_job(App& app, JobChangeLock& held, const StartArgs& args, const JobInfo& job,
                                  const std::vector<uc::ScannedFile>& files) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP {
  AppState& state = held.state();
  // Dropped unstarted on an error, so it never queues a file.
  HeldWatcher watcher = TRY(hold_watcher(state, job, enqueue_callback(app, WatchStarter::Start)));
  StartResult result;
  {
    const JobChange change(held, JobEvent::Start);
    // Queueing and replacing the last engine are one step of the engine
    // slot, which `resume` and `retry_failed` wait for.
    EngineStep step(held, JobEvent::Start);
    HeldEngine engine = TRY(step.hold_next());
    // The engine of the last job takes no queued row while the new files
    // are queued: left free, its next look could take them, and the
    // replacement below would cut those transfers off, losing a refusal's
    // reason or sending a file twice. It is held rather than stopped, so
    // that a start that fails leaves it exactly as it was: paused or not,
    // its transfers untouched; the end of the step lets it go on.
    step.hold_current();
    TRY_VOID(queue_and_save(state, change, args, job, files, result));
    step.start_held(std::move(engine));
  }
  start_held_watcher(held, JobEvent::Start, std::move(watcher));
  return result;
}

// A start's folder as it really lies, and its photos below that path.
struct Listing {
  std::string real;
  std::vector<uc::ScannedFile> files;
};

uc::Result<Listing> list_folder(const std::string& folder, bool raw, const Timings& timings) WAITS {
  return uc::drives::look_at_folder<Listing>(
      folder, timings.stall_after, [folder, raw](const std::string& real) WAITS -> uc::Result<Listing> {
        if (!uc::fs::is_folder(real)) return uc::Error(uc::path_head(folder) + " is not a folder");
        TRY_VOID(uc::fs::check_listable(real));
        auto files = TRY(uc::scan_folder(real, raw));
        return Listing{real, std::move(files)};
      });
}

// The refusals of a start, in their order, from a look at the settings.
uc::Status start_refusal(const Settings& s) {
  if (s.camera) return uc::Error(kEndCameraFirst);
  if (!s.token || s.token->empty()) return uc::Error(kSignInFirst);
  if (s.job && s.job->watch_exports) return uc::Error(kStopWatchingFirst);
  return {};
}

}  // namespace

uc::Result<StartResult> start_upload(App& app, const StartArgs& args) {
  auto state = TRY(app_state(app));
  JobTicket seen;
  {
    JobChangeLock held(*state);
    TRY_VOID(start_refusal(settings_snapshot(*state)));
    seen = held.ticket();
  }

  // The folder is listed before any other job command is kept waiting, and
  // on a thread of its own: a folder on a card or a share that stops
  // answering holds up no command, and this start answers that it does not
  // answer. It is listed where it really lies, and the job and its photos
  // keep that path: a card reached through a link is the card's drive.
  const bool raw = args.include_raw && !args.watch_exports;
  const Listing listed = TRY(list_folder(args.folder, raw, app.timings));
  const std::vector<uc::ScannedFile>& files = listed.files;
  if (files.empty() && !args.watch_exports)
    return uc::Error("No supported photos found for the chosen format option in " + uc::path_head(args.folder));
  JobInfo job = job_from_start_args(args);
  job.folder = listed.real;

  // Other commands may have come while the folder was listed. The start's
  // own refusals come first, as had it come after them; what it does about
  // the rest is the table's (src/upload/job_changes.cpp).
  JobChangeLock held(*state);
  const Settings s = settings_snapshot(*state);
  TRY_VOID(start_refusal(s));
  TRY_VOID(refuse_if_changed(held, Waiter::Start, seen, uc::path_head(args.folder) + " was being read",
                             "this upload was not started."));

  // The last job's watcher is cut off before the engine step, not inside it
  // (a cut-off waits for a hand-over to the queue under way). Left running,
  // it could hand on its settled list once the step has deleted the
  // completed rows, and the queue, which refuses a file twice only while
  // its row exists, would take the last job's photos again under its
  // function: they would be sent twice.
  const JobLedger before = held.mark();
  const bool was_watching = stop_watcher(held, JobEvent::Start);
  auto started = start_job(app, held, args, job, files);
  if (!started.ok()) {
    // A start that answers an error leaves the last job as it was (its job
    // put back, its engine untouched), watched by a new watcher in place of
    // the one it cut off: for everyone else nothing changed.
    const bool watched_as_before =
        !was_watching || (s.job && watch_again(app, held, JobEvent::Start, *s.job, WatchStarter::Start));
    if (watched_as_before) held.forget_since(before);
  }
  return started;
}

uc::Result<FolderPreview> preview_folder(App& app, const std::string& folder, bool include_raw) {
  auto state = TRY(app_state(app));
  // RAW files count only when asked for and no camera is paired: a camera
  // job never uploads them.
  bool raw = include_raw && !settings_snapshot(*state).camera.has_value();
  return uc::drives::look_at_folder<FolderPreview>(
      folder, app.timings.stall_after, [raw](const std::string& real) WAITS -> uc::Result<FolderPreview> {
        TRY_VOID(uc::fs::check_listable(real));
        const auto files = TRY(uc::scan_folder(real, raw));
        FolderPreview p;
        p.files = files.size();
        for (const auto& f : files) p.bytes += f.size;
        return p;
      });
}
uc::Result<uc::Json> cancel_job(App& app) {
  auto state = TRY(app_state(app));
  JobChangeLock held(*state);
  TRY_VOID(end_job(held, JobEnd::Cancel));
  return session_snapshot_json(*state);
}

namespace {

// A new engine, and a new watcher for a stored job: whatever ran before is
// replaced.
uc::Result<uc::Json> restart_workers(App& app, JobChangeLock& held) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP {
  AppState& state = held.state();
  const std::optional<JobInfo> job = settings_snapshot(state).job;
  TRY_VOID(start_engine(held, JobEvent::Resume));
  if (job) watch_again(app, held, JobEvent::Resume, *job, WatchStarter::ResumePending);
  return session_snapshot_json(state);
}

// The stored job's watcher, when none runs; the engine is left as it is.
uc::Result<uc::Json> watch_if_unwatched(App& app, JobChangeLock& held) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP {
  AppState& state = held.state();
  const std::optional<JobInfo> job = settings_snapshot(state).job;
  if (job && !state.watcher.get()) watch_again(app, held, JobEvent::Resume, *job, WatchStarter::ResumePending);
  return session_snapshot_json(state);
}

}  // namespace

uc::Result<uc::Json> resume_pending(App& app) {
  auto state = TRY(app_state(app));
  Settings s;
  JobTicket seen;
  {
    JobChangeLock held(*state);
    s = settings_snapshot(*state);
    if (!s.camera && (!s.token || s.token->empty())) return uc::Error("sign in to resume the pending uploads");
    if (!s.camera) return restart_workers(app, held);
    seen = held.ticket();
  }
  {
    // Only a proof that the pairing still holds; the answer is not kept.
    auto client = TRY(uc::ApiClient::create(s.api_base, s.camera->upload_token));
    auto checked = client->camera_session();
    if (!checked.ok()) {
      // The service's own text answers the command; the snapshot says
      // from now on that the session ended.
      if (session_refused(checked.error())) note_session_refused(*state, seen, Waiter::ResumePending);
      return std::move(checked).error();
    }
  }
  // Other commands may have come during the call: the table decides
  // (src/upload/job_changes.cpp).
  JobChangeLock held(*state);
  const WaitDecision d = after_wait(held, Waiter::ResumePending, seen);
  switch (d.after) {
    case AfterWait::GoOn:
      return restart_workers(app, held);
    case AfterWait::AddWatcher:
      return watch_if_unwatched(app, held);
    case AfterWait::LeaveWorkers:
      return session_snapshot_json(*state);
    case AfterWait::Refuse:
      break;
  }
  return changed_meanwhile(*d.cause, "the pairing was being checked with the service", "nothing was resumed.");
}

// Only the record of the change: the starts that took their ticket before
// it are refused by the table when they come back from their folders, and
// an upload already running is not touched (a start replaces it only once
// its own rows are committed, and the ones given up commit none).
uc::Status give_up_start(App& app) {
  auto state = TRY(app_state(app));
  JobChangeLock held(*state);
  held.record(JobEvent::StartGivenUp);
  return {};
}

namespace {

void cmd_start(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<StartArgs>("args", start_args_from_json));
  App* app = &ctx.app;
  ctx.pool([app, args = std::move(args)]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    auto r = TRY(start_upload(*app, args));
    return to_json(r);
  });
}

void cmd_preview_folder(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  auto include_raw = ARG(ctx, ctx.args.opt_bool("includeRaw"));
  App* app = &ctx.app;
  ctx.pool([app, folder = std::move(folder), raw = include_raw.value_or(false)]() TAKES_SETTINGS_LOCK WAITS
               -> uc::Result<uc::Json> {
    auto p = TRY(preview_folder(*app, folder, raw));
    return to_json(p);
  });
}

void cmd_cancel_job(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app]() TAKES_JOB_CHANGE { return cancel_job(*app); });
}

void cmd_resume_pending(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app]() TAKES_JOB_CHANGE { return resume_pending(*app); });
}

void cmd_give_up_start(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    TRY_VOID(give_up_start(*app));
    return uc::Json(nullptr);
  });
}

}  // namespace

CommandTable upload_commands() {
  static constexpr CommandEntry kTable[] = {
      {"start", cmd_start},
      {"preview_folder", cmd_preview_folder},
      {"resume_pending", cmd_resume_pending},
      {"cancel_job", cmd_cancel_job},
      {"give_up_start", cmd_give_up_start},
  };
  return kTable;
}

}  // namespace app
