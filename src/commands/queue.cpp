#include "src/commands/queue.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/drives.hpp"
#include "common/text.hpp"
#include "core/scan/scan.hpp"
#include "src/commands/table.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/job_changes.hpp"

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
uc::Status go_on(JobChangeLock& held, bool resume, bool start_if_none) HOLDS_JOB_CHANGE TAKES_ENGINE_STEP {
  AppState& state = held.state();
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
    JobChangeLock held(*state);
    TRY_VOID(go_on(held, true, true));
    return uc::Json(nullptr);
  });
}

namespace {

// A failed file as it is on disk now, where that differs from its row.
struct FailedFileNow {
  int64_t id = 0;
  uint64_t size = 0;
  int64_t mtime = 0;
};

// A file that failed because it changed after it was queued would fail
// again at once with its old size: it is retried as it is on disk now.
// Only looked at here; nothing changes. Each drive's files are looked at on
// a thread of their own (common/drives.hpp): a drive that does not answer
// is not waited for, and its files are retried as they were queued, to
// wait for it as its other photos do.
uc::Result<std::vector<FailedFileNow>> look_at_failed_files(uc::UploadQueue& queue, const Timings& timings)
    TAKES_QUEUE_LOCK WAITS {
  struct Failed {
    int64_t id;
    std::string path;
    uint64_t size;
    int64_t mtime;
  };
  std::map<std::string, std::vector<Failed>> by_drive;
  for (const auto& row : TRY(queue.list_by_status(uc::UploadStatus::Failed, -1)))
    by_drive[uc::drives::drive_of(row.path)].push_back({row.id, row.path, row.size, row.mtime});
  std::vector<FailedFileNow> changed;
  for (auto& [drive, files] : by_drive) {
    auto found = uc::drives::look_on<std::vector<FailedFileNow>>(
        drive, drive, timings.stall_after,
        [files = std::move(files)]() WAITS -> uc::Result<std::vector<FailedFileNow>> {
          std::vector<FailedFileNow> out;
          for (const Failed& row : files) {
            auto now = uc::stat_photo(row.path);
            uc::drives::progressed();
            if (!now.ok() || !now->has_value()) continue;  // gone: the engine reports it
            const uc::ScannedFile& f = **now;
            if (static_cast<uint64_t>(f.size) == row.size && static_cast<int64_t>(f.mtime) == row.mtime) continue;
            out.push_back({row.id, static_cast<uint64_t>(f.size), static_cast<int64_t>(f.mtime)});
          }
          return out;
        });
    if (found.ok()) changed.insert(changed.end(), found->begin(), found->end());
  }
  return changed;
}

}  // namespace

void cmd_retry_failed(Ctx& ctx) {
  auto state = ARG(ctx, app_state(ctx.app));
  const Timings timings = ctx.app.timings;
  ctx.pool([state, timings]() TAKES_JOB_CHANGE -> uc::Result<uc::Json> {
    // The failed files are looked at on disk, which may not answer at once,
    // before job_change is taken; the rows change after the table's say on
    // what came meanwhile (src/upload/job_changes.cpp).
    const JobTicket seen = job_ticket(*state);
    const std::vector<FailedFileNow> now = TRY(look_at_failed_files(*state->queue, timings));
    JobChangeLock held(*state);
    TRY_VOID(refuse_if_changed(held, Waiter::RetryFailed, seen, "the failed files were being checked",
                               "nothing was retried."));
    for (const FailedFileNow& f : now) TRY(state->queue->refresh_failed_file(f.id, f.size, f.mtime));
    uint64_t changed = TRY(state->queue->reset_failed());
    TRY_VOID(go_on(held, false, changed > 0));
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
