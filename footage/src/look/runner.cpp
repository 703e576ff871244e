#include "footage/look/runner.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <thread>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/pool.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/tools/stopped.hpp"
#include "footage/tools/tools.hpp"
#include "look/grading_run.hpp"
#include "look/look_ahead.hpp"
#include "look/staging.hpp"

namespace footage {
namespace {

constexpr const char* kStrength = "Choose a strength between 1 and 100.";

std::string display_name(const std::string& source) {
  std::string name = uc::lossy_utf8(source);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

uc::Result<std::vector<std::string>> choose_encoder(const std::string& ffmpeg, const std::atomic<bool>& stop,
                                                    std::chrono::milliseconds limit) {
  uc::process::Options opts;
  opts.stop = &stop;
  opts.time_limit = limit;
  auto run = uc::process::run({ffmpeg, "-hide_banner", "-encoders"}, opts);
  if (!run.ok()) return uc::Error(root_cause(run.error())).context("could not run " + uc::lossy_utf8(ffmpeg));
  if (run->stopped) return stopped_error();
  if (run->timed_out) {
    return uc::Error("it did not finish " + limit_text(limit)).context("could not run " + uc::lossy_utf8(ffmpeg));
  }
  auto args = h264_encoder_args(uc::lossy_utf8(run->out));
  if (!args) {
    return uc::Error("This FFmpeg cannot write H.264 video. Install a full build of FFmpeg and try again.");
  }
  return *args;
}

// The job: its preparation, then the turns of its copies in plan order,
// while the look-ahead keeps the next copies' probes and runs going.
class Runner {
 public:
  Runner(const LookJob& job, const std::function<void(const LookProgress&)>& progress, const std::atomic<bool>& stop)
      : setup_(job, stop), job_(job), progress_(progress), stop_(stop) {}

  uc::Result<LookOutcome> run() {
    runs_limit_ = look_parallel_runs();
    // A thread for each grading run, each probe ahead and the encoder list,
    // kept for the whole job.
    const size_t threads = runs_limit_ + LookAhead::kProbes + 1;
    uc::ThreadPool pool(uc::PoolOptions{"look-children", threads, threads});
    (void)pool.start(threads);  // with none at all, this thread runs the tasks
    no_threads_ = pool.threads() == 0;
    if (no_threads_) runs_limit_ = 1;
    // Ends after the group, once every child has ended: whatever way the
    // job ends, its staged look goes; when it ends by an exception (a
    // report that throws), so do its part files and the folders made ahead.
    Tidy tidy(*this);
    // The one stop of every child: a stop, the job's end and an exception
    // leaving this scope cancel the group. The probes and the encoder list
    // run on its cancel flag; each grading run has its own flag (a run whose
    // copy is not wanted is ended alone), raised here for every run going.
    uc::TaskGroup group(pool);
    group_ = &group;
    ahead_.attach(group, runs_limit_);
    group.on_cancel([this] { ahead_.cancel_runs(); });
    auto result = prepare_and_grade();
    group.cancel();  // probes of copies passed over at their turn may still run
    return result;
  }

 private:
  struct Tidy {
    explicit Tidy(Runner& r) : r(r) {}
    ~Tidy() {
      if (std::uncaught_exceptions() > exceptions) r.ahead_.drop_all(r.turn_ + 1);
      if (!r.setup_.look_folder.empty()) remove_look_folder(r.setup_.look_folder);
    }
    Runner& r;
    const int exceptions = std::uncaught_exceptions();
  };

  // The preparation's failures come in a fixed order (the look, the
  // strength, the two folders, the encoder list, the staging, an empty
  // plan), but each ffmpeg or ffprobe start costs a good part of a second
  // on a busy machine: so the encoder list and the first clips' probes start
  // as soon as the folders are known, and the look is read (unless the
  // caller hands over the table it checked, as a start does) and staged
  // while they run. The first grading run starts as soon as its probe and
  // the list are in, the next ones as soon as their own probes are.
  uc::Result<LookOutcome> prepare_and_grade() {
    const bool strength_ok = job_.strength >= 1 && job_.strength <= 100;
    auto places = open_places();
    if (strength_ok && places.ok()) {
      ahead_.plan(plan_graded_copies(setup_.folder));
      group_->spawn([this] {
        auto r = choose_encoder(job_.ffmpeg, group_->cancel_flag(), job_.run_limit);
        group_->changed([&] { encoder_.emplace(std::move(r)); });
      });
      if (!ahead_.copies().empty()) {
        ahead_.hand_probe(0);
        ahead_.look_ahead(1, false);
      }
    }
    std::string read;
    if (!job_.checked_look) {
      auto cube = read_plain_cube(job_.cube, nullptr);
      if (!cube.ok()) return std::move(cube).error();
      read = std::move(cube->text);
    }
    const std::string& look = job_.checked_look ? *job_.checked_look : read;
    if (!strength_ok) return uc::Error(kStrength);
    TRY_VOID(std::move(places));
    auto staged = stage_read_look(look);
    if (staged.ok()) setup_.look_folder = *staged;
    while (!group_->locked([&] { return encoder_.has_value(); })) {
      if (stop_.load()) return stop_all(0);  // no run has started yet
      await([&] { return encoder_.has_value(); });
    }
    setup_.encoder_args = TRY(std::move(*encoder_));
    TRY_VOID(std::move(staged));
    return grade_all();
  }

  // The canonical folders and the opened destination.
  uc::Status open_places() {
    setup_.folder = TRY(uc::fs::canonical(job_.folder).context("Open the folder of clips"));
    setup_.dest = TRY(uc::fs::canonical(job_.destination).context("Open the folder for the graded copies"));
    const std::string& folder = setup_.folder;
    const std::string& dest = setup_.dest;
    if (!uc::fs::is_folder(folder) || !uc::fs::is_folder(dest)) return uc::Error("Choose two folders.");
    if (uc::fs::path_within(folder, dest) || uc::fs::path_within(dest, folder)) {
      return uc::Error("Choose a folder for the graded copies that is apart from the clips.");
    }
    // Every copy is written below this opened folder, never through a link.
    auto dest_dir = uc::fs::Dir::open(dest);
    if (!dest_dir.ok()) return std::move(dest_dir).error().context("Open the folder for the graded copies");
    setup_.dest_dir = std::move(dest_dir).value();
    return {};
  }

  // Waits until `ready` (under the group's lock) holds, a task ends or news
  // comes, at most `kPoll`. Without threads the tasks handed over run here
  // first. A task that threw has cancelled the group: its exception goes on
  // from here (the owner cancels only once it waits no more).
  template <class P>
  void await(P&& ready) {
    if (no_threads_)
      while (group_->run_one()) {
      }
    if (group_->cancelled()) group_->wait();
    group_->wait_for(std::forward<P>(ready), kPoll);
  }

  uc::Result<LookOutcome> grade_all() {
    const std::vector<PlannedCopy>& plan = ahead_.copies();
    if (plan.empty()) return uc::Error("There is no video in this folder.");
    LookOutcome out;
    out.destination = setup_.dest;
    const uint64_t n = plan.size();
    for (uint64_t i = 0; i < n; ++i) {
      turn_ = i;
      if (stop_.load()) return stop_all(i);  // before this copy's turn
      const PlannedCopy& copy = plan[i];
      std::string name = display_name(copy.source);
      if (copy_name_taken(setup_.dest_dir, copy.output)) {
        if (GradingRun* run = ahead_.run(i)) drop_run(*run, true);
        ahead_.forget_run(i);
        ++out.already_there;
        continue;
      }
      auto end = grade_one(i, n, name);
      // A stop may leave runs going, this copy's among them.
      if (end.ok() && *end == CopyEnd::Stopped) return stop_all(i + 1);
      ahead_.forget_run(i);
      if (!end.ok()) {
        out.failed.push_back({name, end.error().text()});
        continue;
      }
      if (*end == CopyEnd::Graded) ++out.graded;
    }
    return out;
  }

  uc::Result<CopyEnd> grade_one(uint64_t i, uint64_t n, const std::string& name) {
    progress_(LookProgress{i, n, name, 0, 0});
    ahead_.turn(i);
    while (!group_->locked([&] { return ahead_.probed_locked(i); })) {
      if (stop_.load()) return CopyEnd::Stopped;
      ahead_.look_ahead(i + 1, false);
      await([&] { return ahead_.probed_locked(i) || ahead_.can_probe_locked(); });
    }
    auto probed = ahead_.take_probe(i);
    if (!probed.ok() && is_stopped(probed.error())) return CopyEnd::Stopped;
    auto info = TRY(std::move(probed));
    if (!info) return CopyEnd::Passed;
    // A copy passed over ahead (its name was taken then, or memory was
    // short) starts at its turn.
    if (!ahead_.run(i)) {
      while (!group_->locked([&] { return ahead_.may_run_locked(); })) {
        if (stop_.load()) return CopyEnd::Stopped;
        await([&] { return ahead_.may_run_locked(); });
      }
      ahead_.start(i, *info);
    }
    GradingRun& run = *ahead_.run(i);
    const double duration = run.info.duration;

    for (;;) {
      std::vector<double> seconds;
      bool ended = false;
      group_->locked([&] {
        seconds.swap(run.seconds);
        ended = run.ended;
      });
      for (double s : seconds) {
        // The stop is looked at on every progress line, before its report.
        if (stop_.load()) return CopyEnd::Stopped;
        progress_(LookProgress{i, n, name, s, duration});
      }
      if (ended) break;
      if (stop_.load()) return CopyEnd::Stopped;
      ahead_.look_ahead(i + 1, true);
      await([&] { return !run.seconds.empty() || run.ended || ahead_.more_ahead_locked(); });
    }
    return run.finish(setup_);
  }

  // Ends a run whose copy is not wanted and waits for it; its part file
  // goes, and so do the folders it made when `tidy` (a one-at-a-time job
  // would not have made them).
  void drop_run(GradingRun& run, bool tidy) {
    run.cancel = true;
    while (!group_->locked([&] { return run.ended; })) await([&] { return run.ended; });
    run.drop_part();
    if (tidy) run.drop_folders(setup_.dest_dir);
  }

  // Ends every child at once and waits for them; then tidies as `drop_all`.
  uc::Error stop_all(uint64_t ahead) {
    group_->cancel();
    group_->wait();
    ahead_.drop_all(ahead);
    return stopped_error();
  }

  static constexpr std::chrono::milliseconds kPoll{100};

  GradingSetup setup_;
  LookAhead ahead_{setup_};
  const LookJob& job_;
  const std::function<void(const LookProgress&)>& progress_;
  const std::atomic<bool>& stop_;
  uc::TaskGroup* group_ = nullptr;  // the probes, the encoder list and the grading runs
  size_t runs_limit_ = 1;           // grading runs at once
  bool no_threads_ = false;
  uint64_t turn_ = 0;  // the copy whose turn it is
  // Under the group's lock: the encoder list's answer.
  std::optional<uc::Result<std::vector<std::string>>> encoder_;
};

}  // namespace

uc::Json to_json(const LookProgress& p) {
  return uc::Json{{"done", p.done},
                  {"clips", p.clips},
                  {"name", p.name},
                  {"seconds", p.seconds},
                  {"seconds_total", p.seconds_total}};
}

uc::Json to_json(const LookOutcome& o) {
  uc::Json failed = uc::Json::array();
  for (const auto& f : o.failed) failed.push_back(uc::Json{{"file", f.file}, {"reason", f.reason}});
  return uc::Json{{"destination", uc::lossy_utf8(o.destination)},
                  {"graded", o.graded},
                  {"already_there", o.already_there},
                  {"failed", std::move(failed)}};
}

uc::Result<LookJob> check_look_job(const LookArgs& args) {
  auto tools = find_tools(args.tools_folder);
  if (!tools) return uc::Error("FFmpeg was not found on this computer.");
  if (args.strength < 1 || args.strength > 100) return uc::Error(kStrength);
  return LookJob{args.folder, args.destination, args.cube, tools->ffmpeg, tools->ffprobe, args.strength};
}

std::optional<std::vector<std::string>> h264_encoder_args(std::string_view list) {
  bool x264 = false, videotoolbox = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t nl = list.find('\n', pos);
    std::string_view line = list.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? list.size() + 1 : nl + 1;
    auto words = uc::split_unicode_space(line);
    if (words.size() < 2) continue;
    x264 = x264 || words[1] == "libx264";
    videotoolbox = videotoolbox || words[1] == "h264_videotoolbox";
  }
  if (x264) return std::vector<std::string>{"-c:v", "libx264", "-preset", "medium", "-crf", "18"};
  if (videotoolbox) return std::vector<std::string>{"-c:v", "h264_videotoolbox", "-b:v", "24M"};
  return std::nullopt;
}

std::optional<double> progress_seconds(std::string_view line, double duration) {
  std::string_view rest;
  if (line.substr(0, 12) == "out_time_us=" || line.substr(0, 12) == "out_time_ms=") {
    rest = line.substr(12);
  } else {
    return std::nullopt;
  }
  auto v = uc::read_decimal(uc::trim_unicode(rest));
  if (!v || std::isnan(*v)) return std::nullopt;
  double s = *v / 1'000'000.0;
  if (s < 0) s = 0;
  if (s > duration) s = duration;
  return s;
}

size_t look_parallel_runs() {
  const size_t hw = std::thread::hardware_concurrency();
  return std::clamp<size_t>((hw + 2) / 3, 1, 4);
}

uc::Result<LookOutcome> run_look_job(const LookJob& job, const std::function<void(const LookProgress&)>& progress,
                                     const std::atomic<bool>& stop) {
  return Runner(job, progress, stop).run();
}

}  // namespace footage
