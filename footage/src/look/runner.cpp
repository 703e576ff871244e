#include "footage/look/runner.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/stopped.hpp"
#include "footage/tools.hpp"
#include "look/text_util.hpp"

namespace footage {
namespace {

using namespace look_detail;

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

// A graded copy's folder below the destination and its file name.
std::pair<std::string, std::string> split_output(const std::string& output) {
  size_t slash = output.rfind('/');
  if (slash == std::string::npos) return {"", output};
  return {output.substr(0, slash), output.substr(slash + 1)};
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

class Runner {
 public:
  Runner(const LookJob& job, const std::function<void(const LookProgress&)>& progress, const std::atomic<bool>& stop)
      : job_(job), progress_(progress), stop_(stop) {}

  uc::Result<LookOutcome> run() {
    TRY(parse_cube(job_.cube));
    if (job_.strength < 1 || job_.strength > 100) return uc::Error(kStrength);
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
    encoder_ = TRY(choose_encoder(job_.ffmpeg, stop_, job_.run_limit));
    look_folder_ = TRY(stage_look(job_.cube));
    auto result = grade_all();
    remove_look_folder(look_folder_);
    return result;
  }

 private:
  uc::Result<LookOutcome> grade_all() {
    auto plan = plan_graded_copies(folder_);
    if (plan.empty()) return uc::Error("There is no video in this folder.");
    LookOutcome out;
    out.destination = dest_;
    const uint64_t n = plan.size();
    for (uint64_t i = 0; i < n; ++i) {
      if (stop_.load()) return stopped_error();
      const PlannedCopy& copy = plan[i];
      std::string name = display_name(copy.source);
      std::string final_path = uc::fs::join(dest_, copy.output);
      const auto [rel_folder, file] = split_output(copy.output);
      if (taken_in(dest_dir_, rel_folder, file)) {
        ++out.already_there;
        continue;
      }
      auto end = grade_one(copy, i, n, name, final_path);
      if (!end.ok()) {
        out.failed.push_back({name, end.error().text()});
        continue;
      }
      if (*end == CopyEnd::Stopped) return stopped_error();
      if (*end == CopyEnd::Graded) ++out.graded;
    }
    return out;
  }

  uc::Result<CopyEnd> grade_one(const PlannedCopy& copy, uint64_t i, uint64_t n, const std::string& name,
                                const std::string& final_path) {
    progress_(LookProgress{i, n, name, 0, 0});
    std::string clip = uc::fs::join(folder_, copy.source);
    auto probed = probe_look_clip(job_.ffprobe, clip, &stop_, job_.run_limit);
    if (!probed.ok() && is_stopped(probed.error())) return CopyEnd::Stopped;
    auto info = TRY(std::move(probed));
    if (!info) return CopyEnd::Passed;
    const double duration = info->duration;

    // The copy's folder is made and entered from the opened destination
    // without following a link, so a link in its place sends nothing
    // elsewhere.
    const auto [rel_folder, file] = split_output(copy.output);
    std::string parent = uc::fs::parent_of(final_path);
    auto made = dest_dir_.make_path_nofollow(rel_folder);
    if (!made.ok()) return uc::Error(root_cause(made.error())).context("could not create " + uc::lossy_utf8(parent));
    const uc::fs::Dir folder = std::move(made).value();
    TRY_VOID(reset_errors_file(look_folder_));
    std::string errors_path = uc::fs::join(look_folder_, "errors.txt");
    uc::fs::Fd errors(::open(errors_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (!errors.valid()) return uc::Error(uc::os_error_text(errno));
    // Whatever holds the part name (a link, a FIFO, another file's hard
    // link) is removed, never opened; ffmpeg writes into a file made new
    // here, handed over open, so it never opens a name of the destination.
    const std::string part_name = file + ".tarvix-part";
    const std::string part = final_path + ".tarvix-part";
    auto cleared = folder.unlink(part_name);
    if (!cleared.ok()) return uc::Error(root_cause(cleared.error())).context("could not create " + uc::lossy_utf8(part));
    auto created = folder.create_exclusive(part_name, 0644);
    if (!created.ok()) return uc::Error(root_cause(created.error())).context("could not create " + uc::lossy_utf8(part));
    uc::fs::Fd out = std::move(created).value();
    auto drop_part = [&] {
      out.reset();
      (void)folder.unlink(part_name);
    };

    std::vector<std::string> argv = {job_.ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1",
                                     "-nostats", "-i", clip, "-map", "0:v:0", "-map", "0:a:0?",
                                     "-map_metadata", "0", "-vf", look_filter(info->matrix, job_.strength)};
    argv.insert(argv.end(), encoder_.begin(), encoder_.end());
    for (const char* a : {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                          "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart",
                          "-f", "mp4"})
      argv.emplace_back(a);
    argv.push_back("/dev/fd/" + std::to_string(out.get()));

    bool stopped_copy = false;
    std::string pending;
    auto on_line = [&](std::string_view line) -> bool {
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (stop_.load()) {
        stopped_copy = true;
        return false;
      }
      if (auto s = progress_seconds(line, duration)) progress_(LookProgress{i, n, name, *s, duration});
      return true;
    };
    uc::process::Options opts;
    opts.cwd = look_folder_;
    opts.stop = &stop_;
    opts.inherit_fds = {out.get()};
    opts.on_stdout = [&](std::string_view piece) -> bool {
      pending.append(piece);
      size_t start = 0, nl;
      bool go_on = true;
      while (go_on && (nl = pending.find('\n', start)) != std::string::npos) {
        go_on = on_line(std::string_view(pending).substr(start, nl - start));
        start = nl + 1;
      }
      pending.erase(0, start);
      return go_on;
    };
    opts.on_stderr = [&](std::string_view piece) -> bool {
      (void)uc::fs::write_all(errors.get(), piece);
      return true;
    };
    auto run = uc::process::run(argv, opts);
    if (!run.ok()) {
      drop_part();
      return uc::Error(root_cause(run.error())).context("could not run " + uc::lossy_utf8(job_.ffmpeg));
    }
    if (!stopped_copy && !run->stopped && !pending.empty()) on_line(pending);
    errors.reset();
    out.reset();

    if (stopped_copy || run->stopped || stop_.load()) {
      drop_part();
      return CopyEnd::Stopped;
    }
    if (run->exit_code != 0) {
      drop_part();
      return uc::Error(ffmpeg_error_text(look_folder_));
    }
    auto now = folder.stat_nofollow(file);
    if (!now.ok() || now->has_value()) {
      drop_part();
      return uc::Error("A file with this name appeared in the destination. It was left as it is.");
    }
    if (auto st = folder.publish_noreplace(part_name, file); !st.ok()) {
      return uc::Error(root_cause(st.error())).context("could not finish " + uc::lossy_utf8(final_path));
    }
    return CopyEnd::Graded;
  }

  const LookJob& job_;
  const std::function<void(const LookProgress&)>& progress_;
  const std::atomic<bool>& stop_;
  std::string folder_, dest_, look_folder_;
  uc::fs::Dir dest_dir_;
  std::vector<std::string> encoder_;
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
    auto words = split_space(line);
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
  auto v = read_f64(uc::trim_unicode(rest));
  if (!v || std::isnan(*v)) return std::nullopt;
  double s = *v / 1'000'000.0;
  if (s < 0) s = 0;
  if (s > duration) s = duration;
  return s;
}

uc::Result<LookOutcome> run_look_job(const LookJob& job, const std::function<void(const LookProgress&)>& progress,
                                     const std::atomic<bool>& stop) {
  return Runner(job, progress, stop).run();
}

}  // namespace footage
