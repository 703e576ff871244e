// One grading run of a look job: the ffmpeg run that writes a clip's copy
// into a part file below the destination (it may go on while an earlier
// clip has its turn), and what becomes of it at its own turn (the copy
// takes its name) or when its copy is not wanted (its leftovers go).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/pool.hpp"
#include "common/process.hpp"
#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"

namespace footage {

// What every grading run of a job shares: filled in by the preparation,
// read-only once the first run has started.
struct GradingSetup {
  GradingSetup(const LookJob& job, const std::atomic<bool>& stop) : job(job), stop(stop) {}

  const LookJob& job;
  const std::atomic<bool>& stop;  // the job's
  std::string folder;             // of the clips, canonical
  std::string dest;               // the destination, canonical
  uc::fs::Dir dest_dir;           // the destination, opened
  std::string look_folder;        // the staged look; ffmpeg works and writes its errors there
  std::vector<std::string> encoder_args;
};

// How a copy's turn ends when it does not fail.
enum class CopyEnd { Graded, Passed, Stopped };

// Whether anything (a file, a folder or a link, not followed) has the name
// of the copy `output` (relative to the destination) in its folder there,
// that folder reached without a link.
bool copy_name_taken(const uc::fs::Dir& dest, const std::string& output);

// A clip whose grading run goes on beside the turn of an earlier one. All
// that the caller of the job sees of it (its reports, its failure, its
// finished copy under its name) waits for its turn, so the job reads as one
// clip after the other.
struct GradingRun {
  // Set before the run is handed to a thread; read-only afterwards.
  uint64_t index = 0;
  PlannedCopy copy;
  std::string clip;
  LookClipInfo info;
  uint64_t memory = 0;
  // Raised to end the run's ffmpeg (a stop, its copy not wanted, or the
  // job's end by an exception).
  std::atomic<bool> cancel{false};

  // Under the group's lock.
  std::vector<double> seconds;  // progress not yet reported
  bool ended = false;

  // The task's own until `ended` (or the group's end); then the job's.
  std::optional<uc::Error> failure;  // before ffmpeg ran, or it could not be started
  uc::process::Outcome outcome;
  uc::fs::Dir folder;
  std::vector<std::string> made;  // folders made for the copy, below the destination
  bool has_part = false;

  // On a thread of the pool: the copy's folder, its part file and the
  // ffmpeg run into it, with the progress kept in `seconds` (under the
  // group's lock) for the copy's turn. `ended` is the caller's to raise.
  void grade(const GradingSetup& setup, uc::TaskGroup& group);

  // At the copy's turn, once the run has ended: its failure, or the copy
  // under its name (its part file goes when it cannot take it); "errors.txt"
  // of the look folder then holds the run's standard error.
  uc::Result<CopyEnd> finish(const GradingSetup& setup);

  // The part file goes (once no child writes it).
  void drop_part();
  // The folders the run made go, innermost first, where they are still
  // empty.
  void drop_folders(const uc::fs::Dir& dest_dir) const;
};

}  // namespace footage
