#include "src/commands/footage.hpp"

#include <sys/stat.h>

#include <array>

#include "common/text.hpp"
#include "footage/media.hpp"
#include "footage/run.hpp"
#include "footage/stopped.hpp"
#include "footage/tools.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/footage_state.hpp"

namespace app {

uc::Json footage_status_json(const FootageStatus& s) {
  uc::Json j = uc::Json::object();
  j["running"] = s.running;
  j["progress"] = s.progress ? footage::progress_json(*s.progress) : uc::Json(nullptr);
  j["outcome"] = s.outcome ? footage::outcome_json(*s.outcome) : uc::Json(nullptr);
  j["stopped"] = s.stopped;
  j["error"] = uc::json_or_null(s.error);
  j["undated"] = s.undated;
  j["same_day_without_times"] = s.same_day_without_times;
  return j;
}

namespace footage_job {
namespace {

uc::Result<std::optional<std::string>> opt_string(const uc::Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(uc::as_string(v)));
}

uc::Result<footage::Day> day_from_json(const uc::Json& j) {
  TRY_VOID(uc::expect_object(j, "struct Day"));
  footage::Day d;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "name") d.name = TRY(uc::as_string(*it));
    else if (k == "date") d.date = TRY(opt_string(*it));
    else if (k == "start_time") d.start_time = TRY(opt_string(*it));
  }
  if (!j.contains("name")) return uc::Error("missing field `name`");
  return d;
}

}  // namespace

uc::Result<StartArgs> start_args_from_json(const uc::Json& j) {
  TRY_VOID(uc::expect_object(j, "struct StartArgs"));
  StartArgs a;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "folder") a.folder = TRY(uc::as_string(*it));
    else if (k == "destination") a.destination = TRY(uc::as_string(*it));
    else if (k == "title") a.title = TRY(uc::as_string(*it));
    else if (k == "tools_folder") a.tools_folder = TRY(opt_string(*it));
    else if (k == "days") {
      if (!it->is_array()) return uc::Error(uc::type_error(*it, "a sequence"));
      for (const auto& d : *it) a.days.push_back(TRY(day_from_json(d)));
    }
  }
  static constexpr std::array<std::string_view, 3> kRequired = {"folder", "destination", "title"};
  for (auto key : kRequired)
    if (!j.contains(key)) return uc::Error("missing field `" + std::string(key) + "`");
  return a;
}

}  // namespace footage_job

