// A look job beside the bare ffmpeg command lines it runs, on the same
// clips, in interleaved rounds (job, then the clips' command lines all at
// once, then one after the other, then the job again ...) so a busy machine
// slows every form alike. The job adds its own bookkeeping: the tool search,
// the .cube check, the encoder list, one ffprobe a clip and the staged look.
// Prints min / median / max of each time and of the ratios, with the load
// average of every round, and checks that the job's copies hold frame for
// frame the pictures of the command lines.
//
//   bench_look              full run (7 rounds, three 10-second 1280x720 clips)
//   bench_look --quick      short run for CI (3 rounds, three 2-second 640x360 clips)
//   bench_look --rounds N   N rounds instead (on a busy machine)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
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

// The per-frame hashes of a file's video, without the header lines (which
// name the file).
std::string frame_hashes(const std::string& ffmpeg, const std::string& file) {
  std::string out;
  if (!run({ffmpeg, "-v", "error", "-nostdin", "-i", file, "-map", "0:v:0", "-f", "framemd5", "-"}, {}, &out)) return {};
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

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_look [--quick] [--rounds N]\n");
      return 2;
    }
  }
  if (rounds == 0) rounds = quick ? 3 : 7;
  const std::string size = quick ? "640x360" : "1280x720";
  const std::string seconds = quick ? "2" : "10";
  const std::string matrix = quick ? "smpte170m" : "bt709";
  constexpr int kClips = 3;

  auto tools = footage::find_tools(std::nullopt);
  if (!tools) {
    std::fprintf(stderr, "bench_look: ffmpeg and ffprobe are needed\n");
    return 1;
  }
  support::TempDir dir("bench-look-");
  fs::path clips = dir / "clips";
  fs::create_directories(clips);
  auto clip_path = [&](int i) { return (clips / ("clip" + std::to_string(i) + ".mp4")).string(); };
  for (int i = 0; i < kClips; ++i) {
    if (!run({tools->ffmpeg, "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=" + size + ":rate=25:duration=" + seconds, "-f", "lavfi", "-i",
              "sine=duration=" + seconds, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
              "aac", "-shortest", clip_path(i)}))
      return 1;
  }
  fs::path cube = dir / "look.cube";
  support::write_file(cube, cube_text(33));
  fs::path hand = dir / "hand";
  fs::create_directories(hand);
  std::string plain;
  if (!footage::check_cube_text(cube_text(33), &plain).ok()) return 1;
  support::write_file(hand / "look.cube", plain);

  // The runner's command line for one clip, into `output` in the hand folder.
  auto command = [&](int i, const std::string& output) {
    return std::vector<std::string>{
        tools->ffmpeg, "-v", "error", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i", clip_path(i), "-map",
        "0:v:0", "-map", "0:a:0?", "-map_metadata", "0", "-vf", footage::look_filter(matrix, 100), "-c:v", "libx264",
        "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709", "-color_primaries", "bt709",
        "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k", "-movflags", "+faststart", "-f",
        "mp4", output};
  };
  auto output = [](int round, int i, const char* form) {
    return std::string(form) + std::to_string(round) + "-" + std::to_string(i) + ".mp4";
  };

  bench::Spread job_s, side_s, one_s, vs_side, vs_one;
  for (int p = 0; p < rounds; ++p) {
    const std::string load = bench::load_average();
    fs::path dest = dir / ("out" + std::to_string(p));
    fs::create_directories(dest);
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    // As look_start and the runner do it: the tool search, then the job.
    auto found = footage::find_tools(std::nullopt);
    auto r = footage::run_look_job({clips.string(), dest.string(), cube.string(), found->ffmpeg, found->ffprobe, 100},
                                   [](const footage::LookProgress&) {}, stop);
    double a = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok() || r->graded != kClips) {
      std::fprintf(stderr, "job failed: %s\n", r.ok() ? "not every clip graded" : r.error().text().c_str());
      return 1;
    }

    // The same command lines, all clips at once.
    t0 = Clock::now();
    std::atomic<bool> all_ok{true};
    {
      std::vector<std::thread> side;
      for (int i = 0; i < kClips; ++i)
        side.emplace_back([&, i] {
          if (!run(command(i, output(p, i, "side")), hand.string())) all_ok = false;
        });
      for (auto& t : side) t.join();
    }
    double b = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!all_ok) return 1;

    // And one after the other, as a one-at-a-time job would run them.
    t0 = Clock::now();
    for (int i = 0; i < kClips; ++i)
      if (!run(command(i, output(p, i, "one")), hand.string())) return 1;
    double c = std::chrono::duration<double>(Clock::now() - t0).count();

    job_s.add(a);
    side_s.add(b);
    one_s.add(c);
    vs_side.add(a / b);
    vs_one.add(a / c);
    std::printf("round %d (load %s): job %.3f s, side by side %.3f s, one after another %.3f s, job/side %.3f\n", p + 1,
                load.c_str(), a, b, c, a / b);
    std::fflush(stdout);
  }

  // The job's copies are the command lines' pictures, frame for frame.
  int same = 0;
  for (int i = 0; i < kClips; ++i) {
    std::string job_frames = frame_hashes(tools->ffmpeg, (dir / "out0" / ("clip" + std::to_string(i) + " graded.mp4")).string());
    std::string hand_frames = frame_hashes(tools->ffmpeg, (hand / output(0, i, "one")).string());
    if (!job_frames.empty() && job_frames == hand_frames) ++same;
  }

  std::printf("three %s clips of %s s, %d rounds, %zu grading runs at once, load at the end %s\n", size.c_str(),
              seconds.c_str(), rounds, footage::look_parallel_runs(), bench::load_average().c_str());
  std::printf("look job (s)                   %s\n", job_s.text(" s", "%.3f").c_str());
  std::printf("command lines side by side (s) %s\n", side_s.text(" s", "%.3f").c_str());
  std::printf("one after another (s)          %s\n", one_s.text(" s", "%.3f").c_str());
  std::printf("job / side by side             %s\n", vs_side.text("x", "%.3f").c_str());
  std::printf("job / one after another        %s\n", vs_one.text("x", "%.3f").c_str());
  std::printf("frames equal to the command lines' in %d of %d copies\n", same, kClips);
  return same == kClips ? 0 : 1;
}
