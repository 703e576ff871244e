#include "src/commands/camera.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/table.hpp"
#include "src/upload/camera_link.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/job_changes.hpp"
#include "src/upload/session_snapshot.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {
namespace {

uint64_t open_rows(const uc::QueueCounts& c) { return c.queued + c.reserved + c.uploading + c.uploaded; }

uc::Result<uc::Json> snapshot_json(AppState& state) TAKES_ENGINE_SLOT {
  return session_snapshot_json(state);
}

// The refusals of a pairing, in their order, from the queue's counts and a
// look at the settings.
uc::Status pair_refusal(const uc::QueueCounts& counts, const Settings& s) {
  if (s.job && s.job->watch_exports) return uc::Error(kPairWhileWatchingExports);
  if (open_rows(counts) + counts.failed > 0 || s.camera) return uc::Error(kPairWithOpenJob);
  return {};
}

}  // namespace

uc::Result<uc::Json> camera_pair(AppState& state, const Timings& timings, const std::string& code,
                                 const std::string& device_name) {
  Settings s;
  JobTicket seen;
  {
    // The checks and the stop are one change of the job; the call to the
    // service below holds no other job command up.
    JobChangeLock held(state);
    const uc::QueueCounts counts = TRY(uc::queue_counts(*state.queue));
    TRY_VOID(pair_refusal(counts, settings_snapshot(state)));
    stop_workers(held, JobEvent::PairingStarted);
    seen = held.ticket();
    s = settings_snapshot(state);
  }

  // Pairing is the one camera call without a bearer token: the code is the
  // proof, and a signed-in user's token must not travel with it.
  auto client = TRY(camera_client(timings, s.api_base, std::nullopt));
  uc::CameraPaired paired = TRY(client->pair_camera(uc::trim_unicode(code), uc::trim_unicode(device_name)));
  client.reset();

  // Other commands may have come during the call: the table decides
  // (src/upload/job_changes.cpp).
  JobChangeLock held(state);
  TRY_VOID(refuse_if_changed(held, Waiter::CameraPair, seen, "the camera was being paired",
                             "the pairing was not kept. Pair the camera again."));
  const uc::QueueCounts counts = TRY(uc::queue_counts(*state.queue));
  TRY_VOID(pair_refusal(counts, settings_snapshot(state)));
  TRY_VOID(uc::clear_queue(*state.queue));
  TRY_VOID(store_camera_credential(held, paired));
  state.camera_error.set(std::nullopt);
  return snapshot_json(state);
}

uc::Result<uc::Json> camera_start(App& app, const std::string& folder) {
  AppState& state = *app.state;
  Settings s;
  JobTicket seen;
  {
    JobChangeLock held(state);
    s = settings_snapshot(state);
    seen = held.ticket();
  }
  if (!s.camera) return uc::Error(kPairFirst);

  uc::CameraSession session;
  {
    auto client = TRY(camera_client(app.timings, s.api_base, s.camera->upload_token));
    auto fetched = client->camera_session();
    if (!fetched.ok()) {
      // The service says the session is over: the snapshot says so from
      // now on, as after a refused heartbeat.
      if (session_refused(fetched.error())) note_session_refused(state, seen, Waiter::CameraStart);
      return std::move(fetched).error();
    }
    session = std::move(fetched).value();
  }

  // The folder is followed to where it really lies (a link to a card is the
  // card's folder), and the job keeps that: its photos are then booked on
  // the drive they are on. A drive that does not answer is given up on
  // rather than waited for.
  const std::string real = TRY(uc::drives::look_at_folder<std::string>(
      folder, app.timings.stall_after, [](const std::string& real) WAITS -> uc::Result<std::string> {
        if (!uc::fs::is_folder(real)) return uc::Error(kChooseTetherFolder);
        TRY_VOID(uc::fs::check_listable(real));
        return real;
      }));

  {
    // Other commands may have come during the call and the listing: the
    // table decides (src/upload/job_changes.cpp). The session fetched
    // belongs to the pairing that was there before them.
    JobChangeLock held(state);
    s = settings_snapshot(state);
    if (!s.camera) return uc::Error(kPairFirst);
    TRY_VOID(refuse_if_changed(held, Waiter::CameraStart, seen, "the tether folder was being checked",
                               "it was not started."));
    if (s.job && !uc::fs::same_path(s.job->folder, real)) {
      const uc::QueueCounts counts = TRY(uc::queue_counts(*state.queue));
      if (open_rows(counts) > 0) return uc::Error(kFinishCurrentFolder);
    }

    JobInfo job;
    job.folder = real;
    job.wedding_id = session.wedding_id;
    job.wedding_title = session.wedding_title;
    job.function_id = session.function_id;
    job.function_name = session.function_name;
    job.include_raw = false;
    job.watch_exports = false;
    {
      const JobLedger before = held.mark();
      const JobChange change(held, JobEvent::CameraStart);
      Guard settings(state.settings);
      settings->set_job(change, job);
      // A save that fails leaves the job from before, as the file still has
      // it (StoredSettings puts it back): nothing changed.
      if (auto saved = settings->save(change); !saved.ok()) {
        held.forget_since(before);
        return std::move(saved).error();
      }
    }

    TRY_VOID(start_engine(held, JobEvent::CameraStart));

    // The tether program's new files only need the engine's attention; the
    // page learns about them from the progress events.
    App* app_ptr = &app;
    uc::EnqueueCallback on_enqueued = [app_ptr](uint64_t) TAKES_ENGINE_SLOT {
      std::shared_ptr<AppState> st = app_ptr->state;
      if (st) wake_engine(*st);
    };
    TRY_VOID(start_watcher(held, JobEvent::CameraStart, job, std::move(on_enqueued)));
  }  // the heartbeat is a call to the service: job_change is let go first

  TRY_VOID(camera_heartbeat(state, app.timings));
  return snapshot_json(state);
}

uc::Result<uc::Json> camera_disconnect(AppState& state) {
  JobChangeLock held(state);
  TRY_VOID(end_job(held, JobEnd::Disconnect));
  state.camera_error.set(std::nullopt);
  return snapshot_json(state);
}

namespace {

void cmd_camera_pair(Ctx& ctx) {
  auto code = ARG(ctx, ctx.args.text("code"));
  auto device_name = ARG(ctx, ctx.args.text("deviceName"));
  auto state = ARG(ctx, app_state(ctx.app));
  const Timings timings = ctx.app.timings;
  ctx.pool([state, timings, code = std::move(code),
            device_name = std::move(device_name)]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    return camera_pair(*state, timings, code, device_name);
  });
}

void cmd_camera_start(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  [[maybe_unused]] auto state = ARG(ctx, app_state(ctx.app));
  App* app = &ctx.app;
  ctx.pool([app, folder = std::move(folder)]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    return camera_start(*app, folder);
  });
}

void cmd_camera_disconnect(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> { return camera_disconnect(*state); });
}

}  // namespace

CommandTable camera_commands() {
  static constexpr CommandEntry kTable[] = {
      {"camera_pair", cmd_camera_pair},
      {"camera_start", cmd_camera_start},
      {"camera_disconnect", cmd_camera_disconnect},
  };
  return kTable;
}

}  // namespace app
