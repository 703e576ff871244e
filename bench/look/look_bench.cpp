// A look job beside the bare ffmpeg command lines it runs, on the same
// clips, in interleaved pairs (job, then by hand, then job ...) so a busy
// machine slows both alike. The job adds its own bookkeeping: the tool
// search, the .cube check, the encoder list, one ffprobe a clip and the
// staged look. Prints min, median and max of each and of the ratio.
//
//   bench_look            full run (7 pairs, three 6-second 1280x720 clips)
//   bench_look --quick    short run for CI (3 pairs, three 2-second 640x360 clips)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/tools.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool run(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  uc::process::Options o;
  o.cwd = cwd;
  auto r = uc::process::run(argv, o);
  if (!r.ok() || r->exit_code != 0) {
    std::fprintf(stderr, "failed: %s\n%s\n", argv.back().c_str(), r.ok() ? r->err.c_str() : r.error().text().c_str());
    return false;
  }
  return true;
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

void summary(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%-22s min %8.3f  median %8.3f  max %8.3f\n", what, v.front(), v[v.size() / 2], v.back());
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const int pairs = quick ? 3 : 7;
  const std::string size = quick ? "640x360" : "1280x720";
  const std::string seconds = quick ? "2" : "6";

  auto tools = footage::find_tools(std::nullopt);
  if (!tools) {
    std::fprintf(stderr, "bench_look: ffmpeg and ffprobe are needed\n");
    return 1;
  }
  support::TempDir dir("bench-look-");
  fs::path clips = dir / "clips";
  fs::create_directories(clips);
  for (int i = 0; i < 3; ++i) {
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

  std::vector<double> job_s, hand_s, ratio;
  for (int p = 0; p < pairs; ++p) {
    fs::path dest = dir / ("out" + std::to_string(p));
    fs::create_directories(dest);
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    // As look_start and the runner do it: the tool search, then the job.
    auto found = footage::find_tools(std::nullopt);
    auto r = footage::run_look_job({clips.string(), dest.string(), cube.string(), found->ffmpeg, found->ffprobe, 100},
                                   [](const footage::LookProgress&) {}, stop);
    double a = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || r->graded != 3) {
      std::fprintf(stderr, "job failed: %s\n", r.ok() ? "not every clip graded" : r.error().text().c_str());
      return 1;
    }
    t0 = Clock::now();
    for (int i = 0; i < 3; ++i) {
      std::string clip = (clips / ("clip" + std::to_string(i) + ".mp4")).string();
      if (!run({tools->ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i", clip, "-map",
                "0:v:0", "-map", "0:a:0?", "-map_metadata", "0", "-vf", footage::look_filter(quick ? "smpte170m" : "bt709", 100), "-c:v",
                "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a",
                "256k", "-movflags", "+faststart", "-f", "mp4", "x" + std::to_string(p) + std::to_string(i) + ".mp4"},
               hand.string()))
        return 1;
    }
    double b = std::chrono::duration<double>(Clock::now() - t0).count();
    job_s.push_back(a);
    hand_s.push_back(b);
    ratio.push_back(a / b);
    std::printf("pair %d: job %.3f s, by hand %.3f s, ratio %.3f\n", p + 1, a, b, a / b);
  }
  std::printf("three %s clips of %s s, %d pairs\n", size.c_str(), seconds.c_str(), pairs);
  summary("look job (s)", job_s);
  summary("ffmpeg by hand (s)", hand_s);
  summary("ratio", ratio);
  return 0;
}
