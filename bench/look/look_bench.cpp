// A look job beside the bare ffmpeg command lines it runs, on the same
// clips, in interleaved rounds whose order rotates (job, one after another,
// all at once; then starting one later ...) so a busy machine slows all
// alike. The baselines: the same command lines one after another, and the
// same command lines for all clips side by side. The job adds its own
// bookkeeping: the tool search, the .cube check, the encoder list, one
// ffprobe a clip and the staged look. Prints min / median / max of each
// and of the ratios, with the load average of every round, and checks that
// the job's copies hold frame for frame the pictures of the command lines.
//
//   bench_look [--pairs P]   full run (7 rounds, three 10-second 1280x720 clips)
//   bench_look --quick       short run for CI (3 rounds, three 2-second 640x360 clips)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "common/process.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/tools/tools.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool run(const std::vector<std::string>& argv, const std::string& cwd = {}, std::string* out = nullptr) {
  uc::process::Options o;
  o.cwd = cwd;
  auto r = uc::process::run(argv, o);
  if (!r.ok() || r->exit_code != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv.back().c_str(), r.ok() ? r->err.c_str() : r.error().text().c_str());
    return false;
  }
  if (out) *out = std::move(r->out);
  return true;
}

// The per-frame hashes of a file's video and sound, without the header
// lines (which name the file).
std::string frame_hashes(const std::string& ffmpeg, const std::string& file) {
  std::string out;
  if (!run({ffmpeg, "-v", "error", "-nostdin", "-i", file, "-map", "0", "-f", "framemd5", "-"}, {}, &out)) return {};
  std::string lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = std::string_view(out).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.front() != '#') (lines += line) += '\n';
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

std::string cube_text(int n) {
  std::string out = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  char buf[96];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", std::min(1.0, 1.2 * r / (n - 1)), double(g) / (n - 1),
                      0.7 * b / (n - 1));
        out += buf;
      }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int pairs = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) quick = true;
    else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--quick] [--pairs P]\n", argv[0]);
      return 2;
    }
  }
  if (pairs == 0) pairs = quick ? 3 : 7;
  const std::string size = quick ? "640x360" : "1280x720";
  const std::string seconds = quick ? "2" : "10";
  const int n_clips = 3;

  auto tools = footage::find_tools(std::nullopt);
  if (!tools) {
    std::fprintf(stderr, "bench_look: ffmpeg and ffprobe are needed\n");
    return 1;
  }
  support::TempDir dir("bench-look-");
  fs::path clips = dir / "clips";
  fs::create_directories(clips);
  for (int i = 0; i < n_clips; ++i) {
    if (!run({tools->ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=25:duration=" + seconds, "-f", "lavfi", "-i",
              "sine=duration=" + seconds, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
              "aac", "-shortest", (clips / ("clip" + std::to_string(i) + ".mp4")).string()}))
      return 1;
  }
  fs::path cube = dir / "look.cube";
  support::write_file(cube, cube_text(33));
  fs::path hand = dir / "hand";
  fs::create_directories(hand);
  std::string plain;
  if (!footage::check_cube_text(cube_text(33), &plain).ok()) return 1;
  support::write_file(hand / "look.cube", plain);

  // The command line the job runs for clip i, writing into the hand folder.
  auto command = [&](int i, const std::string& out) -> std::vector<std::string> {
    std::string clip = (clips / ("clip" + std::to_string(i) + ".mp4")).string();
    return {tools->ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i", clip, "-map",
            "0:v:0", "-map", "0:a:0?", "-map_metadata", "0", "-vf",
            footage::look_filter(quick ? "smpte170m" : "bt709", 100), "-c:v", "libx264", "-preset", "medium",
            "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
            "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart", "-f", "mp4",
            out};
  };
  auto seconds_since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };

  bench::Spread job_s, seq_s, par_s, vs_seq, vs_par;
  for (int p = 0; p < pairs; ++p) {
    const std::string load = bench::load_average();
    double a = 0, b = 0, c = 0;
    for (int k = 0; k < 3; ++k) {
      const int which = (p + k) % 3;  // rotate the order every round
      if (which == 0) {
        fs::path dest = dir / ("out" + std::to_string(p));
        fs::create_directories(dest);
        std::atomic<bool> stop{false};
        auto t0 = Clock::now();
        // As look_start and the runner do it: the tool search, then the job.
        auto found = footage::find_tools(std::nullopt);
        auto r = footage::run_look_job(
            {clips.string(), dest.string(), cube.string(), found->ffmpeg, found->ffprobe, 100},
            [](const footage::LookProgress&) {}, stop);
        a = seconds_since(t0);
        if (!r.ok() || r->graded != n_clips) {
          std::fprintf(stderr, "job failed: %s\n", r.ok() ? "not every clip graded" : r.error().text().c_str());
          return 1;
        }
      } else if (which == 1) {
        auto t0 = Clock::now();
        for (int i = 0; i < n_clips; ++i)
          if (!run(command(i, "s" + std::to_string(p) + std::to_string(i) + ".mp4"), hand.string())) return 1;
        b = seconds_since(t0);
      } else {
        auto t0 = Clock::now();
        std::atomic<bool> ok{true};
        std::vector<std::thread> all;
        for (int i = 0; i < n_clips; ++i)
          all.emplace_back([&, i] {
            if (!run(command(i, "p" + std::to_string(p) + std::to_string(i) + ".mp4"), hand.string())) ok = false;
          });
        for (auto& t : all) t.join();
        c = seconds_since(t0);
        if (!ok) return 1;
      }
    }
    job_s.add(a);
    seq_s.add(b);
    par_s.add(c);
    vs_seq.add(a / b);
    vs_par.add(a / c);
    std::printf("round %d (load %s): job %.3f s, by hand one after another %.3f s, by hand all at once %.3f s\n",
                p + 1, load.c_str(), a, b, c);
    std::fflush(stdout);
  }
  // The job's copies are the command lines' pictures and sound, frame for
  // frame.
  int same = 0;
  for (int i = 0; i < n_clips; ++i) {
    std::string job = frame_hashes(tools->ffmpeg, (dir / "out0" / ("clip" + std::to_string(i) + " graded.mp4")).string());
    std::string by_hand = frame_hashes(tools->ffmpeg, (hand / ("s0" + std::to_string(i) + ".mp4")).string());
    if (!job.empty() && job == by_hand) ++same;
  }
  std::printf("%d clips %s of %s s, %d rounds; load average %s\n", n_clips, size.c_str(), seconds.c_str(), pairs,
              bench::load_average().c_str());
  std::printf("look job                      : %s\n", job_s.text(" s", "%.3f").c_str());
  std::printf("ffmpeg by hand, one at a time : %s\n", seq_s.text(" s", "%.3f").c_str());
  std::printf("ffmpeg by hand, all at once   : %s\n", par_s.text(" s", "%.3f").c_str());
  std::printf("ratio job / one at a time     : %s\n", vs_seq.text("x").c_str());
  std::printf("ratio job / all at once       : %s\n", vs_par.text("x").c_str());
  std::printf("grading runs at once in the job: %zu; copies equal to the command lines' frame for frame: %d of %d\n",
              footage::look_parallel_runs(), same, n_clips);
  return same == n_clips ? 0 : 1;
}
