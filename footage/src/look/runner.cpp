#include "footage/look/runner.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <memory>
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

// Whether anything (a file, a folder or a link, not followed) has the name
// `file` in the folder `rel` below the destination, that folder reached
// without a link.
bool taken_in(const uc::fs::Dir& dest, const std::string& rel, const std::string& file) {
  auto folder = dest.open_path_nofollow(rel);
  if (!folder.ok()) return false;
  auto st = folder->stat_nofollow(file);
  return st.ok() && st->has_value();
}

enum class CopyEnd { Graded, Passed, Stopped };

// What the machine has free for grading runs beside the one of the clip
// whose turn it is: half of the memory the kernel counts as available at
// the start of the job (0 when it cannot be read, so runs go one at a time).
uint64_t memory_for_runs() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
  std::fclose(f);
  return found ? uint64_t(kib) * 1024 / 2 : 0;
}

// A clip whose grading run goes on beside the turn of an earlier one. All
// that the caller of the job sees of it (its reports, its failure, its
// finished copy under its name) waits for its turn, so the job reads as one
// clip after the other.
struct Run {
  // Set before the run is handed to a thread; read-only afterwards.
  uint64_t index = 0;
  PlannedCopy copy;
  std::string clip;
  LookClipInfo info;
  uint64_t memory = 0;
  // Raised to end the run's ffmpeg (a stop, its copy not wanted, or the
  // job's end by an exception).
  std::atomic<bool> cancel{false};

  // Under the group's lock.
  std::vector<double> seconds;  // progress not yet reported
  bool ended = false;

  // The task's own until `ended` (or the group's end); then the job's.
  std::optional<uc::Error> failure;  // before ffmpeg ran, or it could not be started
  uc::process::Outcome outcome;
  uc::fs::Dir folder;
  std::vector<std::string> made;  // folders made for the copy, below the destination
  bool has_part = false;
};

// What a planned copy is to the job before its turn.
struct Ahead {
  bool taken = false;    // its name was taken when looked at
  bool probing = false;  // its probe was handed to a thread
  // The probe's answer; written under the group's lock while `probing`.
  std::optional<uc::Result<std::optional<LookClipInfo>>> probe;
  std::unique_ptr<Run> run;
};

class Runner {
 public:
  Runner(const LookJob& job, const std::function<void(const LookProgress&)>& progress, const std::atomic<bool>& stop)
      : job_(job), progress_(progress), stop_(stop) {}

  uc::Result<LookOutcome> run() {
    runs_limit_ = look_parallel_runs();
    // A thread for each grading run, each probe ahead and the encoder list,
    // kept for the whole job.
    const size_t threads = runs_limit_ + kProbes + 1;
    uc::ThreadPool pool(uc::PoolOptions{"look-children", threads, threads});
    (void)pool.start(threads);  // with none at all, this thread runs the tasks
    no_threads_ = pool.threads() == 0;
    if (no_threads_) runs_limit_ = 1;
    // Ends after the group, once every child has ended: whatever way the
    // job ends, its staged look goes; when it ends by an exception (a
    // report that throws), so do its part files and the folders made ahead.
    Tidy tidy(*this);
    // A stop, the job's end and an exception leaving this scope cancel the
    // group: the probes and the encoder list see `quit_`, every grading run
    // its own flag, and the group's end waits for them.
    uc::TaskGroup group(pool);
    group_ = &group;
    group.on_cancel([this] {
      quit_ = true;
      group_->locked([&] {
        for (Run* r : live_) r->cancel = true;
      });
    });
    auto result = prepare_and_grade();
    group.cancel();  // probes of copies passed over at their turn may still run
    return result;
  }

 private:
  struct Tidy {
    explicit Tidy(Runner& r) : r(r) {}
    ~Tidy() {
      if (std::uncaught_exceptions() > exceptions) r.drop_all(r.turn_ + 1);
      if (!r.look_folder_.empty()) remove_look_folder(r.look_folder_);
    }
    Runner& r;
    const int exceptions = std::uncaught_exceptions();
  };

