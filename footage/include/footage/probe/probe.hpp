// What ffprobe says about one clip, and the date-time texts cameras write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/process.hpp"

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

// A clip's picture as ffprobe tells it: the first stream whose
// "codec_type" is "video" and that is not an attached picture (the cover
// of a sound file): its "disposition" holds no "attached_pic" equal to the
// integer 1.
struct ProbePicture {
  uint32_t width = 0;  // a JSON integer within 0 .. 2^32 - 1, else 0
  uint32_t height = 0;
  // The rate text is "avg_frame_rate" when that is a string, else
  // "r_frame_rate"; a fraction ("30000/1001", "50") whose parts read above
  // zero, else 25/1.
  uint32_t fps_num = 25;
  uint32_t fps_den = 1;
  std::string color_space;  // its "color_space" text, empty without one
};

// What ffprobe's JSON output ("-show_format -show_streams") says of a clip,
// as the footage run and the looks both take it.
struct ProbeOutput {
  // The "duration" text of "format" when it reads as a number above zero (a
  // JSON number does not count).
  std::optional<double> duration;
  std::optional<ProbePicture> video;
  // "channels" of the first "audio" stream, read as a picture's size; 0
  // without such a stream.
  uint32_t channels = 0;
  // The first time tag that reads with parse_timestamp: the format's "date"
  // joined with a "creation_time" that is a time of day alone, the format's
  // "creation_time", its "com.apple.quicktime.creationdate", then the
  // "creation_time" of each stream in turn.
  std::optional<double> tagged_start;
};

// The one reader of ffprobe's output, for the footage run and the looks:
// uc::parse_json_strict (a document nested past its depth limit, a
// byte-order mark or a key given twice in one object fails with that
// reader's message), then one walk for everything either of them takes.
uc::Result<ProbeOutput> read_probe_output(std::string_view json_text);

// The clip from ffprobe's JSON output (read_probe_output), the file's
// last-modified time (0 when unknown) and its place below `root`. Fails
// when the output does not read ("ffprobe's output is not JSON") or has no
// duration ("no readable duration").
uc::Result<FootageClip> clip_from_probe(std::string_view json_text, double modified, const std::string& root,
                                        const std::string& path);

// The file's last-modified time in seconds (links followed); 0 before 1970
// or when it cannot be read.
double modified_time(const std::string& path);

// A path ffmpeg and ffprobe cannot take for an option or a protocol
// ("concat:x.mp4", "-i"): relative paths are made absolute.
std::string tool_path_argument(const std::string& path);

// The one ffprobe run over a clip, for the footage run and the looks:
// "-v error -print_format json -show_format -show_streams" and the clip's
// path (through tool_path_argument), its standard output and error kept.
// It is killed once `limit` has passed or `stop` is raised. Fails only
// when ffprobe cannot be started ("could not start {ffprobe}: ..."); how
// the run ended is for the caller to word, since each tells its own user.
uc::Result<uc::process::Outcome> run_ffprobe(const std::string& ffprobe, const std::string& path,
                                             std::chrono::milliseconds limit, const std::atomic<bool>* stop);

// Runs ffprobe on one clip (time-limited: a hung ffprobe makes the clip
// unreadable) and reads its answer. A raised `stop` kills the run at once
// (the clip then fails to read; the caller sees the flag).
uc::Result<FootageClip> probe_clip(const std::string& ffprobe, const std::string& root, const std::string& path,
                                   const std::atomic<bool>* stop = nullptr);

}  // namespace footage
