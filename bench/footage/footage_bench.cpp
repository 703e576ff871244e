// The footage run against the floor of the same ffmpeg on the same
// machine: one ffprobe and one sound decode of every clip, four clips at a
// time (as `xargs -P4` would run them), in interleaved pairs (run, floor,
// floor, run, ...), each figure as min / median / max with the load
// average. Also each stage one after another, and the synchronisation's
// accuracy.
//
//   bench_footage [--clips N] [--pairs P] [--keep DIR] [--max-ratio R]
//
// Makes N clips (moments of a recorder and two cameras cut from one seeded
// room sound, true starts known, clocks off by up to ±5 s), then runs the
// pairs and the stages (walk, probe, listen = decode + correlate, write).
// Exits 1 when the median of run / floor exceeds R (default 0: never), or
// when a clip is placed wrongly by its sound.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "bench/spread.hpp"
#include "footage/export/project.hpp"
#include "footage/probe/media.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/tools.hpp"
#include "tests/footage_integration/fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "2024-05-01T10:00:13.250000Z" for seconds since 1970.
std::string iso(double t) {
  time_t whole = static_cast<time_t>(std::floor(t));
  struct tm tm {};
  gmtime_r(&whole, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%09.6fZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec + (t - static_cast<double>(whole)));
  return buf;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Truth {
  std::string path;
  size_t moment;
  double true_offset;  // seconds after the moment's recorder
};

// The floor: for every clip one ffprobe and then one sound decode, four
// clips at a time, each lane taking the next clip when its last is done.
bool floor_four_wide(const footage::ToolPaths& tools, const std::vector<Truth>& clips) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto lane = [&] {
    for (size_t i = next++; i < clips.size(); i = next++) {
      const std::string& path = clips[i].path;
      auto probe = uc::process::run(
          {tools.ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path});
      uc::process::Options o;
      o.on_stdout = [](std::string_view) { return true; };
      auto decode = uc::process::run(
          {tools.ffmpeg, "-v", "error", "-nostdin", "-i", path, "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-"},
          o);
      if (!probe.ok() || !probe->success() || !decode.ok() || !decode->success()) ok = false;
    }
  };
  std::vector<std::thread> lanes;
  for (int i = 0; i < 4; ++i) lanes.emplace_back(lane);
  for (auto& t : lanes) t.join();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int clips_wanted = 30;
  int pairs = 5;
  double max_ratio = 0;
  std::string keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--clips" && i + 1 < argc) clips_wanted = std::atoi(argv[++i]);
    else if (a == "--pairs" && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--max-ratio" && i + 1 < argc) max_ratio = std::atof(argv[++i]);
    else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--clips N] [--pairs P] [--keep DIR] [--max-ratio R]\n", argv[0]);
      return 2;
    }
  }
  auto tools = footage::find_tools(std::nullopt);
  if (!tools) {
    std::cerr << "ffmpeg and ffprobe are needed\n";
    return 2;
  }
  support::TempDir tmp("bench-footage-");
  std::string base = keep.empty() ? tmp.path() : keep;
  fs::path root = fs::path(base) / "Wedding";
  fs::create_directories(root);

  // Moments of three clips, an hour apart.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Truth> truth;
  int moments = std::max(1, clips_wanted / 3);
  auto t_make = Clock::now();
  for (int m = 0; m < moments; ++m) {
    fs::path room = fs::path(base) / ("room" + std::to_string(m) + ".wav");
    fixture::write_wav(room, fixture::room_sound(30, 1000 + m));
    double at = 3600.0 * m;
    std::string tag = std::to_string(m);
    fs::create_directories(root / "Sound");
    fs::path rec = root / "Sound" / ("ZOOM" + tag + ".WAV");
    fixture::run_ffmpeg({"-i", room.string(), "-c:a", "pcm_s16le", rec.string()});
    truth.push_back({rec.string(), static_cast<size_t>(m), 0.0});
    for (int c = 0; c < 2; ++c) {
      double from = 1 + 8 * u(rng);
      double clock_error = -5 + 10 * u(rng);
      fs::path out = root / (c == 0 ? "CamA" : "CamB") / ("C" + tag + ".MP4");
      fixture::camera_clip(out, room, from, 20, 0, "aac", "25");
      // Clock: the moment's place in the day, plus its error (as file times
      // would carry it, through the creation tag).
      fixture::run_ffmpeg({"-i", out.string(), "-c", "copy", "-metadata",
                           "creation_time=" + iso(fixture::kT0 + at + from + clock_error),
                           (out.string() + ".tmp.mp4")});
      fs::rename(out.string() + ".tmp.mp4", out);
      truth.push_back({out.string(), static_cast<size_t>(m), from});
    }
    // The recorder's clock: the file time marks its end.
    struct timeval tv[2] = {{static_cast<time_t>(fixture::kT0 + at + 30), 0},
                            {static_cast<time_t>(fixture::kT0 + at + 30), 0}};
    ::utimes(rec.c_str(), tv);
  }
  std::printf("made %zu clips in %.1f s\n", truth.size(), seconds_since(t_make));

  // The whole run against the four-wide floor, in interleaved pairs: the
  // order alternates so neither always runs on a warmer machine.
  std::atomic<bool> stop{false};
  bench::Spread run_s, floor_s, ratio;
  std::string whole_project = base + "/whole.xml";
  for (int p = 0; p < pairs; ++p) {
    double total = 0, floor_total = 0;
    for (int k = 0; k < 2; ++k) {
      if ((p + k) % 2 == 0) {
        fs::remove(whole_project);
        auto t = Clock::now();
        auto r = footage::sort_footage(
            footage::FootageJob{root.string(), whole_project, {}, "Bench", tools->ffmpeg, tools->ffprobe}, nullptr,
            stop);
        total = seconds_since(t);
        if (!r.ok()) {
          std::cerr << r.error().text() << "\n";
          return 2;
        }
      } else {
        auto t = Clock::now();
        if (!floor_four_wide(*tools, truth)) {
          std::cerr << "the floor's ffprobe or ffmpeg failed\n";
          return 2;
        }
        floor_total = seconds_since(t);
      }
    }
    run_s.add(total);
    floor_s.add(floor_total);
    ratio.add(total / floor_total);
    std::printf("pair %d: run %.3f s, floor %.3f s\n", p + 1, total, floor_total);
  }

  // The stages one after another (the run overlaps them).
  auto t0 = Clock::now();
  auto files = footage::find_media_files(root.string());
  double walk = seconds_since(t0);
  auto t1 = Clock::now();
  std::vector<footage::FootageClip> clips;
  for (const auto& f : files)
    if (auto c = footage::probe_clip(tools->ffprobe, root.string(), f); c.ok()) clips.push_back(*c);
  double probe = seconds_since(t1);
  auto g = footage::group_into_moments(clips, {});
  auto t2 = Clock::now();
  footage::ListeningCounter counter{0, footage::listening_total(g.moments, clips)};
  std::vector<std::vector<footage::ClipSync>> syncs;
  for (const auto& m : g.moments) syncs.push_back(*footage::sync_moment(m, clips, tools->ffmpeg, stop, counter, nullptr));
  double listen = seconds_since(t2);
  auto t3 = Clock::now();
  std::string project = base + "/stages.xml";
  fs::remove(project);
  if (!footage::write_project(project, "Bench", clips, g.moments, syncs, g.set_aside).ok()) return 2;
  double write = seconds_since(t3);

  // Accuracy: each camera against its moment's recorder.
  int synced = 0, by_sound = 0, false_placements = 0;
  double worst_ms = 0, sum_ms = 0;
  for (size_t mi = 0; mi < g.moments.size(); ++mi) {
    const auto& m = g.moments[mi];
    std::optional<size_t> rec;
    for (size_t i = 0; i < m.clips.size(); ++i)
      if (syncs[mi][i].placed == footage::Placement::Reference) rec = i;
    for (size_t i = 0; i < m.clips.size(); ++i) {
      if (!rec || i == *rec) continue;
      const auto& path = clips[m.clips[i]].path;
      auto t = std::find_if(truth.begin(), truth.end(), [&](const Truth& x) { return x.path == path; });
      ++synced;
      if (syncs[mi][i].placed != footage::Placement::Sound) continue;
      ++by_sound;
      double err = ((syncs[mi][i].offset - syncs[mi][*rec].offset) - t->true_offset) * 1000.0;
      if (std::fabs(err) > 20) ++false_placements;
      worst_ms = std::max(worst_ms, std::fabs(err));
      sum_ms += std::fabs(err);
    }
  }

  std::printf("clips %zu, moments %zu\n", clips.size(), g.moments.size());
  std::printf("stages one after another: walk %.3f s, probe %.3f s, listen (decode + correlate) %.3f s, "
              "write %.3f s\n",
              walk, probe, listen, write);
  std::printf("load average: %s; %d interleaved pairs\n", bench::load_average().c_str(), pairs);
  std::printf("whole run                          : %s\n", run_s.text(" s", "%.3f").c_str());
  std::printf("floor, ffprobe + decode 4 at a time: %s\n", floor_s.text(" s", "%.3f").c_str());
  std::printf("ratio run / floor                  : %s\n", ratio.text("x").c_str());
  std::printf("accuracy: %d of %d placed by sound, mean error %.2f ms, worst %.2f ms (%.2f track frames), "
              "%d false placements\n",
              by_sound, synced, by_sound ? sum_ms / by_sound : 0.0, worst_ms, worst_ms / 10.0, false_placements);
  if (false_placements > 0) return 1;
  if (max_ratio > 0 && ratio.median() > max_ratio) return 1;
  return 0;
}
