/*
 * Makes the two preview stills of a look. The first clip, in plan order, whose probe finds a
 * picture is framed a third of the way in: once through the look's filter chain without its table
 * stage, and once through the chain at the job's strength. Both JPEGs come back as data URLs. The
 * checked table is staged into a fresh look folder, which every ffmpeg run uses as its working
 * folder, so the filter's relative table name and the output names resolve there. Every return
 * after staging removes that folder.
 */
#include "footage/look/stills.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "look/staging.hpp"

namespace footage {
namespace {

constexpr std::string_view kJpegPrefix = "data:image/jpeg;base64,";
// 64 << 20 bytes is 64 MiB, the most a still is read back as.
constexpr size_t kMaxStillBytes = 64u << 20;

// Runs one ffmpeg that writes a single frame at `time` to `output` in the look folder, scaled to
// 960 wide with an even height, then reads the frame back. Stderr is appended to the errors file,
// which is emptied first, so on a non-zero exit `ffmpeg_error_text` gives this run's reason alone.
uc::Result<std::string> grab_still(const std::string& ffmpeg, std::chrono::milliseconds limit,
                                   const std::string& look_folder, const std::string& clip_folder,
                                   const std::string& clip, const std::string& time, const std::string& chain,
                                   const std::string& output) {
  TRY_VOID(reset_errors_file(look_folder));
  std::string errors_path = uc::fs::join(look_folder, "errors.txt");
  // With O_NOFOLLOW the open fails rather than write through a link at that name.
  uc::fs::Fd errors(::open(errors_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
  if (!errors.valid()) return uc::Error(uc::os_error_text(errno));
  uc::process::Options opts;
  opts.cwd = look_folder;
  opts.time_limit = limit;
  opts.on_stdout = [](std::string_view) { return true; };
  opts.on_stderr = [&](std::string_view piece) {
    (void)uc::fs::write_all(errors.get(), piece);
    return true;
  };
  auto run = uc::process::run({ffmpeg, "-v", "error", "-nostdin", "-y", "-ss", time, "-i",
                               uc::fs::join(clip_folder, clip), "-frames:v", "1", "-vf",
                               chain + ",scale=960:-2:flags=bicubic,format=yuvj420p", "-q:v", "3", output},
                              opts);
  // Closed before the exit is looked at, so every stderr piece is already written when the errors
  // file is read.
  errors.reset();
  if (!run.ok()) return uc::Error(root_cause(run.error())).context("could not run " + uc::lossy_utf8(ffmpeg));
  if (run->timed_out) {
    return uc::Error("A frame could not be read from " + uc::lossy_utf8(clip) + ": FFmpeg did not finish " +
                     limit_text(limit) + ".");
  }
  if (run->exit_code != 0) {
    return uc::Error("A frame could not be read from " + uc::lossy_utf8(clip) + ": " + ffmpeg_error_text(look_folder));
  }
  auto bytes = uc::fs::read_file(uc::fs::join(look_folder, output), kMaxStillBytes);
  if (!bytes.ok()) return uc::Error(root_cause(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

template <class V, uc::RecordOf<LookStills> R>
void fields(V& v, R& r) {
  v.text("clip", r.clip);
  v.text("plain", r.plain);
  v.text("graded", r.graded);
}

uc::Json to_json(const LookStills& s) { return uc::write_record(s); }

// Standard base64 with '=' padding: each three bytes give four characters. A trailing single byte
// gives two characters plus "==", and two bytes give three plus "=", so "M" gives "TQ==" and "Ma"
// gives "TWE=".
std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (rest == 2 ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A third of the way in, to the millisecond: a duration of 90.5 seconds gives "30.167".
std::string still_time(double duration) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", duration / 3.0);
  return buf;
}

// Strips every copy of the table stage, trailing comma included, from the full-strength chain, so
// the plain still runs only the chain's other filters.
std::string plain_still_filter(std::string_view matrix) {
  std::string chain = look_filter(matrix, 100);
  const std::string stage = "lut3d=file=look.cube:interp=tetrahedral,";
  for (size_t at; (at = chain.find(stage)) != std::string::npos;) chain.erase(at, stage.size());
  return chain;
}

uc::Result<LookStills> make_look_stills(const LookJob& job) {
  // Read and checked once: the table staged is the one checked.
  const PlainCube cube = TRY(read_plain_cube(job.cube, nullptr));
  const std::string folder = TRY(uc::fs::canonical(job.folder).context("Open the folder of clips"));
  const std::string look_folder = TRY(stage_read_look(cube.text));

  std::optional<PlannedCopy> chosen;
  std::optional<LookClipInfo> info;
  // A failed probe, or one that finds no picture, moves on to the next clip; the first clip with a
  // picture is kept.
  for (const auto& copy : plan_graded_copies(folder)) {
    auto probe = probe_look_clip(job.ffprobe, uc::fs::join(folder, copy.source), nullptr, job.run_limit);
    // A probe that hung says more than the next clip could; and trying every
    // clip of a folder with a hanging ffprobe would keep the answer for hours.
    if (!probe.ok() && probe.error().kind() == uc::ErrorKind::TimedOut) {
      remove_look_folder(look_folder);
      return std::move(probe).error();
    }
    if (!probe.ok() || !*probe) continue;
    chosen = copy;
    info = **probe;
    break;
  }
  if (!chosen) {
    remove_look_folder(look_folder);
    return uc::Error("There is no video in this folder to show the look on.");
  }
  std::string time = still_time(info->duration);
  auto plain = grab_still(job.ffmpeg, job.run_limit, look_folder, folder, chosen->source, time,
                          plain_still_filter(info->matrix), "plain.jpg");
  uc::Result<std::string> graded = uc::Error("");
  if (plain.ok()) {
    graded = grab_still(job.ffmpeg, job.run_limit, look_folder, folder, chosen->source, time,
                        look_filter(info->matrix, job.strength), "graded.jpg");
  }
  remove_look_folder(look_folder);
  if (!plain.ok()) return std::move(plain).error();
  if (!graded.ok()) return std::move(graded).error();

  // Backslashes become slashes in the name shown, as `display_name` does for the job's progress.
  std::string clip = uc::lossy_utf8(chosen->source);
  for (char& c : clip)
    if (c == '\\') c = '/';
  return LookStills{clip, std::string(kJpegPrefix) + base64_encode(*plain),
                    std::string(kJpegPrefix) + base64_encode(*graded)};
}

}  // namespace footage
