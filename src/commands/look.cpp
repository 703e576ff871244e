// The look commands: `look_choose`, `look_preview`, `look_stills`,
// `look_start`, `look_status`, `look_stop`, `look_clear` and `look_reveal`.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>

#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/look/stills.hpp"
#include "footage/stopped.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/look_state.hpp"

namespace app {
namespace {

constexpr const char* kAlreadyRunning = "A look is already being applied. Stop it first, or wait for it to finish.";

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The thread "video-look": runs the job, stores each report and the end in
// the status and sends the status after every change. The lock is held only
// to store; the copy is sent after it is released.
void look_runner(App& app, std::shared_ptr<LookState> state, footage::LookJob job) {
  auto stop = state->stop_flag();
  auto report = [&](const footage::LookProgress& p) {
    auto copy = state->update([&](LookStatus& s) { s.progress = p; });
    state->emit(app.shell, copy);
  };
  auto result = footage::run_look_job(job, report, *stop);
  auto copy = state->update([&](LookStatus& s) {
    s.running = false;
    if (result.ok()) {
      s.outcome = std::move(*result);
    } else if (footage::is_stopped(result.error())) {
      s.stopped = true;
    } else {
      s.error = result.error().text();
    }
  });
  state->emit(app.shell, copy);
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
  auto folder = ARG(ctx, ctx.args.text("folder"));
  ctx.pool([folder]() -> uc::Result<uc::Json> {
    char buf[PATH_MAX];
    if (!::realpath(folder.c_str(), buf)) {
      return uc::Error(uc::os_error_text(errno)).context("Open the folder of clips");
    }
    std::string canonical = buf;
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
  auto job = footage::check_look_job(args);
  if (!job.ok()) return ctx.fail(job.error());
  ctx.pool([job = std::move(*job)]() -> uc::Result<uc::Json> {
    auto stills = TRY(footage::make_look_stills(job));
    return footage::to_json(stills);
  });
}

void cmd_look_start(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<footage::LookArgs>("args", footage::look_args_from_json));
  auto state = ctx.app.look;
  if (state->snapshot().running) return ctx.fail(uc::Error(kAlreadyRunning));
  auto job = footage::check_look_job(args);
  if (!job.ok()) return ctx.fail(job.error());
  if (!is_folder(args.folder)) return ctx.fail(uc::Error("Choose the folder of clips."));
  if (!is_folder(args.destination)) return ctx.fail(uc::Error("Choose a folder for the graded copies."));
  if (auto cube = footage::parse_cube(args.cube); !cube.ok()) return ctx.fail(cube.error());

  LookStatus initial;
  initial.running = true;
  // The running check above and this start are apart; the start itself is
  // a test-and-set, so two starts that arrive together run one job.
  if (!state->try_begin(initial)) return ctx.fail(uc::Error(kAlreadyRunning));
  App& app = ctx.app;
  auto started = state->launch("video-look", [&app, state, job = std::move(*job)] { look_runner(app, state, job); });
  if (!started.ok()) {
    state->clear();
    return ctx.fail(started.error());
  }
  ctx.finish(look_status_json(initial));
}

void cmd_look_status(Ctx& ctx) { ctx.finish(look_status_json(ctx.app.look->snapshot())); }

void cmd_look_stop(Ctx& ctx) { ctx.finish(look_status_json(ctx.app.look->request_stop())); }

void cmd_look_clear(Ctx& ctx) { ctx.finish(look_status_json(ctx.app.look->clear())); }

void cmd_look_reveal(Ctx& ctx) {
  auto status = ctx.app.look->snapshot();
  if (!status.outcome) return ctx.fail(uc::Error("There are no finished copies to show."));
  auto opened = ctx.app.shell.show_in_folder(status.outcome->destination);
  if (!opened.ok()) return ctx.fail(uc::Error("The folder could not be opened: " + opened.error().text()));
  ctx.finish(uc::Json(nullptr));
}

}  // namespace

CommandTable look_commands() {
  static constexpr CommandEntry kTable[] = {
      {"look_choose", cmd_look_choose, /*dialog=*/true},
      {"look_preview", cmd_look_preview},
      {"look_stills", cmd_look_stills},
      {"look_start", cmd_look_start},
      {"look_status", cmd_look_status},
      {"look_stop", cmd_look_stop},
      {"look_clear", cmd_look_clear},
      {"look_reveal", cmd_look_reveal},
  };
  return kTable;
}

}  // namespace app
