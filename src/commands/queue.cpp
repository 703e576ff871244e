#include "src/commands/queue.hpp"

#include "common/text.hpp"
#include "core/scan/scan.hpp"
#include "src/commands/table.hpp"
#include "src/upload/engine_slot.hpp"

namespace app {

uc::Json failed_file_json(const uc::QueuedFile& row) {
  uc::Json j = uc::Json::object();
  j["id"] = row.id;
  j["filename"] = uc::display_name(row.path);
  j["path"] = uc::lossy_utf8(row.path);
  j["size"] = row.size;
  j["attempts"] = row.attempts;
  j["error"] = row.error ? uc::Json(uc::lossy_utf8(*row.error)) : uc::Json(nullptr);
  return j;
}

namespace {

void cmd_pause(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_ENGINE_SLOT -> uc::Result<uc::Json> {
    Guard slot(state->engine);
    if (*slot) (*slot)->engine().pause();
    return uc::Json(nullptr);
  });
}

// Wakes the engine, or (`start_if_none`) starts one when none runs. Starting
// one is a change of the workers: it is one change of the job, so that a
// command that waited for the service sees it, and one step of the engine
// slot, so that no `start` can stop the engine and start its own between
// the look at the slot and the engine started here.
uc::Status go_on(AppState& state, bool resume, bool start_if_none) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  EngineStep step(held, JobEvent::EngineStarted);
  {
    Guard slot(state.engine);
    if (*slot) {
      if (resume)
        (*slot)->engine().resume();
      else
        (*slot)->engine().wake();
      return {};
    }
  }
  if (!start_if_none) return {};
  return step.start();
}

void cmd_resume(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    TRY_VOID(go_on(*state, true, true));
    return uc::Json(nullptr);
  });
}

namespace {

// A file that failed because it changed after it was queued would fail
// again at once with its old size: it is retried as it is on disk now.
uc::Status refresh_failed_files(uc::UploadQueue& queue) TAKES_QUEUE_LOCK {
  auto rows = TRY(queue.list_by_status(uc::UploadStatus::Failed, -1));
  for (const auto& row : rows) {
    auto now = uc::stat_photo(row.path);
    if (!now.ok() || !now->has_value()) continue;  // gone: the engine reports it
    const uc::ScannedFile& f = **now;
    if (static_cast<uint64_t>(f.size) == row.size && static_cast<int64_t>(f.mtime) == row.mtime) continue;
    TRY(queue.refresh_failed_file(row.id, static_cast<uint64_t>(f.size), static_cast<int64_t>(f.mtime)));
  }
  return {};
}

}  // namespace

void cmd_retry_failed(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    TRY_VOID(refresh_failed_files(*state->queue));
    uint64_t changed = TRY(state->queue->reset_failed());
    TRY_VOID(go_on(*state, false, changed > 0));
    return uc::Json(changed);
  });
}

void cmd_failed_list(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_QUEUE_LOCK -> uc::Result<uc::Json> {
    auto rows = TRY(state->queue->list_by_status(uc::UploadStatus::Failed, 10000));
    uc::Json out = uc::Json::array();
    for (const auto& row : rows) out.push_back(failed_file_json(row));
    return out;
  });
}

void cmd_stats(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state]() TAKES_ENGINE_SLOT -> uc::Result<uc::Json> {
    auto stats = TRY(upload_stats(*state));
    return uc::to_json(stats);
  });
}

}  // namespace

CommandTable queue_commands() {
  static constexpr CommandEntry kTable[] = {
      {"pause", cmd_pause},
      {"resume", cmd_resume},
      {"retry_failed", cmd_retry_failed},
      {"failed_list", cmd_failed_list},
      {"stats", cmd_stats},
  };
  return kTable;
}

}  // namespace app
