#include "src/upload/watcher_slot.hpp"

#include <memory>
#include <utility>

#include "core/api/client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/queue.hpp"
#include "src/upload/session_snapshot.hpp"

namespace app {
namespace {

constexpr const char* kTarget = "lumbra_uploader_lib::commands";

uc::Result<std::shared_ptr<AppState>> app_state(App& app) {
  if (!app.state) return uc::Error("application state is not ready");
  return app.state;
}

}  // namespace

void emit_files_enqueued(App& app, std::uint64_t count) { app.shell.emit("files-enqueued", uc::Json(count)); }

uc::EnqueueCallback enqueue_callback(App& app, WatchStarter starter) {
  App* a = &app;  // the application lives as long as the process
  // Waking reaches the state through the application; without it nothing
  // happens. A failed emit or wake is of no consequence to the watcher.
  auto wake = [a] {
    if (a->state) wake_engine(*a->state);
  };
  switch (starter) {
    case WatchStarter::Start:
      return [a, wake](std::uint64_t n) {
        emit_files_enqueued(*a, n);
        wake();
      };
    case WatchStarter::ResumePending:
      return [a](std::uint64_t n) { emit_files_enqueued(*a, n); };
    case WatchStarter::CameraStart:
      return [wake](std::uint64_t) { wake(); };
  }
  return nullptr;
}

uc::Status start_watcher(AppState& state, const JobInfo& job, uc::EnqueueCallback callback,
                         uc::WatchTimings timings) {
  bool include_raw = false;
  if (job.include_raw) include_raw = !settings_snapshot(state).camera.has_value();

  uc::WatchJob watch{job.folder, job.function_id, job.wedding_id, include_raw};
  // The new thread starts before the old one is stopped: for the moment of
  // the join both may queue, and the queue inserts no file twice.
  std::shared_ptr<uc::WatcherHandle> fresh = TRY(uc::spawn_watcher(std::move(watch), state.queue,
                                                                   std::move(callback), timings));
  std::shared_ptr<uc::WatcherHandle> previous;
  {
    auto slot = state.watcher.lock();
    previous = std::move(*slot);
    if (previous) previous->stop();
    *slot = std::move(fresh);
  }
  return {};
}

uc::Status stop_workers(AppState& state) {
  // The watcher goes first, and its lock is released before the engine lock
  // is taken: a watcher callback may be waiting for the engine lock.
  {
    std::shared_ptr<uc::WatcherHandle> watcher;
    {
      auto slot = state.watcher.lock();
      watcher = std::move(*slot);
      *slot = nullptr;
      if (watcher) watcher->stop();
    }
  }
  {
    std::shared_ptr<uc::EngineHandle> engine;
    {
      auto slot = state.engine.lock();
      engine = std::move(*slot);
      *slot = nullptr;
      if (engine) engine->stop();
    }
  }
  return {};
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
      LOG_WARN(kTarget, "could not re-watch {}: {}", uc::lossy_utf8(s.job->folder), st.error().text());
  }
  return session_snapshot_json(*state);
}

void cmd_cancel_job(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app] { return cancel_job(*app); });
}

void cmd_resume_pending(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app] { return resume_pending(*app); });
}

}  // namespace app