  // The preparation's failures come in a fixed order (the look, the
  // strength, the two folders, the encoder list, the staging, an empty
  // plan), but each ffmpeg or ffprobe start costs a good part of a second
  // on a busy machine: so the encoder list and the first clips' probes start
  // as soon as the folders are known, and the look is read (once) and staged
  // while they run. The first grading run starts as soon as its probe and
  // the list are in, the next ones as soon as their own probes are.
  uc::Result<LookOutcome> prepare_and_grade() {
    const bool strength_ok = job_.strength >= 1 && job_.strength <= 100;
    auto places = open_places();
    if (strength_ok && places.ok()) {
      plan_ = plan_graded_copies(folder_);
      ahead_.resize(plan_.size());
      budget_ = memory_for_runs();
      group_->spawn([this] {
        auto r = choose_encoder(job_.ffmpeg, quit_, job_.run_limit);
        group_->changed([&] { encoder_.emplace(std::move(r)); });
      });
      if (!plan_.empty()) {
        hand_probe(0);
        look_ahead(1, false);
      }
    }
    auto cube = read_plain_cube(job_.cube, nullptr);
    if (!cube.ok()) return std::move(cube).error();
    if (!strength_ok) return uc::Error(kStrength);
    TRY_VOID(std::move(places));
    auto staged = stage_read_look(cube->text);
    if (staged.ok()) look_folder_ = *staged;
    while (!group_->locked([&] { return encoder_.has_value(); })) {
      if (stop_.load()) quit_ = true;
      await([&] { return encoder_.has_value(); });
    }
    encoder_args_ = TRY(std::move(*encoder_));
    TRY_VOID(std::move(staged));
    return grade_all();
  }

  // The canonical folders and the opened destination.
  uc::Status open_places() {
    folder_ = TRY(uc::fs::canonical(job_.folder).context("Open the folder of clips"));
    dest_ = TRY(uc::fs::canonical(job_.destination).context("Open the folder for the graded copies"));
    if (!uc::fs::is_folder(folder_) || !uc::fs::is_folder(dest_)) return uc::Error("Choose two folders.");
    if (uc::fs::path_within(folder_, dest_) || uc::fs::path_within(dest_, folder_)) {
      return uc::Error("Choose a folder for the graded copies that is apart from the clips.");
    }
    // Every copy is written below this opened folder, never through a link.
    auto dest_dir = uc::fs::Dir::open(dest_);
    if (!dest_dir.ok()) return std::move(dest_dir).error().context("Open the folder for the graded copies");
    dest_dir_ = std::move(dest_dir).value();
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
    if (plan_.empty()) return uc::Error("There is no video in this folder.");
    LookOutcome out;
    out.destination = dest_;
    const uint64_t n = plan_.size();
    for (uint64_t i = 0; i < n; ++i) {
      turn_ = i;
      if (stop_.load()) return stop_all(i);  // before this copy's turn
      Ahead& a = ahead_[i];
      const PlannedCopy& copy = plan_[i];
      std::string name = display_name(copy.source);
      const auto [rel_folder, file] = uc::fs::split_path(copy.output);
      if (taken_in(dest_dir_, rel_folder, file)) {
        if (a.run) drop_run(*a.run, true);
        forget_run(a);
        ++out.already_there;
        continue;
      }
      auto end = grade_one(i, n, name);
      // A stop may leave runs going, this copy's among them.
      if (end.ok() && *end == CopyEnd::Stopped) return stop_all(i + 1);
      forget_run(a);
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
    Ahead& a = ahead_[i];
    if (looked_ <= i) {
      looked_ = i + 1;
      next_memory_ = 0;
    }
    // The probe goes beside those of the next copies; their runs wait
    // until this copy's has started.
    if (!a.probing && !a.probe) hand_probe(i);
    while (!group_->locked([&] { return a.probe.has_value(); })) {
      if (stop_.load()) return CopyEnd::Stopped;
      look_ahead(i + 1, false);
      await([&] { return a.probe.has_value() || can_probe_locked(); });
    }
    auto probed = std::move(*a.probe);
    if (!probed.ok() && is_stopped(probed.error())) return CopyEnd::Stopped;
    auto info = TRY(std::move(probed));
    if (!info) return CopyEnd::Passed;
    // A copy passed over ahead (its name was taken then, or memory was
    // short) starts at its turn.
    if (!a.run) {
      while (!group_->locked([&] { return running_ < runs_limit_; })) {
        if (stop_.load()) return CopyEnd::Stopped;
        await([&] { return running_ < runs_limit_; });
      }
      start(i, *info);
    }
    Run& run = *a.run;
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
      look_ahead(i + 1, true);
      await([&] { return !run.seconds.empty() || run.ended || more_ahead_locked(); });
    }

    if (run.failure) return std::move(*run.failure);
    if (run.outcome.stopped || stop_.load()) return CopyEnd::Stopped;
    // "errors.txt" holds the standard error of the run whose turn it is.
    std::string errors = errors_name(run.index);
    if (::rename(uc::fs::join(look_folder_, errors).c_str(), uc::fs::join(look_folder_, "errors.txt").c_str()) != 0) {
      drop_part(run);
      return uc::Error(uc::os_error_text(errno));
    }
    const auto [rel_folder, file] = uc::fs::split_path(run.copy.output);
    const std::string final_path = uc::fs::join(dest_, run.copy.output);
    if (run.outcome.exit_code != 0) {
      drop_part(run);
      return uc::Error(ffmpeg_error_text(look_folder_));
    }
    auto now = run.folder.stat_nofollow(file);
    if (!now.ok() || now->has_value()) {
      drop_part(run);
      return uc::Error("A file with this name appeared in the destination. It was left as it is.");
    }
    if (auto st = run.folder.publish_noreplace(part_name(file), file); !st.ok()) {
      // A copy that cannot take its name is not left behind under the part name.
      drop_part(run);
      return uc::Error(root_cause(st.error())).context("could not finish " + uc::lossy_utf8(final_path));
    }
    return CopyEnd::Graded;
  }

