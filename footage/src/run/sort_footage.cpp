#include <optional>
#include <thread>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "footage/export/project.hpp"
#include "footage/probe/media.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/stopped.hpp"

namespace footage {
namespace {

// Probes and decodes run side by side: a few, since every one of them is a
// whole ffmpeg or ffprobe with threads of its own.
size_t parallel_children() {
  const size_t hw = std::thread::hardware_concurrency();
  return hw == 0 ? 2 : (hw < 4 ? hw : 4);
}

}  // namespace

uc::Result<std::string> check_project_path(const std::string& folder, const std::string& proposed) {
  auto root = uc::fs::canonical(folder);
  if (!root.ok()) return std::move(root).error().context(uc::path_head(folder) + " is not a folder that can be read");

  // The file name, and the folder it goes in ("." when the text has none).
  auto [parent, name] = uc::fs::split_path(uc::fs::trim_trailing_slashes(proposed));
  if (name.empty() || name == "." || name == "..") return uc::Error(proposed + " is not a file name");
  auto dir = uc::fs::canonical(parent.empty() ? std::string(".") : parent);
  if (!dir.ok()) return std::move(dir).error().context("the folder for " + proposed + " does not exist");
  std::string result = uc::fs::join(*dir, name);

  if (uc::fs::path_within(result, *root))
    return uc::Error(proposed + " is inside the footage folder; write it somewhere else, so the footage stays untouched");
  if (uc::fs::exists_no_follow(result)) return uc::Error(proposed + " already exists; choose a new name, nothing is replaced");
  return result;
}

uc::Result<FootageOutcome> sort_footage(const FootageJob& job, const ProgressFn& progress,
                                        const std::atomic<bool>& stop) {
  auto report = [&](FootageStage s, uint64_t done, uint64_t total) {
    if (progress) progress(FootageProgress{s, done, total});
  };
  std::string project = TRY(check_project_path(job.folder, job.project));
  // The project is written into the folder checked here, whatever its path
  // leads to by the time the run ends.
  const uc::fs::Dir project_folder =
      TRY(uc::fs::Dir::open(uc::fs::parent_of(project)).context("could not create " + project));
  report(FootageStage::Finding, 0, 0);

  std::vector<std::string> files = find_media_files(job.folder, &stop);
  if (stop.load()) return stopped_error();
  if (files.empty()) return uc::Error("no readable video or audio under " + uc::path_head(job.folder));

  // Probes run side by side; reports and stop checks stay here, in file
  // order, and never run ahead of the probes that a one-at-a-time run would
  // have finished. A stop, or a report that throws, kills the running probes
  // at once. Each probe writes its own slot, read once it has ended.
  std::vector<std::optional<uc::Result<FootageClip>>> probed(files.size());
  {
    uc::ThreadPool pool(uc::PoolOptions{"footage-run", parallel_children()});
    bool finished = uc::run_in_order(
        pool, files.size(), stop, [&](size_t i) { report(FootageStage::Reading, i, files.size()); },
        [&](size_t i, const std::atomic<bool>& cancel) {
          probed[i].emplace(probe_clip(job.ffprobe, job.folder, files[i], &cancel));
        },
        [](size_t) {});
    if (!finished) return stopped_error();
  }
  // A probe the stop cut short is not a clip that failed to read.
  if (stop.load()) return stopped_error();
  std::vector<FootageClip> clips;
  std::vector<std::string> unreadable;
  for (size_t i = 0; i < files.size(); ++i) {
    if (probed[i]->ok())
      clips.push_back(std::move(*probed[i]).value());
    else
      unreadable.push_back(display_file_name(files[i]));
  }
  if (clips.empty()) return uc::Error("no readable video or audio under " + uc::path_head(job.folder));

  Grouping g = group_into_moments(clips, job.functions);

  // Listening: decodes run side by side in moment order, reported as a
  // one-at-a-time run reports them; a moment is placed as soon as its own
  // decodes are in, so only a few moments' tracks are held at a time. A stop
  // kills every running ffmpeg (each polls the flag), and so does a report
  // that throws.
  struct Decode {
    size_t moment, clip;
  };
  std::vector<Decode> decodes;
  std::vector<size_t> decodes_through(g.moments.size(), 0);  // decodes of moments 0 .. m
  for (size_t m = 0; m < g.moments.size(); ++m) {
    const Moment& moment = g.moments[m];
    for (size_t i = 0; i < moment.clips.size(); ++i)
      if (listens_to(moment, clips[moment.clips[i]])) decodes.push_back({m, i});
    decodes_through[m] = decodes.size();
  }
  const uint64_t total = decodes.size();
  std::vector<std::vector<Track>> tracks(g.moments.size());
  for (size_t m = 0; m < g.moments.size(); ++m) tracks[m].resize(g.moments[m].clips.size());
  std::vector<std::vector<ClipSync>> syncs(g.moments.size());
  size_t placed = 0;
  auto place_through = [&](size_t decoded) {
    while (placed < g.moments.size() && decodes_through[placed] <= decoded) {
      syncs[placed] = place_moment(g.moments[placed], clips, tracks[placed]);
      tracks[placed] = {};
      ++placed;
    }
  };
  {
    uc::ThreadPool pool(uc::PoolOptions{"footage-run", parallel_children()});
    bool finished = uc::run_in_order(
        pool, decodes.size(), stop, [&](size_t d) { report(FootageStage::Listening, d, total); },
        [&](size_t d, const std::atomic<bool>& cancel) {
          const Decode& at = decodes[d];
          const std::string& path = clips[g.moments[at.moment].clips[at.clip]].path;
          tracks[at.moment][at.clip] = decode_envelope(job.ffmpeg, path, cancel);
        },
        place_through);
    if (!finished) return stopped_error();
  }
  place_through(decodes.size());

  if (stop.load()) return stopped_error();
  report(FootageStage::Writing, 0, 1);
  TRY_VOID(write_project(project_folder, uc::fs::file_name(project), job.title, clips, g.moments, syncs, g.set_aside));

  Summaries s = summarize_footage(clips, g.moments, syncs, g.set_aside);
  FootageOutcome out;
  out.project = project;
  out.summary = std::move(s.summary);
  out.moments = std::move(s.moments);
  for (size_t p : g.set_aside) out.set_aside.push_back(display_file_name(clips[p].path));
  out.unreadable = std::move(unreadable);
  return out;
}

}  // namespace footage
