#include "src/upload/engine_slot.hpp"

#include "common/log.hpp"
#include "core/api/client.hpp"
#include "core/watch/watcher.hpp"

namespace app {
namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib";

// The client the engine works with: in camera mode the camera's own token,
// limited to the camera session's function, watched for the service's end
// of the session; otherwise the signed-in user's.
struct EngineClient {
  std::shared_ptr<uc::UploadApi> api;
  std::shared_ptr<CameraRefusals> camera;
};

uc::Result<EngineClient> engine_client(AppState& state) TAKES_SETTINGS_LOCK {
  Settings s = settings_snapshot(state);
  if (s.camera) {
    auto client = TRY(uc::ApiClient::create(s.api_base, s.camera->upload_token));
    client->set_camera_function_id(s.camera->session.function_id);
    auto refusals = std::make_shared<CameraRefusals>(state.weak_from_this());
    return EngineClient{watch_camera_calls(std::move(client), refusals), refusals};
  }
  auto client = TRY(signed_in_client(state));
  return EngineClient{std::shared_ptr<uc::UploadApi>(std::move(client)), nullptr};
}

}  // namespace

EngineStep::~EngineStep() {
  if (kept_from_new_work_) kept_from_new_work_->engine().release_new_work();
  state_.engine_swap.give_back();
}

bool EngineStep::running() const { return engine_running(state_); }

void EngineStep::hold_current() {
  // No other step changes the slot meanwhile; the hold itself may wait for
  // the engine's read of the queue, so it is taken outside the engine lock.
  std::shared_ptr<uc::EngineHandle> current = state_.engine.get();
  if (!current || current == kept_from_new_work_) return;
  current->engine().hold_new_work();
  kept_from_new_work_ = std::move(current);
}

bool EngineStep::stop() {
  std::shared_ptr<uc::EngineHandle> old;
  {
    Guard slot(state_.engine);
    old = std::move(*slot);
    *slot = nullptr;
  }
  if (!old) return false;
  if (old == kept_from_new_work_) kept_from_new_work_.reset();  // a stopped engine needs no release
  held_.record(why_);
  // Not joined: a worker may be blocked in a read of a photo on a share
  // that stopped answering, and nothing under job_change waits for that.
  // Cut off, the engine writes no row and sends no request; its threads
  // end on their own.
  if (auto st = old->cut_off(); !st.ok())
    LOG_WARN(kLogTarget, "the stopped engine's files stay to be re-queued by the next engine: {}", st.error().text());
  return true;
}

uc::Result<HeldEngine> EngineStep::hold_next_with(std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config) {
  config.start_paused = true;
  auto handle = TRY(uc::spawn_engine(state_.queue, std::move(api), std::move(config)));
  return HeldEngine(std::move(handle));
}

uc::Result<HeldEngine> EngineStep::hold_next() {
  auto client = TRY(engine_client(state_));
  uc::EngineConfig config;
  config.stall_after = state_.stall_after;
  HeldEngine held = TRY(hold_next_with(std::move(client.api), std::move(config)));
  held.camera_ = std::move(client.camera);
  return held;
}

void EngineStep::start_held(HeldEngine next) {
  // The old engine is cut off before the new one works: two never work on
  // the queue at once.
  stop();
  held_.record(why_);
  if (next.camera_) next.camera_->arm(next.handle_);
  // Let go before it is in the slot, as a freshly spawned engine would be:
  // a pause that finds it there stays.
  next.handle_->engine().resume();
  state_.engine.set(std::move(next.handle_));
}

uc::Status EngineStep::start_with(std::shared_ptr<uc::UploadApi> api, uc::EngineConfig config) {
  auto next = TRY(hold_next_with(std::move(api), std::move(config)));
  start_held(std::move(next));
  return {};
}

uc::Status EngineStep::start() {
  auto next = TRY(hold_next());
  start_held(std::move(next));
  return {};
}

bool stop_engine(JobChangeLock& held, JobEvent why) { return EngineStep(held, why).stop(); }

uc::Status start_engine_with(JobChangeLock& held, JobEvent why, std::shared_ptr<uc::UploadApi> api,
                             uc::EngineConfig config) {
  return EngineStep(held, why).start_with(std::move(api), std::move(config));
}

uc::Status start_engine(JobChangeLock& held, JobEvent why) { return EngineStep(held, why).start(); }

bool wake_engine(AppState& state) {
  Guard slot(state.engine);
  if (!*slot) return false;
  (*slot)->engine().wake();
  return true;
}

bool engine_running(AppState& state) {
  return state.engine.with([](const std::shared_ptr<uc::EngineHandle>& h) { return h != nullptr; });
}

std::optional<std::string> watch_problem(AppState& state) {
  return state.watcher.with([](const std::shared_ptr<uc::WatcherHandle>& w) -> std::optional<std::string> {
    if (!w) return std::nullopt;
    return w->problem();
  });
}

bool watcher_ended(AppState& state) {
  return state.watcher.with([](const std::shared_ptr<uc::WatcherHandle>& w) { return w && w->ended_on_its_own(); });
}

uc::Result<uc::UploadStats> upload_stats(AppState& state) {
  // Read before the engine lock is taken: the watcher lock is never taken
  // under it.
  std::optional<std::string> watch = watch_problem(state);
  auto from_engine = [&]() TAKES_ENGINE_SLOT -> std::optional<uc::Result<uc::UploadStats>> {
    Guard slot(state.engine);
    // The engine lock stays held while its figures are read, so no stop or
    // replacement of the engine happens in between.
    if (*slot) return uc::engine_stats((*slot)->engine());
    return std::nullopt;
  }();
  uc::UploadStats stats;
  if (from_engine) {
    stats = TRY(std::move(*from_engine));
  } else {
    auto counts = TRY(state.queue->counts());
    stats = uc::stats_from_counts(counts);
  }
  // A watched folder that no longer queues new photos shows where the
  // engine's own failures show, unless the engine has one of its own.
  if (!stats.last_error && watch) stats.last_error = std::move(watch);
  return stats;
}

}  // namespace app
