// The pieces a look job and the look stills share: the page's arguments,
// the list of graded copies of a folder, the probe of one clip, the ffmpeg
// filter chain, the private temporary folder ffmpeg works in, and the
// reading of ffmpeg's last error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/probe/probe.hpp"
#include "footage/tools/tools.hpp"

namespace footage {

struct LookArgs {
  std::string folder;
  std::string destination;
  std::string cube;
  uint8_t strength = 0;
  std::optional<std::string> tools_folder;
};
template <class V, uc::RecordOf<LookArgs> R>
void fields(V& v, R& r) {
  v.path("folder", r.folder);
  v.path("destination", r.destination);
  v.path("cube", r.cube);
  v.u8("strength", r.strength);
  v.opt_path("tools_folder", r.tools_folder);
}

// Reads the record as the page sends it; a missing key or a value of the
// wrong kind fails with the reader's message.
uc::Result<LookArgs> look_args_from_json(const uc::Json& j);

struct PlannedCopy {
  std::string source;  // relative to the clip folder
  std::string output;  // relative to the destination
};

// The graded copy of `relative`: "A001 graded.mp4", or "A001 (mov)
// graded.mp4" when the extension is shown; sub-folders stay.
std::string graded_copy_name(const std::string& relative, bool show_extension);

// Plans the copies of `media_files` (paths below `folder`, in listing
// order): hidden files are left out, and two clips whose copies would differ
// only in letter case both show their extension.
std::vector<PlannedCopy> plan_copies_of(const std::string& folder, const std::vector<std::string>& media_files);

// Every media file below `folder`, planned.
std::vector<PlannedCopy> plan_graded_copies(const std::string& folder);

struct LookClipInfo {
  std::string matrix;  // ffmpeg's name of the picture's colour matrix
  double duration = 0;
  uint32_t height = 0;
  uint32_t width = 0;  // 0 when ffprobe gives none, as for the height
};

// The clip's facts from ffprobe's output as read_probe_output reads it:
// nothing when there is no picture stream (cover pictures passed over) or
// no positive duration.
std::optional<LookClipInfo> look_clip_info(const ProbeOutput& probe);

// Runs ffprobe on `clip` (run_ffprobe), killed once `limit` has passed ("The
// clip could not be read: ffprobe did not finish within 60 seconds.") or
// `stop` is raised (footage's Stopped error), and reads its output with
// read_probe_output: output that does not read fails with that reader's
// own message.
uc::Result<std::optional<LookClipInfo>> probe_look_clip(const std::string& ffprobe, const std::string& clip,
                                                        const std::atomic<bool>* stop = nullptr,
                                                        std::chrono::milliseconds limit = kToolRunLimit);

// The "-vf" chain: the clip's own matrix to 16-bit RGB, the staged look at
// `strength` per cent (mixed with the plain picture below 100), back to
// BT.709 limited range 4:2:0.
std::string look_filter(std::string_view matrix, unsigned strength);

// Makes a new private temporary folder, "tarvix-look-{pid}-{ns}" in the
// system's temporary folder (made new, mode 0700; a taken name is never
// used), and writes the look's plain rewrite into it as "look.cube". The
// caller owns the folder and removes it with remove_look_folder. Look
// folders there whose process is gone (a run that was killed) are removed
// first: only real folders of this user, never through a link.
uc::Result<std::string> stage_look(const std::string& cube_path);

// Removes the folder and everything in it through their descriptors, never
// following a link.
void remove_look_folder(const std::string& folder);

// Why ffmpeg failed: the last non-blank line of "errors.txt" in the look
// folder (at most 240 characters), or "FFmpeg stopped without saying why.".
// A file over 64 MiB is looked at from its last MiB on.
std::string ffmpeg_error_text(const std::string& look_folder);

// Creates or empties "errors.txt" in the look folder for the next run.
uc::Status reset_errors_file(const std::string& look_folder);

// The innermost message of an error chain: the system's own text when the
// chain ends in one.
std::string root_cause(const uc::Error& e);

}  // namespace footage
