// A wedding's footage made at test time with Debian's ffmpeg: three cameras
// and a sound recorder cut from one seeded room sound at known true starts,
// with clocks that are deliberately wrong, plus a short clip, a truncated
// file and an MP3 with cover art.
#pragma once

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/files.hpp"

namespace fixture {

namespace fs = std::filesystem;

// 2024-05-01T10:00:00Z: the moment the recorder began, on the true clock.
constexpr double kT0 = 1714557600.0;
constexpr int kRate = 48000;

struct Truth {
  std::string rel;    // below the footage folder
  double true_start;  // seconds after kT0
  bool overlaps_recorder;
};

struct Footage {
  std::string folder;
  std::vector<Truth> synced;  // clips whose place the sound decides
};

// Room sound: bursts of noise (speech, clinks, steps) at random moments
// with random loudness and decay over a quiet floor.
inline std::vector<int16_t> room_sound(double seconds, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 1);
  std::uniform_real_distribution<double> u(0, 1);
  size_t n = static_cast<size_t>(seconds * kRate);
  std::vector<int16_t> out(n);
  double env = 0, decay = 0.999;
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == next) {
      env += 0.2 + 0.8 * u(rng);
      decay = std::exp(-1.0 / ((0.02 + 0.1 * u(rng)) * kRate));
      next = i + static_cast<size_t>((0.05 + 0.3 * u(rng)) * kRate);
    }
    env *= decay;
    double v = noise(rng) * (0.02 + env) * 9000.0;
    out[i] = static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0));
  }
  return out;
}

inline void write_wav(const fs::path& path, const std::vector<int16_t>& s) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
  std::string h = "RIFF" + le32(36 + bytes) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(kRate) +
                  le32(kRate * 2) + le16(2) + le16(16) + "data" + le32(bytes);
  std::string body(reinterpret_cast<const char*>(s.data()), bytes);
  support::write_file(path, h + body);
}

inline void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
  auto r = uc::process::run(args);
  if (!r.ok() || !r->success())
    throw std::runtime_error("ffmpeg failed: " + (r.ok() ? r->err : r.error().text()));
}

inline std::string stamp(double seconds_after_t0) {
  // 2024-05-01T10:MM:SS.ffffffZ for offsets under an hour
  double s = seconds_after_t0;
  int minutes = static_cast<int>(s / 60);
  double rest = s - minutes * 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:%09.6fZ", minutes, rest);
  return buf;
}

// A camera clip: test pattern video with the sound from `from` seconds of
// `room` for `length` seconds; its clock tag says `clock` seconds after kT0.
inline void camera_clip(const fs::path& out, const fs::path& room, double from, double length, double clock,
                        const std::string& audio_codec, const std::string& rate) {
  fs::create_directories(out.parent_path());
  long first = std::lround(from * kRate), last = std::lround((from + length) * kRate);
  char dur[32];
  std::snprintf(dur, sizeof dur, "%.3f", length);
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x90:rate=" + rate + ":duration=" + dur, "-i", room.string(),
              "-filter_complex",
              "[1:a]atrim=start_sample=" + std::to_string(first) + ":end_sample=" + std::to_string(last) +
                  ",asetpts=PTS-STARTPTS[a]",
              "-map", "0:v", "-map", "[a]", "-c:v", "mpeg4", "-q:v", "20", "-c:a", audio_codec, "-metadata",
              "creation_time=" + stamp(clock), out.string()});
}

inline Footage make(const fs::path& dir) {
  fs::path root = dir / "Wedding";
  fs::create_directories(root);
  fs::path room = dir / "room.wav", other = dir / "other.wav";
  write_wav(room, room_sound(120, 20240501));
  write_wav(other, room_sound(40, 99));

  Footage f;
  f.folder = root.string();
  // The recorder hears the whole room from the true start; its clock says 10:00:01.
  fs::create_directories(root / "Sound");
  run_ffmpeg({"-i", room.string(), "-c:a", "pcm_s16le", "-write_bext", "1", "-metadata", "origination_date=2024-05-01",
              "-metadata", "origination_time=10:00:01", (root / "Sound" / "ZOOM0001.WAV").string()});
  // Cameras: offsets that are not whole 10 ms frames, clocks off both ways.
  // (The room sound starts at kT0, so its time is the true start.)
  camera_clip(root / "CamA/DCIM/100CANON/MVI_0001.MP4", room, 10.003, 60, 10.003 + 3.0, "aac", "25");
  camera_clip(root / "CamB/PRIVATE/M4ROOT/CLIP/C0001.MOV", room, 25.517, 60, 25.517 - 4.2, "pcm_s16le", "30000/1001");
  // A camera that starts after the recorder stopped: same moment, no shared sound.
  camera_clip(root / "CamC/MVI_0002.MP4", other, 5, 30, 150, "aac", "25");
  // Too short for a moment.
  camera_clip(root / "CamA/DCIM/100CANON/MVI_0003.MP4", room, 40, 1.5, 40, "aac", "25");
  // Cut off before its index: unreadable.
  std::string whole = support::read_file(root / "CamA/DCIM/100CANON/MVI_0001.MP4");
  support::write_file(root / "CamA/DCIM/100CANON/MVI_0004.MP4", whole.substr(0, 3000));
  // A song with its cover, dated two hours later by its file time.
  fs::create_directories(root / "Music");
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x64:duration=1", "-frames:v", "1", (dir / "cover.png").string()});
  run_ffmpeg({"-f", "lavfi", "-i", "sine=f=300:d=5", "-i", (dir / "cover.png").string(), "-map", "0", "-map", "1",
              "-c:a", "libmp3lame", "-c:v", "png", "-disposition:v", "attached_pic", "-id3v2_version", "3",
              (root / "Music" / "song.mp3").string()});
  struct timeval tv[2] = {{static_cast<time_t>(kT0 + 7205), 0}, {static_cast<time_t>(kT0 + 7205), 0}};
  ::utimes((root / "Music" / "song.mp3").c_str(), tv);
  fs::create_directories(root / "Notes");
  support::write_file(root / "Notes" / "shotlist.txt", "first dance\n");

  f.synced = {{"Sound/ZOOM0001.WAV", 0.0, true},
              {"CamA/DCIM/100CANON/MVI_0001.MP4", 10.003, true},
              {"CamB/PRIVATE/M4ROOT/CLIP/C0001.MOV", 25.517, true},
              {"CamC/MVI_0002.MP4", 150.0, false}};
  return f;
}

}  // namespace fixture
