// The look commands: `look_choose`, `look_preview`, `look_stills`,
// `look_start`, `look_status`, `look_stop`, `look_clear` and `look_reveal`.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/look/stills.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/look_state.hpp"

namespace app {
namespace {

constexpr const char* kAlreadyRunning = "A look is already being applied. Stop it first, or wait for it to finish.";

// The checks of a start, on the blocking pool: the tool search (a
// "-version" run of each tool) and the strength, the two folders and the
// look itself; then the job that "video-look" runs.
uc::Result<LookState::Begin> check_look_start(const footage::LookArgs& args) WAITS {
  auto job = TRY(footage::check_look_job(args));
  if (!uc::fs::is_folder(args.folder)) return uc::Error("Choose the folder of clips.");
  if (!uc::fs::is_folder(args.destination)) return uc::Error("Choose a folder for the graded copies.");
  // Read and checked once: the job stages this table, not the file again.
  job.checked_look = TRY(footage::read_plain_cube(args.cube, nullptr)).text;
  return LookState::Begin{{}, [job = std::move(job)](const auto& report, const auto& stop) {
                            return footage::run_look_job(job, report, stop);
                          }};
}

void cmd_look_choose(Ctx& ctx) {
  App& app = ctx.app;
  ctx.pool([&app]() -> uc::Result<uc::Json> {
    auto chosen = app.shell.choose_file("Choose the look (.cube LUT)", "LUT", {"cube", "CUBE"});
    if (!chosen) return uc::Json(nullptr);
    std::string path = uc::lossy_utf8(*chosen);
    auto cube = TRY(footage::parse_cube(path));
    return uc::Json{{"path", path}, {"cube", footage::to_json(cube)}};
  });
}

void cmd_look_preview(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  ctx.pool([folder]() WAITS -> uc::Result<uc::Json> {
    const std::string canonical = TRY(uc::fs::canonical(folder).context("Open the folder of clips"));
    auto plan = footage::plan_graded_copies(canonical);
    uint64_t bytes = 0;
    for (const auto& copy : plan) {
      struct stat st;
      std::string path = canonical + "/" + copy.source;
      if (::stat(path.c_str(), &st) == 0) bytes += uint64_t(st.st_size);
    }
    return uc::Json{{"clips", uint64_t(plan.size())}, {"bytes", bytes}};
  });
}

void cmd_look_stills(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<footage::LookArgs>("args", footage::look_args_from_json));
  // The tool search runs "-version" children: on the blocking pool, with
  // the rest of the stills.
  ctx.pool([args = std::move(args)]() -> uc::Result<uc::Json> {
    auto job = TRY(footage::check_look_job(args));
    auto stills = TRY(footage::make_look_stills(job));
    return footage::to_json(stills);
  });
}

void cmd_look_start(Ctx& ctx, LookState& job) {
  auto args = ARG(ctx, ctx.args.record<footage::LookArgs>("args", footage::look_args_from_json));
  ctx.pool([&job, args = std::move(args)]() WAITS -> uc::Result<uc::Json> {
    return job.to_json(
        TRY(job.start(kAlreadyRunning, "video-look", [&]() WAITS { return check_look_start(args); })));
  });
}

void cmd_look_reveal(Ctx& ctx, LookState& job) {
  auto status = job.snapshot();
  if (!status.outcome) return ctx.fail(uc::Error("There are no finished copies to show."));
  // The file manager is asked over the session bus, which may take seconds
  // to answer: that wait belongs on the blocking pool.
  ShellServices& shell = ctx.app.shell;
  ctx.pool([&shell, folder = status.outcome->destination]() -> uc::Result<uc::Json> {
    auto opened = shell.show_in_folder(folder);
    if (!opened.ok()) return uc::Error("The folder could not be opened: " + opened.error().text());
    return uc::Json(nullptr);
  });
}

}  // namespace

CommandTable look_commands() {
  static constexpr CommandEntry kTable[] = {
      {"look_choose", cmd_look_choose, /*dialog=*/true},
      {"look_preview", cmd_look_preview},
      {"look_stills", cmd_look_stills},
      {"look_start", with_managed<LookState, cmd_look_start>},
      {"look_status", with_managed<LookState, job_status>},
      {"look_stop", with_managed<LookState, job_stop>},
      {"look_clear", with_managed<LookState, job_clear>},
      {"look_reveal", with_managed<LookState, cmd_look_reveal>},
  };
  return kTable;
}

}  // namespace app
