#include "look/grading_run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace footage {
namespace {

std::string part_name(const std::string& file) { return file + ".tarvix-part"; }
std::string errors_name(uint64_t index) { return "errors-" + std::to_string(index) + ".txt"; }

}  // namespace

bool copy_name_taken(const uc::fs::Dir& dest, const std::string& output) {
  const auto [rel, file] = uc::fs::split_path(output);
  auto folder = dest.open_path_nofollow(rel);
  if (!folder.ok()) return false;
  auto st = folder->stat_nofollow(file);
  return st.ok() && st->has_value();
}

void GradingRun::grade(const GradingSetup& setup, uc::TaskGroup& group) {
  const LookJob& job = setup.job;
  const double duration = info.duration;
  const std::string final_path = uc::fs::join(setup.dest, copy.output);
  const auto [rel_folder, file] = uc::fs::split_path(copy.output);
  std::string parent = uc::fs::parent_of(final_path);
  // The copy's folder is made and entered from the opened destination
  // without following a link or entering a mount point, so neither a link
  // nor another drive or the clips' own folder bound in its place receives
  // the copy.
  auto made_here = setup.dest_dir.make_path_nofollow(rel_folder, 0755, &made, /*stay_on_mount=*/true);
  if (!made_here.ok()) {
    failure = uc::Error(root_cause(made_here.error())).context("could not create " + uc::lossy_utf8(parent));
    return;
  }
  folder = std::move(made_here).value();
  std::string errors_path = uc::fs::join(setup.look_folder, errors_name(index));
  uc::fs::Fd errors(
      ::open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!errors.valid()) {
    failure = uc::Error(uc::os_error_text(errno));
    return;
  }
  // Whatever holds the part name (a link, a FIFO, another file's hard
  // link) is removed, never opened; ffmpeg writes into a file made new
  // here, handed over open, so it never opens a name of the destination.
  const std::string part = final_path + ".tarvix-part";
  auto cleared = folder.unlink(part_name(file));
  if (!cleared.ok()) {
    failure = uc::Error(root_cause(cleared.error())).context("could not create " + uc::lossy_utf8(part));
    return;
  }
  auto created = folder.create_exclusive(part_name(file), 0644);
  if (!created.ok()) {
    failure = uc::Error(root_cause(created.error())).context("could not create " + uc::lossy_utf8(part));
    return;
  }
  uc::fs::Fd out = std::move(created).value();
  has_part = true;

  std::vector<std::string> argv = {job.ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1",
                                   "-nostats", "-i", clip, "-map", "0:v:0", "-map", "0:a:0?",
                                   "-map_metadata", "0", "-vf", look_filter(info.matrix, job.strength)};
  argv.insert(argv.end(), setup.encoder_args.begin(), setup.encoder_args.end());
  for (const char* a : {"-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
                        "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart",
                        "-f", "mp4"})
    argv.emplace_back(a);
  argv.push_back("/dev/fd/" + std::to_string(out.get()));

  std::string pending;
  auto on_line = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto s = progress_seconds(line, duration)) group.changed([&] { seconds.push_back(*s); });
  };
  uc::process::Options opts;
  opts.cwd = setup.look_folder;
  opts.stop = &cancel;
  opts.inherit_fds = {out.get()};
  opts.on_stdout = [&](std::string_view piece) -> bool {
    if (setup.stop.load()) return false;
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
    drop_part();
    failure = uc::Error(root_cause(result.error())).context("could not run " + uc::lossy_utf8(job.ffmpeg));
    return;
  }
  if (!result->stopped && !pending.empty()) on_line(pending);
  outcome = std::move(result).value();
}

uc::Result<CopyEnd> GradingRun::finish(const GradingSetup& setup) {
  if (failure) return std::move(*failure);
  if (outcome.stopped || setup.stop.load()) return CopyEnd::Stopped;
  // "errors.txt" holds the standard error of the run whose turn it is.
  const std::string& look_folder = setup.look_folder;
  if (::rename(uc::fs::join(look_folder, errors_name(index)).c_str(),
               uc::fs::join(look_folder, "errors.txt").c_str()) != 0) {
    const int err = errno;  // the unlink of the part file may change it
    drop_part();
    return uc::Error(uc::os_error_text(err));
  }
  const auto [rel_folder, file] = uc::fs::split_path(copy.output);
  const std::string final_path = uc::fs::join(setup.dest, copy.output);
  if (outcome.exit_code != 0) {
    drop_part();
    return uc::Error(ffmpeg_error_text(look_folder));
  }
  auto now = folder.stat_nofollow(file);
  if (!now.ok() || now->has_value()) {
    drop_part();
    return uc::Error("A file with this name appeared in the destination. It was left as it is.");
  }
  if (auto st = folder.publish_noreplace(part_name(file), file); !st.ok()) {
    // A copy that cannot take its name is not left behind under the part name.
    drop_part();
    return uc::Error(root_cause(st.error())).context("could not finish " + uc::lossy_utf8(final_path));
  }
  return CopyEnd::Graded;
}

void GradingRun::drop_part() {
  if (!has_part) return;
  (void)folder.unlink(part_name(uc::fs::split_path(copy.output).name));
  has_part = false;
}

void GradingRun::drop_folders(const uc::fs::Dir& dest_dir) const {
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const auto [above, name] = uc::fs::split_path(*it);
    auto parent = dest_dir.open_path_nofollow(above);
    if (parent.ok()) (void)parent->rmdir(name);
  }
}

}  // namespace footage
