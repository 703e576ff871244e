// The card backup commands: a preview of the card, and the backup job on its
// thread "card-backup" with start, status, stop and clear. The job's status
// lives in BackupState; progress goes to the page as "backup-progress", at
// most one event every 200 ms besides the last file's and the final one.
#include "src/commands/backup.hpp"

#include <chrono>

#include "common/log.hpp"
#include "common/record.hpp"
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
template <class V, uc::RecordOf<StartArgs> R>
void fields(V& v, R& r) {
  v.path("source", r.source);
  v.path_list("drives", r.drives);
  v.text("name", r.name);
}

uc::Result<StartArgs> decode_start_args(const uc::Json& j) { return uc::read_arguments<StartArgs>(j, "StartArgs"); }

// The work of "card-backup": every report is stored at once, and sent at
// most every 200 ms (counted from the thread's start) besides the last
// file's; the job's own end is always sent.
uc::Result<uc::backup::BackupReport> run_card_backup(const std::string& source,
                                                     const std::vector<std::string>& destinations,
                                                     const BackupState::Report& report,
                                                     const std::atomic<bool>& stop) {
  BackupEventThrottle throttle(std::chrono::steady_clock::now());
  auto outcome = uc::backup::back_up_card(source, destinations, stop, [&](const uc::backup::BackupProgress& p) {
    report(p, throttle.should_send(p, std::chrono::steady_clock::now()));
  });
  if (!outcome.ok() && outcome.error().kind() == uc::ErrorKind::Stopped)
    LOG_INFO(kLogTarget, "card backup of {} stopped", source);
  else if (!outcome.ok())
    LOG_WARN(kLogTarget, "card backup of {} failed: {}", source, outcome.error().text());
  return outcome;
}

// The checks of a start: the destinations, resolved and statted (a drive
// that sleeps can take seconds to answer).
uc::Result<BackupState::Begin> check_backup_start(const StartArgs& args) {
  const std::string folder = uc::backup::backup_folder_name(args.name);
  std::vector<std::string> destinations = uc::backup::backup_destinations(args.drives, folder);
  TRY_VOID(uc::backup::check_backup_destinations(args.source, destinations));
  return BackupState::Begin{{}, [source = args.source, destinations](const auto& report, const auto& stop) {
                              return run_card_backup(source, destinations, report, stop);
                            }};
}

void cmd_backup_preview(Ctx& ctx) {
  auto source = ARG(ctx, ctx.args.path("source"));
  ctx.pool([source]() -> uc::Result<uc::Json> {
    auto preview = TRY(uc::backup::preview_card(source));
    return uc::backup::to_json(preview);
  });
}

void cmd_backup_start(Ctx& ctx, BackupState& job) {
  auto args = ARG(ctx, ctx.args.record<StartArgs>("args", decode_start_args));
  ctx.pool([&job, args = std::move(args)]() -> uc::Result<uc::Json> {
    return job.to_json(TRY(job.start(kBusy, "card-backup", [&] { return check_backup_start(args); })));
  });
}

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
      {"backup_start", with_managed<BackupState, cmd_backup_start>},
      {"backup_status", with_managed<BackupState, job_status>},
      {"backup_stop", with_managed<BackupState, job_stop>},
      {"backup_clear", with_managed<BackupState, job_clear>},
  };
  return kTable;
}

}  // namespace app