  uc::Result<std::optional<LookClipInfo>> probe(uint64_t i) {
    return probe_look_clip(job_.ffprobe, uc::fs::join(folder_, plan_[i].source), &quit_, job_.run_limit);
  }

  // Whether `look_ahead` has something to do: a probe to hand over, or the
  // next run to start (its probe in, fewer runs going than allowed, and
  // room in memory). Only under the group's lock.
  bool more_ahead_locked() const { return can_probe_locked() || may_start_locked(); }
  bool can_probe_locked() const { return probe_next_ < look_end_ && probes_in_flight_ < kProbes; }
  bool may_start_locked() const {
    if (looked_ >= look_end_) return false;
    const Ahead& a = ahead_[looked_];
    return (a.taken || a.probe) && running_ < runs_limit_ && memory_in_use_ + next_memory_ <= budget_;
  }

  // Keeps the machine busy with the copies after the one whose turn it is,
  // a few clips ahead at most: their probes (a couple at a time, as each
  // ffprobe takes a good part of a second on a busy machine), then their
  // runs, in plan order, while fewer runs go than allowed and the memory
  // their runs are expected to take fits beside the runs going on. Copies
  // whose name is taken, or whose probe fails or finds no picture, are
  // settled at their turn.
  void look_ahead(uint64_t from, bool runs) {
    if (looked_ < from) looked_ = from;
    if (probe_next_ < looked_) probe_next_ = looked_;
    look_end_ = std::min<uint64_t>(plan_.size(), from + kAhead * runs_limit_);
    while (!stop_.load() && probe_next_ < look_end_ && group_->locked([&] { return probes_in_flight_ < kProbes; })) {
      const uint64_t j = probe_next_++;
      Ahead& a = ahead_[j];
      if (a.taken || a.probing || a.probe) continue;
      const auto [rel_folder, file] = uc::fs::split_path(plan_[j].output);
      if (taken_in(dest_dir_, rel_folder, file)) {
        a.taken = true;
        continue;
      }
      hand_probe(j);
    }
    while (runs && !stop_.load() && group_->locked([&] { return may_start_locked(); })) {
      Ahead& a = ahead_[looked_];
      if (a.taken || !a.probe->ok() || !a.probe->value()) {
        ++looked_;
        continue;
      }
      const LookClipInfo& info = *a.probe->value();
      next_memory_ = run_memory(info);
      if (!group_->locked([&] { return memory_in_use_ + next_memory_ <= budget_; })) return;
      next_memory_ = 0;
      start(looked_++, info);
    }
  }

  void hand_probe(uint64_t j) {
    ahead_[j].probing = true;
    group_->locked([&] { ++probes_in_flight_; });
    group_->spawn([this, j] {
      auto r = probe(j);
      group_->changed([&] {
        ahead_[j].probe.emplace(std::move(r));
        --probes_in_flight_;
      });
    });
  }

