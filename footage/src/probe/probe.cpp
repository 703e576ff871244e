/*
 * Runs ffprobe on one media file and turns its JSON report into a FootageClip. probe_clip runs
 * run_ffprobe on an absolute path, turns timeouts, stops, failed exits and cut-off output into
 * errors, then passes the text and the file's modification time to clip_from_probe.
 * read_probe_output takes the duration, the first non-picture video stream's frame rate and size,
 * the first audio stream's channel count, and a start time from tags. parse_timestamp and
 * days_from_civil turn tag text into seconds since 1970. When no tag gives a start,
 * clip_from_probe uses the modification time minus the duration.
 */
#include "footage/probe/probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "footage/probe/media.hpp"
#include "footage/tools/tools.hpp"

namespace footage {
namespace {

using JsonValue = uc::Json;

// Splits at every separator and keeps empty pieces, so "a--b" gives "a", "", "b" and an empty
// input gives one empty piece; callers check the piece count, not emptiness.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      return out;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
}

// Days from 1970-01-01 to a proleptic Gregorian date; wide arithmetic so no
// year read from a tag can overflow.
double days_from_civil(int64_t year, int64_t month, int64_t day) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of its year.
  __int128 y = static_cast<__int128>(year) - (month <= 2 ? 1 : 0);
  // Floor division for negative years keeps yoe in 0..399.
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  __int128 yoe = y - era * 400;
  __int128 mp = (month + 9) % 12;
  __int128 doy = (153 * mp + 2) / 5 + day - 1;
  __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Worked value: 1970-01-01 gives era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  return static_cast<double>(era * 146097 + doe - 719468);
}

// Gives nullptr both for a non-object and for a missing key, so lookups can be chained without
// checking each level.
const JsonValue* member(const JsonValue& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const JsonValue& obj, const char* key) {
  const JsonValue* v = member(obj, key);
  return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
}

// Gives 0 for a missing, non-integer, negative or above-UINT32_MAX value, so 0 stands for unknown.
uint32_t u32_member(const JsonValue& obj, const char* key) {
  const JsonValue* v = member(obj, key);
  if (!v || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= UINT32_MAX ? static_cast<uint32_t>(u) : 0;
  }
  int64_t i = v->get<int64_t>();
  return i >= 0 && i <= static_cast<int64_t>(UINT32_MAX) ? static_cast<uint32_t>(i) : 0;
}

// Only an integer 1 under disposition.attached_pic counts; a missing disposition or any other
// value does not.
bool is_attached_picture(const JsonValue& stream) {
  const JsonValue* disp = member(stream, "disposition");
  if (!disp) return false;
  const JsonValue* v = member(*disp, "attached_pic");
  return v && v->is_number_integer() && v->get<int64_t>() == 1;
}

}  // namespace

// Takes "YYYY-MM-DD", then 'T' or a space, then "HH:MM[:SS]". Example: "1970-01-02T01:00:30Z"
// gives 86400 + 3600 + 30 = 90030.
std::optional<double> parse_timestamp(std::string_view text) {
  std::string trimmed = uc::trim_unicode(text);
  std::string_view s = trimmed;
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  size_t cut = s.find_first_of("T ");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string_view date = s.substr(0, cut);
  std::string_view time = s.substr(cut + 1);

  auto dparts = split(date, '-');
  // Any date pieces after the third are ignored.
  if (dparts.size() < 3) return std::nullopt;
  auto year = uc::read_digits<int64_t>(dparts[0]);
  auto month = uc::read_digits<int64_t>(dparts[1]);
  auto day = uc::read_digits<int64_t>(dparts[2]);
  if (!year || !month || !day) return std::nullopt;

  // Text after '+' is dropped, so "10:00+05:30" reads as 10:00 with no offset applied.
  if (size_t plus = time.find('+'); plus != std::string_view::npos) time = time.substr(0, plus);
  auto tparts = split(time, ':');
  if (tparts.size() < 2) return std::nullopt;
  auto hours = uc::read_decimal(tparts[0]);
  auto minutes = uc::read_decimal(tparts[1]);
  // Seconds are optional and read as a decimal, so fractions are kept.
  auto seconds = tparts.size() >= 3 ? uc::read_decimal(tparts[2]) : std::optional<double>(0.0);
  if (!hours || !minutes || !seconds) return std::nullopt;

  // Only month and day are range-checked, and only after every part has parsed.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  double days = days_from_civil(*year, *month, *day);
  return days * 86400.0 + *hours * 3600.0 + *minutes * 60.0 + *seconds;
}

// Gives 0 when stat fails or the time is before 1970; nanoseconds are added as a fraction of a
// second.
double modified_time(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Makes a relative path absolute against the working directory, doubling the buffer while getcwd
// reports ERANGE.
std::string tool_path_argument(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "./" + path;  // still never read as an option or a protocol
    buf.resize(buf.size() * 2);
  }
  std::string cwd(buf.data());
  // A working directory of "/" already ends in a slash, so no second one is added.
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd + path;
}

