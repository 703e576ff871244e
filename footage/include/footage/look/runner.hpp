// A look job: a graded H.264 copy of every clip of a folder, with progress
// reports and a stop that ends whatever children run at once (the encoder
// list, a probe, the grading runs). One ffmpeg cannot keep this machine busy
// (its encoder uses three to four cores on one clip), so the next clips'
// runs start beside the one of the clip whose turn it is; what the caller
// sees still comes one clip after the other, in plan order. Copies are
// written under ".tarvix-part" and moved to their names, at their turn, with
// a rename that never replaces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "footage/look/look.hpp"

namespace footage {

struct LookJob {
  std::string folder;
  std::string destination;
  std::string cube;
  std::string ffmpeg;
  std::string ffprobe;
  unsigned strength = 0;
  // The limit of each short tool run of the job and of the stills: the
  // encoder list, the probes and the stills (the grading run itself has
  // none: it ends or is stopped).
  std::chrono::milliseconds run_limit = kToolRunLimit;
  // The plain rewrite of `cube` (`read_plain_cube`) when the caller has
  // read and checked the file already, as a start does: the job stages it
  // and does not read the file again. Nothing: the job reads `cube`.
  std::optional<std::string> checked_look = std::nullopt;
};

struct LookProgress {
  uint64_t done = 0;
  uint64_t clips = 0;
  std::string name;
  double seconds = 0;
  double seconds_total = 0;
};

struct LookFailure {
  std::string file;
  std::string reason;
};

struct LookOutcome {
  std::string destination;
  uint64_t graded = 0;
  uint64_t already_there = 0;
  std::vector<LookFailure> failed;
};

uc::Json to_json(const LookProgress& p);
uc::Json to_json(const LookOutcome& o);

// The tools and the strength: "FFmpeg was not found on this computer." or
// "Choose a strength between 1 and 100.", in that order.
uc::Result<LookJob> check_look_job(const LookArgs& args);

// The encoder arguments for the first H.264 encoder that ffmpeg's encoder
// list names (libx264, then h264_videotoolbox), or nothing.
std::optional<std::vector<std::string>> h264_encoder_args(std::string_view encoder_list);

// The seconds of a progress line ("out_time_us=" or "out_time_ms=", both
// microseconds), kept within 0 and `duration`; nothing for other lines and
// for values that do not read (N/A).
std::optional<double> progress_seconds(std::string_view line, double duration);

// How many grading runs a job keeps going at once: about one for every
// three cores, at most four.
size_t look_parallel_runs();

// Runs the job to its end. A stop ends it with footage's Stopped error;
// a failure of the preparation ends it with that failure; failures of single
// copies are listed in the outcome.
uc::Result<LookOutcome> run_look_job(const LookJob& job, const std::function<void(const LookProgress&)>& progress,
                                     const std::atomic<bool>& stop);

}  // namespace footage