  void start(uint64_t i, const LookClipInfo& info) {
    auto r = std::make_unique<Run>();
    r->index = i;
    r->copy = plan_[i];
    r->clip = uc::fs::join(folder_, plan_[i].source);
    r->info = info;
    r->memory = run_memory(info);
    Run* run = r.get();
    ahead_[i].run = std::move(r);
    group_->locked([&] {
      ++running_;
      memory_in_use_ += run->memory;
      live_.push_back(run);
    });
    group_->spawn([this, run] { grade_in_worker(*run); });
  }

  // The run of a copy whose turn is over (it has ended, or was never
  // started) goes.
  void forget_run(Ahead& a) {
    if (!a.run) return;
    group_->locked([&] { live_.erase(std::find(live_.begin(), live_.end(), a.run.get())); });
    a.run.reset();
  }

  // On a thread of the pool: the copy's folder, its part file and the
  // ffmpeg run into it, with the progress kept for the copy's turn.
  void grade_in_worker(Run& run) {
    auto finish = [&] {
      group_->changed([&] {
        run.ended = true;
        --running_;
        memory_in_use_ -= run.memory;
      });
    };
    const double duration = run.info.duration;
    const std::string final_path = uc::fs::join(dest_, run.copy.output);
    const auto [rel_folder, file] = uc::fs::split_path(run.copy.output);
    std::string parent = uc::fs::parent_of(final_path);
    // The copy's folder is made and entered from the opened destination
    // without following a link or entering a mount point, so neither a link
    // nor another drive or the clips' own folder bound in its place receives
    // the copy.
    auto made = dest_dir_.make_path_nofollow(rel_folder, 0755, &run.made, /*stay_on_mount=*/true);
    if (!made.ok()) {
      run.failure = uc::Error(root_cause(made.error())).context("could not create " + uc::lossy_utf8(parent));
      return finish();
    }
    run.folder = std::move(made).value();
    std::string errors_path = uc::fs::join(look_folder_, errors_name(run.index));
    uc::fs::Fd errors(
        ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!errors.valid()) {
      run.failure = uc::Error(uc::os_error_text(errno));
      return finish();
    }
    // Whatever holds the part name (a link, a FIFO, another file's hard
    // link) is removed, never opened; ffmpeg writes into a file made new
    // here, handed over open, so it never opens a name of the destination.
    const std::string part = final_path + ".tarvix-part";
    auto cleared = run.folder.unlink(part_name(file));
    if (!cleared.ok()) {
      run.failure = uc::Error(root_cause(cleared.error())).context("could not create " + uc::lossy_utf8(part));
      return finish();
    }
    auto created = run.folder.create_exclusive(part_name(file), 0644);
    if (!created.ok()) {
      run.failure = uc::Error(root_cause(created.error())).context("could not create " + uc::lossy_utf8(part));
      return finish();
    }
    uc::fs::Fd out = std::move(created).value();
    run.has_part = true;

    std::vector<std::string> argv = {job_.ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1",
                                     "-nostats", "-i", run.clip, "-map", "0:v:0", "-map", "0:a:0?",
                                     "-map_metadata", "0", "-vf", look_filter(run.info.matrix, job_.strength)};
    argv.insert(argv.end(), encoder_args_.begin(), encoder_args_.end());
    for (const char* a : {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                          "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart",
                          "-f", "mp4"})
      argv.emplace_back(a);
    argv.push_back("/dev/fd/" + std::to_string(out.get()));

    std::string pending;
    auto on_line = [&](std::string_view line) {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto s = progress_seconds(line, duration)) group_->changed([&] { run.seconds.push_back(*s); });
    };
    uc::process::Options opts;
    opts.cwd = look_folder_;
    opts.stop = &run.cancel;
    opts.inherit_fds = {out.get()};
    opts.on_stdout = [&](std::string_view piece) -> bool {
      if (stop_.load()) return false;
      pending.append(piece);
      size_t start = 0, nl;
      while ((nl = pending.find('\n', start)) != std::string::npos) {
        on_line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      return true;
    };
    opts.on_stderr = [&](std::string_view piece) -> bool {
      (void)uc::fs::write_all(errors.get(), piece);
      return true;
    };
    auto result = uc::process::run(argv, opts);
    out.reset();
    errors.reset();
    if (!result.ok()) {
      drop_part(run);
      run.failure = uc::Error(root_cause(result.error())).context("could not run " + uc::lossy_utf8(job_.ffmpeg));
      return finish();
    }
    if (!result->stopped && !pending.empty()) on_line(pending);
    run.outcome = std::move(result).value();
    finish();
  }