// Only a JSON parse error fails; every missing or malformed field just leaves its output unset or
// zero.
uc::Result<ProbeOutput> read_probe_output(std::string_view json_text) {
  const JsonValue doc = TRY(uc::parse_json_strict(json_text));
  ProbeOutput out;

  const JsonValue* format = member(doc, "format");
  // The duration must be a string holding a positive decimal; "0" leaves it unset, and
  // clip_from_probe then rejects the clip.
  if (format)
    if (const std::string* d = string_member(*format, "duration"))
      if (auto seconds = uc::read_decimal(*d); seconds && *seconds > 0) out.duration = *seconds;

  // A static empty array lets the stream loop and the later per-stream tag search run unchanged
  // when "streams" is absent or is not an array.
  static const JsonValue kNoStreams = JsonValue::array();
  const JsonValue* streams = member(doc, "streams");
  if (!streams || !streams->is_array()) streams = &kNoStreams;
  const JsonValue* video = nullptr;
  const JsonValue* sound = nullptr;
  // The first matching stream of each kind wins; later ones are ignored.
  for (const auto& st : *streams) {
    const std::string* type = string_member(st, "codec_type");
    if (!type) continue;
    if (!video && *type == "video" && !is_attached_picture(st)) video = &st;
    if (!sound && *type == "audio") sound = &st;
  }

  if (video) {
    ProbePicture& picture = out.video.emplace();
    // "30000/1001" gives 30000/1001 and "25" gives 25/1. "0/0" leaves the rate unset and does not
    // fall back to r_frame_rate, which is read only when avg_frame_rate is absent.
    const std::string* rate = string_member(*video, "avg_frame_rate");
    if (!rate) rate = string_member(*video, "r_frame_rate");
    if (rate) {
      std::string_view r = *rate;
      size_t slash = r.find('/');
      std::string_view num_text = slash == std::string_view::npos ? r : r.substr(0, slash);
      std::string_view den_text = slash == std::string_view::npos ? "1" : r.substr(slash + 1);
      auto num = uc::read_digits<uint32_t>(num_text);
      // An unreadable denominator counts as 1.
      uint32_t den = uc::read_digits<uint32_t>(den_text).value_or(1);
      if (num && *num > 0 && den > 0) {
        picture.fps_num = *num;
        picture.fps_den = den;
      }
    }
    picture.width = u32_member(*video, "width");
    picture.height = u32_member(*video, "height");
    if (const std::string* cs = string_member(*video, "color_space")) picture.color_space = *cs;
  }
  if (sound) out.channels = u32_member(*sound, "channels");

  // Order of preference: the date tag joined with a time-only creation_time, then creation_time
  // alone, then the Apple creation date, then the first stream creation_time that parses.
  std::optional<double>& chosen = out.tagged_start;
  const JsonValue* tags = format ? member(*format, "tags") : nullptr;
  if (tags) {
    const std::string* date = string_member(*tags, "date");
    const std::string* creation = string_member(*tags, "creation_time");
    // A creation_time with no 'T' or space is a bare time, so "2023-05-01" and "10:00:00" become
    // "2023-05-01T10:00:00".
    if (date && creation && creation->find_first_of("T ") == std::string::npos)
      chosen = parse_timestamp(*date + "T" + *creation);
    if (!chosen && creation) chosen = parse_timestamp(*creation);
    if (!chosen)
      if (const std::string* apple = string_member(*tags, "com.apple.quicktime.creationdate"))
        chosen = parse_timestamp(*apple);
  }
  // Stream tags are tried in stream order, stopping at the first that parses.
  for (size_t i = 0; !chosen && i < streams->size(); ++i) {
    const JsonValue* stags = member((*streams)[i], "tags");
    if (!stags) continue;
    if (const std::string* c = string_member(*stags, "creation_time")) chosen = parse_timestamp(*c);
  }
  return out;
}

// Requires a positive duration; the video fields are set only when a video stream was found.
uc::Result<FootageClip> clip_from_probe(std::string_view json_text, double modified, const std::string& root,
                                        const std::string& path) {
  // The footage run keeps only the names of the clips that do not read, so
  // the reader's own message is not handed on.
  auto probe = read_probe_output(json_text);
  if (!probe.ok()) return uc::Error("ffprobe's output is not JSON");
  if (!probe->duration) return uc::Error("no readable duration");

  FootageClip clip;
  clip.path = path;
  clip.camera = camera_name(root, path);
  clip.duration = *probe->duration;
  if (probe->video) {
    clip.fps_num = probe->video->fps_num;
    clip.fps_den = probe->video->fps_den;
    clip.width = probe->video->width;
    clip.height = probe->video->height;
    clip.has_video = true;
  }
  clip.channels = probe->channels;

  // Example: with no tag, modified 1000 and duration 60, the start is 940. A tagged start equal to
  // `modified` is shifted the same way.
  double value = probe->tagged_start.value_or(modified);
  // A file date marks when recording ended, not when it began.
  clip.start = value == modified ? modified - clip.duration : value;
  return clip;
}

// Asks for format and stream data as JSON, with only error-level messages; the time limit and stop
// flag go to the process runner.
uc::Result<uc::process::Outcome> run_ffprobe(const std::string& ffprobe, const std::string& path,
                                             std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  uc::process::Options opt;
  opt.time_limit = limit;
  opt.stop = stop;
  return uc::process::run({ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                           tool_path_argument(path)},
                          opt);
}

// Checks timeout, then stop, then exit status, then cut-off output, and parses only after all of
// them pass.
uc::Result<FootageClip> probe_clip(const std::string& ffprobe, const std::string& root, const std::string& path,
                                   const std::atomic<bool>* stop) {
  const uc::process::Outcome run = TRY(run_ffprobe(ffprobe, path, kToolRunLimit, stop));
  if (run.timed_out) return uc::Error("ffprobe did not finish in time");
  if (run.stopped) return uc::Error("ffprobe was stopped");
  if (!run.success()) return uc::Error("ffprobe failed");
  if (run.out_truncated) return uc::Error("ffprobe's output is too long");
  return clip_from_probe(run.out, modified_time(path), root, path);
}

}  // namespace footage
