/*
 * Serves the footage commands: a tool check, a folder preview, and the sorting job, which is
 * started, watched, stopped, cleared and revealed through one shared FootageState. A start decodes
 * its `args` record and hands job.start a callable running check_footage_start on the pool. The
 * Begin it returns holds an initial status carrying the day plan's two flags, and the sorting work
 * for the thread "footage". The preview and reveal only read the disk or the job's last outcome.
 */
#include "src/commands/footage.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "footage/probe/media.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/tools.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/footage_state.hpp"

namespace app {

namespace footage_job {

uc::Result<StartArgs> start_args_from_json(const uc::Json& j) { return uc::read_arguments<StartArgs>(j, "StartArgs"); }

}  // namespace footage_job

namespace {

constexpr const char* kBusy = "Footage is already being sorted. Stop it first, or wait for it to finish.";

// The checks of a start, on the blocking pool: the two folders, the tool
// search (a "-version" run of each tool), the day windows and the project's
// name; then the job that "footage" runs.
uc::Result<FootageState::Begin> check_footage_start(const footage_job::StartArgs& args) WAITS {
  // The checks run in this order: with both folders missing the message names the footage folder,
  // and the tools are searched only once both folders exist.
  if (!uc::fs::is_folder(args.folder)) return uc::Error("Choose the folder that holds the wedding's footage.");
  if (!uc::fs::is_folder(args.destination)) return uc::Error("Choose a folder to save the project in.");
  auto tools = footage::find_tools(args.tools_folder);
  if (!tools) return uc::Error("FFmpeg was not found on this computer.");

  std::string title = footage::project_title(args.title);
  footage::DayPlan plan = footage::plan_days(args.days);
  // The path is proposed from the destination and the title's stem, then checked against the
  // footage folder; the job gets the checked path, not the proposal.
  std::string proposed = footage::choose_project_path(args.destination, footage::project_stem(args.title));
  std::string project = TRY(footage::check_project_path(args.folder, proposed));

  // Only the plan's two flags go into the status; its windows are moved into the job, so
  // plan.windows must not be read after that.
  FootageStatus initial;
  initial.undated = plan.undated;
  initial.same_day_without_times = plan.same_day_without_times;
  footage::FootageJob job{args.folder, project, std::move(plan.windows), title, tools->ffmpeg, tools->ffprobe};
  // The job is moved into the work, so each start keeps its own; report and stop are supplied when
  // FootageState runs it.
  return FootageState::Begin{std::move(initial), [job = std::move(job)](const auto& report, const auto& stop) {
                               return footage::sort_footage(job, report, stop);
                             }};
}

// One camera's count of media files in a preview.
struct CameraFiles {
  std::string name;
  uint64_t files = 0;
};
template <class V, uc::RecordOf<CameraFiles> R>
void fields(V& v, R& r) {
  v.text("name", r.name);
  v.u64("files", r.files);
}

struct FootagePreview {
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::vector<CameraFiles> cameras;  // in the order of their first file
};
template <class V, uc::RecordOf<FootagePreview> R>
void fields(V& v, R& r) {
  v.u64("files", r.files);
  v.u64("bytes", r.bytes);
  v.list("cameras", r.cameras);
}

// Counts the media files, sums their sizes and groups them by camera. A file whose stat fails
// still counts in files and in its camera but adds no bytes. Example: if camera_name gives A, B, A
// for three files, cameras is [A:2, B:1].
uc::Result<uc::Json> footage_preview(const std::string& folder) WAITS {
  if (!uc::fs::is_folder(folder)) return uc::Error(uc::path_head(folder) + " is not a folder that can be read");
  auto files = footage::find_media_files(folder);
  FootagePreview preview;
  preview.files = files.size();
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) == 0) preview.bytes += static_cast<uint64_t>(st.st_size);
    std::string cam = footage::camera_name(folder, f);
    auto& cameras = preview.cameras;
    // A linear search over the cameras seen so far keeps first-seen order.
    auto it = std::find_if(cameras.begin(), cameras.end(), [&](const auto& c) { return c.name == cam; });
    if (it == cameras.end())
      cameras.push_back({std::move(cam), 1});
    else
      ++it->files;
  }
  return uc::write_record(preview);
}

void cmd_footage_tools(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.opt_path("folder"));
  ctx.pool([folder = std::move(folder)]() -> uc::Result<uc::Json> {
    uc::Json j = uc::Json::object();
    // Only whether the tools were found is answered; an absent folder is passed to find_tools as
    // it is.
    j["found"] = footage::find_tools(folder).has_value();
    return j;
  });
}

void cmd_footage_preview(Ctx& ctx) {
  auto folder = ARG(ctx, ctx.args.path("folder"));
  ctx.pool([folder = std::move(folder)]() WAITS -> uc::Result<uc::Json> { return footage_preview(folder); });
}

void cmd_footage_start(Ctx& ctx, FootageState& job) {
  auto args = ARG(ctx, ctx.args.record<footage_job::StartArgs>("args", footage_job::start_args_from_json));
  ctx.pool([&job, args = std::move(args)]() WAITS -> uc::Result<uc::Json> {
    return job.to_json(TRY(job.start(kBusy, "footage", [&]() WAITS { return check_footage_start(args); })));
  });
}

void cmd_footage_reveal(Ctx& ctx, FootageState& job) {
  auto snap = job.snapshot();
  // The outcome comes from a snapshot on the calling thread; without one the command fails at once
  // and nothing reaches the pool.
  if (!snap.outcome) return ctx.fail(uc::Error("There is no finished project to show."));
  // The file manager is asked over the session bus, which may take seconds
  // to answer: that wait belongs on the blocking pool.
  ShellServices& shell = ctx.app.shell;
  ctx.pool([&shell, project = snap.outcome->project]() -> uc::Result<uc::Json> {
    // lstat, so a dangling link at the project path still counts as existing and goes on to the
    // file manager.
    struct stat st {};
    if (::lstat(project.c_str(), &st) != 0)
      return uc::Error("The folder could not be opened: " + project + " no longer exists");
    auto shown = shell.show_in_folder(project);
    if (!shown.ok()) return uc::Error("The folder could not be opened: " + shown.error().text());
    return uc::Json(nullptr);
  });
}

}  // namespace

// Status, stop and clear are the shared job handlers, bound to FootageState through with_managed.
CommandTable footage_commands() {
  static constexpr CommandEntry kTable[] = {
      {"footage_tools", cmd_footage_tools},
      {"footage_preview", cmd_footage_preview},
      {"footage_start", with_managed<FootageState, cmd_footage_start>},
      {"footage_status", with_managed<FootageState, job_status>},
      {"footage_stop", with_managed<FootageState, job_stop>},
      {"footage_clear", with_managed<FootageState, job_clear>},
      {"footage_reveal", with_managed<FootageState, cmd_footage_reveal>},
  };
  return kTable;
}

}  // namespace app