  // Ends a run whose copy is not wanted and waits for it; its part file
  // goes, and so do the folders it made when `tidy` (a one-at-a-time job
  // would not have made them).
  void drop_run(Run& run, bool tidy) {
    run.cancel = true;
    while (!group_->locked([&] { return run.ended; })) await([&] { return run.ended; });
    drop_part(run);
    if (tidy) drop_folders(run);
  }

  void drop_part(Run& run) {
    if (!run.has_part) return;
    (void)run.folder.unlink(part_name(uc::fs::split_path(run.copy.output).name));
    run.has_part = false;
  }

  // Removes the folders the run made, innermost first, where they are still
  // empty.
  void drop_folders(const Run& run) {
    for (auto it = run.made.rbegin(); it != run.made.rend(); ++it) {
      const auto [above, name] = uc::fs::split_path(*it);
      auto parent = dest_dir_.open_path_nofollow(above);
      if (parent.ok()) (void)parent->rmdir(name);
    }
  }

  // Ends every child at once and waits for them; then tidies as `drop_all`.
  uc::Error stop_all(uint64_t ahead) {
    group_->cancel();
    group_->wait();
    drop_all(ahead);
    return stopped_error();
  }

  // Once no child runs: every part file goes, and the runs from `ahead` on,
  // started before their turn, leave nothing behind (later ones first, so
  // that a folder two of them made is empty by the time the first is
  // tidied).
  void drop_all(uint64_t ahead) {
    for (uint64_t k = ahead_.size(); k-- > 0;) {
      if (!ahead_[k].run) continue;
      drop_part(*ahead_[k].run);
      if (k >= ahead) drop_folders(*ahead_[k].run);
    }
  }

  // What one grading run is expected to hold in memory: the decoder's,
  // filters' and encoder's frames (x264's look-ahead and frame threads
  // hold tens of pictures). Measured with Debian's ffmpeg 5.1 on eight
  // cores: 0.43 GB at 1280x720, 0.81 GB at 1920x1080, 2.6 GB at 3840x2160.
  // A picture of unknown size counts as 4K.
  static uint64_t run_memory(const LookClipInfo& info) {
    uint64_t h = info.height ? info.height : 2160;
    uint64_t w = info.width ? info.width : (h * 16 + 8) / 9;
    return (uint64_t(192) << 20) + 320 * w * h;
  }

  static std::string part_name(const std::string& file) { return file + ".tarvix-part"; }
  static std::string errors_name(uint64_t index) { return "errors-" + std::to_string(index) + ".txt"; }

  static constexpr std::chrono::milliseconds kPoll{100};
  // Copies looked at ahead of the turn, per grading run allowed.
  static constexpr uint64_t kAhead = 2;
  // Probes of copies ahead going at once.
  static constexpr size_t kProbes = 3;

  const LookJob& job_;
  const std::function<void(const LookProgress&)>& progress_;
  const std::atomic<bool>& stop_;
  std::string folder_, dest_, look_folder_;
  uc::fs::Dir dest_dir_;
  std::vector<std::string> encoder_args_;
  std::vector<PlannedCopy> plan_;
  std::vector<Ahead> ahead_;
  uc::TaskGroup* group_ = nullptr;  // the probes, the encoder list and the grading runs
  size_t runs_limit_ = 1;           // grading runs at once
  bool no_threads_ = false;
  // Ends the probes and the encoder list: raised on a stop, and once the
  // job is over.
  std::atomic<bool> quit_{false};
  uint64_t turn_ = 0;        // the copy whose turn it is
  uint64_t looked_ = 0;      // copies before this one have been started or passed over ahead
  uint64_t probe_next_ = 0;  // copies before this one have been probed or found taken ahead
  uint64_t look_end_ = 0;    // how far ahead of the turn copies are looked at
  uint64_t budget_ = 0;
  uint64_t next_memory_ = 0;  // of the next copy to start ahead, once probed
  // Under the group's lock.
  std::optional<uc::Result<std::vector<std::string>>> encoder_;  // the encoder list's answer
  std::vector<Run*> live_;                                       // runs started whose turn is not over
  size_t running_ = 0;
  size_t probes_in_flight_ = 0;
  uint64_t memory_in_use_ = 0;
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