namespace {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Job<FootageStatus>& footage_job_of(App& app) { return app.footage->job; }

void footage_runner(App* app, footage::FootageJob job, std::shared_ptr<std::atomic<bool>> stop) {
  Job<FootageStatus>& j = footage_job_of(*app);
  auto report = [app, &j](const footage::FootageProgress& p) {
    FootageStatus copy = j.update([&](FootageStatus& s) { s.progress = p; });
    j.emit(app->shell, copy);
  };
  auto result = footage::sort_footage(job, report, *stop);
  FootageStatus copy = j.update([&](FootageStatus& s) {
    s.running = false;
    if (result.ok())
      s.outcome = std::move(result).value();
    else if (footage::is_stopped(result.error()))
      s.stopped = true;
    else
      s.error = result.error().text();
  });
  j.emit(app->shell, copy);
}

uc::Result<uc::Json> footage_start(App& app, const footage_job::StartArgs& args) {
  Job<FootageStatus>& j = footage_job_of(app);
  const char* kBusy = "Footage is already being sorted. Stop it first, or wait for it to finish.";
  if (j.snapshot().running) return uc::Error(kBusy);
  if (!is_folder(args.folder)) return uc::Error("Choose the folder that holds the wedding's footage.");
  if (!is_folder(args.destination)) return uc::Error("Choose a folder to save the project in.");
  auto tools = footage::find_tools(args.tools_folder);
  if (!tools) return uc::Error("FFmpeg was not found on this computer.");

  std::string title = footage::project_title(args.title);
  footage::DayPlan plan = footage::plan_days(args.days);
  std::string proposed = footage::choose_project_path(args.destination, footage::project_stem(args.title));
  std::string project = TRY(footage::check_project_path(args.folder, proposed));

  FootageStatus initial;
  initial.running = true;
  initial.undated = plan.undated;
  initial.same_day_without_times = plan.same_day_without_times;
  // Checked and set in one lock hold, so two quick starts never run two
  // jobs; the stop flag is cleared only once this start has won.
  if (!j.try_begin(initial)) return uc::Error(kBusy);

  footage::FootageJob job{args.folder, project, std::move(plan.windows), title, tools->ffmpeg, tools->ffprobe};
  App* a = &app;
  auto stop = j.stop_flag();
  TRY_VOID(j.launch("footage", [a, job = std::move(job), stop]() mutable { footage_runner(a, std::move(job), stop); }));
  return footage_status_json(initial);
}

uc::Result<uc::Json> footage_preview(const std::string& folder) {
  if (!is_folder(folder)) return uc::Error(folder + " is not a folder that can be read");
  auto files = footage::find_media_files(folder);
  uint64_t bytes = 0;
  std::vector<std::pair<std::string, uint64_t>> cameras;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
    std::string cam = footage::camera_name(folder, f);
    auto it = std::find_if(cameras.begin(), cameras.end(), [&](const auto& c) { return c.first == cam; });
    if (it == cameras.end())
      cameras.emplace_back(std::move(cam), 1);
    else
      ++it->second;
  }
  uc::Json list = uc::Json::array();
  for (const auto& [name, count] : cameras) {
    uc::Json c = uc::Json::object();
    c["name"] = name;
    c["files"] = count;
    list.push_back(std::move(c));
  }
  uc::Json out = uc::Json::object();
  out["files"] = static_cast<uint64_t>(files.size());
  out["bytes"] = bytes;
  out["cameras"] = std::move(list);
  return out;
}

void cmd_footage_tools(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.opt_text("folder"));
  ctx.pool([folder = std::move(folder)]() -> uc::Result<uc::Json> {
    uc::Json j = uc::Json::object();
    j["found"] = footage::find_tools(folder).has_value();
    return j;
  });
}

void cmd_footage_preview(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  ctx.pool([folder = std::move(folder)]() -> uc::Result<uc::Json> { return footage_preview(folder); });
}

void cmd_footage_start(Ctx& ctx) {
  auto args = ARG(ctx, ctx.args.record<footage_job::StartArgs>("args", footage_job::start_args_from_json));
  ctx.finish(footage_start(ctx.app, args));
}

void cmd_footage_status(Ctx& ctx) { ctx.finish(footage_status_json(footage_job_of(ctx.app).snapshot())); }

void cmd_footage_stop(Ctx& ctx) { ctx.finish(footage_status_json(footage_job_of(ctx.app).request_stop())); }

void cmd_footage_clear(Ctx& ctx) { ctx.finish(footage_status_json(footage_job_of(ctx.app).clear())); }

void cmd_footage_reveal(Ctx& ctx) {
  auto snap = footage_job_of(ctx.app).snapshot();
  if (!snap.outcome) return ctx.fail(uc::Error("There is no finished project to show."));
  const std::string& project = snap.outcome->project;
  struct stat st {};
  if (::lstat(project.c_str(), &st) != 0)
    return ctx.fail(uc::Error("The folder could not be opened: " + project + " no longer exists"));
  auto shown = ctx.app.shell.show_in_folder(project);
  if (!shown.ok()) return ctx.fail(uc::Error("The folder could not be opened: " + shown.error().text()));
  ctx.finish(uc::Json(nullptr));
}

}  // namespace

CommandTable footage_commands() {
  static constexpr CommandEntry kTable[] = {
      {"footage_tools", cmd_footage_tools},   {"footage_preview", cmd_footage_preview},
      {"footage_start", cmd_footage_start},   {"footage_status", cmd_footage_status},
      {"footage_stop", cmd_footage_stop},     {"footage_clear", cmd_footage_clear},
      {"footage_reveal", cmd_footage_reveal},
  };
  return kTable;
}

}  // namespace app
