// What ffprobe says about one clip, and the date-time texts cameras write.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace footage {

struct FootageClip {
  std::string path;     // as find_media_files gave it
  std::string camera;   // camera_name of the footage folder and the path
  double start = 0;     // seconds since 1970 on the clock the tags carry (no zone shift)
  double duration = 0;  // seconds, > 0
  uint32_t channels = 0;
  uint32_t fps_num = 25;
  uint32_t fps_den = 1;
  uint32_t width = 0;
  uint32_t height = 0;
  bool has_video = false;
};

// Seconds since 1970 for "2024-05-01T10:20:30.5Z", "2024-05-01 10:20:30+05:30"
// (the zone is dropped, never applied) or "2024-05-01T10:20"; none for a text
// without a date, a month outside 1–12 or a day outside 1–31. A day past the
// month's end counts on into the next month.
std::optional<double> parse_timestamp(std::string_view text);

// The clip from ffprobe's JSON output ("-show_format -show_streams"), the
// file's last-modified time (0 when unknown) and its place below `root`.
// Fails when the output is not JSON or has no duration text above zero.
uc::Result<FootageClip> clip_from_probe(std::string_view json_text, double modified, const std::string& root,
                                        const std::string& path);

// The file's last-modified time in seconds (links followed); 0 before 1970
// or when it cannot be read.
double modified_time(const std::string& path);

// A path ffmpeg and ffprobe cannot take for an option or a protocol
// ("concat:x.mp4", "-i"): relative paths are made absolute.
std::string tool_path_argument(const std::string& path);

// Runs ffprobe on one clip (time-limited: a hung ffprobe makes the clip
// unreadable) and reads its answer. A raised `stop` kills the run at once
// (the clip then fails to read; the caller sees the flag).
uc::Result<FootageClip> probe_clip(const std::string& ffprobe, const std::string& root, const std::string& path,
                                   const std::atomic<bool>* stop = nullptr);

}  // namespace footage
