// Clips made at test time with Debian's ffmpeg (lavfi sources), and small
// readers of what ffmpeg and ffprobe say about a file.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace lookfix {

// Runs a tool and fails the test when it does not exit 0.
inline uc::process::Outcome run_ok(const std::vector<std::string>& argv, const std::string& cwd = {}) {
  uc::process::Options o;
  o.cwd = cwd;
  auto r = uc::process::run(argv, o);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().text();
    return {};
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << " " << argv.back() << ": " << r->err;
  return *r;
}

// A clip of `seconds` with a test picture and a tone, tagged with a
// creation time.
inline void make_clip(const std::filesystem::path& path, double seconds, const std::string& size = "320x180",
                      const std::string& creation = "2024-05-01T10:20:30.000000Z") {
  std::filesystem::create_directories(path.parent_path());
  std::string d = std::to_string(seconds);
  run_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
          "testsrc2=size=" + size + ":rate=25:duration=" + d, "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=48000:duration=" + d, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
          "yuv420p", "-c:a", "aac", "-metadata", "creation_time=" + creation, "-shortest", path.string()});
}

inline void make_sound(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  run_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=duration=1", path.string()});
}

inline uc::Json probe(const std::filesystem::path& path) {
  auto out = run_ok({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams", path.string()});
  auto j = uc::parse_json_strict(out.out);
  return j.ok() ? *j : uc::Json();
}

// The top-level boxes of an MP4 file, in order.
inline std::vector<std::string> mp4_boxes(const std::filesystem::path& path) {
  std::string d = support::read_file(path);
  std::vector<std::string> boxes;
  size_t i = 0;
  while (i + 8 <= d.size()) {
    uint64_t size = (uint64_t(uint8_t(d[i])) << 24) | (uint64_t(uint8_t(d[i + 1])) << 16) |
                    (uint64_t(uint8_t(d[i + 2])) << 8) | uint8_t(d[i + 3]);
    boxes.push_back(d.substr(i + 4, 4));
    if (size == 1 && i + 16 <= d.size()) {
      size = 0;
      for (int k = 0; k < 8; ++k) size = (size << 8) | uint8_t(d[i + 8 + k]);
    }
    if (size < 8) break;
    i += size;
  }
  return boxes;
}

// One decoded frame as packed RGB bytes.
inline std::string frame_rgb(const std::filesystem::path& clip, const std::string& at = "0") {
  auto out = run_ok({"ffmpeg", "-v", "error", "-nostdin", "-ss", at, "-i", clip.string(), "-frames:v", "1", "-f",
                     "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  return out.out;
}

inline int max_difference(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return 1000;
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))));
  return m;
}

// Points TMPDIR at a folder of the test's own, so the look's temporary
// folders can be counted.
class PrivateTmp {
 public:
  explicit PrivateTmp(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    const char* old = getenv("TMPDIR");
    if (old) old_ = old, had_ = true;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~PrivateTmp() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  size_t entries() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_ = false;
};

}  // namespace lookfix
