#include "src/commands/upload.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/api/client.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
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

uc::Result<StartResult> start_upload(App& app, const StartArgs& args) {
  auto state = TRY(app_state(app));
  const Settings s = settings_snapshot(*state);
  if (s.camera) return uc::Error(kEndCameraFirst);
  if (!s.token || s.token->empty()) return uc::Error(kSignInFirst);
  if (s.job && s.job->watch_exports) return uc::Error(kStopWatchingFirst);

  if (!uc::fs::is_folder(args.folder)) return uc::Error(uc::lossy_utf8(args.folder) + " is not a folder");
  TRY_VOID(uc::fs::check_listable(args.folder));

  const bool raw = args.include_raw && !args.watch_exports;
  const auto files = TRY(uc::scan_folder(args.folder, raw));
  if (files.empty() && !args.watch_exports)
    return uc::Error("No supported photos found for the chosen format option in " + uc::lossy_utf8(args.folder));

  const JobInfo job = job_from_start_args(args);
  StartResult result;
  {
    // Stopping the last engine, queueing and starting the next are one step
    // of the engine slot, which `resume` and `retry_failed` wait for.
    EngineStep step(*state);
    // The engine of the last job is stopped before the new files are
    // queued: left running, its next idle pass could take them, and the
    // restart below would cut those transfers off, losing a refusal's reason
    // or sending a file twice.
    const bool was_running = step.running();
    step.stop();
    auto queued = [&]() -> uc::Status {
      TRY_VOID(state->queue->delete_completed());
      // The settings lock is taken before the queue's, as everywhere. The
      // job is saved before the new rows are committed, and a save that
      // fails undoes them: a start that answers an error has queued nothing.
      auto settings = state->settings.lock();
      auto save_job = [&]() -> uc::Status {
        settings->job = job;
        return settings->save(state->settings_path);
      };
      if (args.watch_exports) {
        // An export folder is left to the watcher, which queues each photo
        // once it has settled.
        return save_job();
      }
      result.enqueued = TRY(state->queue->enqueue(files, args.function_id, args.wedding_id, save_job));
      result.already_known = files.size() > result.enqueued ? files.size() - result.enqueued : 0;
      return {};
    }();
    if (!queued.ok()) {
      // The files already queued go on uploading.
      if (was_running) (void)step.start();
      return std::move(queued).error();
    }
    TRY_VOID(step.start());
  }
  TRY_VOID(start_watcher(*state, job, enqueue_callback(app, WatchStarter::Start)));
  return result;
}

uc::Result<FolderPreview> preview_folder(App& app, const std::string& folder, bool include_raw) {
  auto state = TRY(app_state(app));
  TRY_VOID(uc::fs::check_listable(folder));
  // RAW files count only when asked for and no camera is paired: a camera
  // job never uploads them.
  bool raw = include_raw && !settings_snapshot(*state).camera.has_value();
  const auto files = TRY(uc::scan_folder(folder, raw));
  FolderPreview p;
  p.files = files.size();
  for (const auto& f : files) p.bytes += f.size;
  return p;
}
uc::Result<uc::Json> cancel_job(App& app) {
  auto state = TRY(app_state(app));
  TRY_VOID(stop_workers(*state));
  TRY_VOID(uc::clear_queue(*state->queue));
  {
    auto settings = state->settings.lock();
    settings->job.reset();
    TRY_VOID(settings->save(state->settings_path));
  }
  return session_snapshot_json(*state);
}

uc::Result<uc::Json> resume_pending(App& app) {
  auto state = TRY(app_state(app));
  Settings s = settings_snapshot(*state);
  if (!s.camera && (!s.token || s.token->empty())) return uc::Error("sign in to resume the pending uploads");
  if (s.camera) {
    // Only a proof that the pairing still holds; the answer is not kept.
    auto client = TRY(uc::ApiClient::create(s.api_base, s.camera->upload_token));
    TRY(client->camera_session());
  }
  TRY_VOID(start_engine(*state));
  if (s.job) {
    auto st = start_watcher(*state, *s.job, enqueue_callback(app, WatchStarter::ResumePending));
    if (!st.ok())
      LOG_WARN(kLogTarget, "could not re-watch {}: {}", uc::lossy_utf8(s.job->folder), st.error().text());
  }
  return session_snapshot_json(*state);
}

namespace {

void cmd_start(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<StartArgs>("args", start_args_from_json));
  App* app = &ctx.app;
  ctx.pool([app, args = std::move(args)]() -> uc::Result<uc::Json> {
    auto r = TRY(start_upload(*app, args));
    return to_json(r);
  });
}

void cmd_preview_folder(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  auto include_raw = ARG(ctx, ctx.args.opt_bool("includeRaw"));
  App* app = &ctx.app;
  ctx.pool([app, folder = std::move(folder), raw = include_raw.value_or(false)]() -> uc::Result<uc::Json> {
    auto p = TRY(preview_folder(*app, folder, raw));
    return to_json(p);
  });
}

void cmd_cancel_job(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app] { return cancel_job(*app); });
}

void cmd_resume_pending(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app] { return resume_pending(*app); });
}

}  // namespace

CommandTable upload_commands() {
  static constexpr CommandEntry kTable[] = {
      {"start", cmd_start},
      {"preview_folder", cmd_preview_folder},
      {"resume_pending", cmd_resume_pending},
      {"cancel_job", cmd_cancel_job},
  };
  return kTable;
}

}  // namespace app
