// The card backup commands: a preview of the card, and the backup job on its
// thread "card-backup" with start, status, stop and clear. The job's status
// lives in BackupState; progress goes to the page as "backup-progress", at
// most one event every 200 ms besides the last file's and the final one.
#include "src/commands/backup.hpp"

#include <chrono>

#include "common/log.hpp"
#include "core/backup/backup.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/backup_state.hpp"

namespace app {

namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib::backup";
constexpr const char* kBusy = "A card is already being backed up. Stop it first, or wait for it to finish.";

struct StartArgs {
  std::string source;
  std::vector<std::string> drives;
  std::string name;
};

uc::Result<StartArgs> decode_start_args(const uc::Json& j) {
  TRY_VOID(uc::expect_object(j, "struct StartArgs"));
  StartArgs a;
  a.source = TRY(uc::field_path(j, "source"));
  a.drives = TRY(uc::field_path_list(j, "drives"));
  a.name = TRY(uc::field_string(j, "name"));
  return a;
}

uc::backup::BackupStatus running_status() {
  uc::backup::BackupStatus s;
  s.running = true;
  return s;
}

// The body of "card-backup".
void run_card_backup(App& app, std::string source, std::vector<std::string> destinations) {
  BackupJob& job = app.backup->job;
  const std::shared_ptr<std::atomic<bool>> stop = job.stop_flag();
  BackupEventThrottle throttle(std::chrono::steady_clock::now());

  auto record_backup_progress = [&](const uc::backup::BackupProgress& p) {
    auto copy = job.update([&](uc::backup::BackupStatus& s) { s.progress = p; });
    if (throttle.should_send(p, std::chrono::steady_clock::now())) job.emit(app.shell, copy);
  };
  auto outcome = uc::backup::back_up_card(source, destinations, *stop, record_backup_progress);

  auto final_status = job.update([&](uc::backup::BackupStatus& s) {
    s.running = false;
    if (outcome.ok()) {
      s.report = std::move(outcome).value();
    } else if (outcome.error().kind() == uc::ErrorKind::Stopped) {
      s.stopped = true;
    } else {
      s.error = outcome.error().text();
    }
  });
  if (final_status.stopped) LOG_INFO(kLogTarget, "card backup of {} stopped", source);
  if (final_status.error) LOG_WARN(kLogTarget, "card backup of {} failed: {}", source, *final_status.error);
  job.emit(app.shell, final_status);
}

void cmd_backup_preview(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  ctx.pool([source]() -> uc::Result<uc::Json> {
    auto preview = TRY(uc::backup::preview_card(source));
    return uc::backup::to_json(preview);
  });
}

void cmd_backup_start(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<StartArgs>("args", decode_start_args));
  BackupJob& job = ctx.app.backup->job;
  if (job.snapshot().running) return ctx.fail(uc::Error(kBusy));
  const std::string folder = uc::backup::backup_folder_name(args.name);
  std::vector<std::string> destinations = uc::backup::backup_destinations(args.drives, folder);
  if (auto checked = uc::backup::check_backup_destinations(args.source, destinations); !checked.ok())
    return ctx.fail(checked.error());
  // The test for a running backup and the reset of the status are one hold
  // of the lock, so two starts that overlap cannot both begin.
  if (!job.try_begin(running_status())) return ctx.fail(uc::Error(kBusy));
  App& app = ctx.app;
  auto launched = job.launch("card-backup", [&app, source = args.source, destinations]() mutable {
    run_card_backup(app, std::move(source), std::move(destinations));
  });
  if (!launched.ok()) return ctx.fail(launched.error());
  ctx.finish(uc::backup::to_json(running_status()));
}

void cmd_backup_status(Ctx& ctx) { ctx.finish(uc::backup::to_json(ctx.app.backup->job.snapshot())); }

void cmd_backup_stop(Ctx& ctx) { ctx.finish(uc::backup::to_json(ctx.app.backup->job.request_stop())); }

void cmd_backup_clear(Ctx& ctx) { ctx.finish(uc::backup::to_json(ctx.app.backup->job.clear())); }

}  // namespace

bool BackupEventThrottle::should_send(const uc::backup::BackupProgress& p, std::chrono::steady_clock::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (duration_cast<milliseconds>(now - last_).count() < 200 && p.done_files != p.total_files) return false;
  last_ = now;
  return true;
}

CommandTable backup_commands() {
  static constexpr CommandEntry kTable[] = {
      {"backup_preview", cmd_backup_preview},
      {"backup_start", cmd_backup_start},
      {"backup_status", cmd_backup_status},
      {"backup_stop", cmd_backup_stop},
      {"backup_clear", cmd_backup_clear},
  };
  return kTable;
}

}  // namespace app
