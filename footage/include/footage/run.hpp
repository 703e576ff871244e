// One footage run: list, probe, set aside, group into moments, synchronise,
// write the project and answer a summary of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "footage/moments.hpp"
#include "footage/probe.hpp"
#include "footage/progress.hpp"
#include "footage/sync.hpp"

namespace footage {

struct FootageJob {
  std::string folder;   // as the user chose it
  std::string project;  // the project file to create
  std::vector<FunctionWindow> functions;
  std::string title;
  std::string ffmpeg;
  std::string ffprobe;
};

struct ClipSummary {
  std::string name;
  std::string camera;
  double seconds = 0;
  Placement placed = Placement::ClockOnly;
};

struct MomentSummary {
  std::string function;
  uint64_t number = 0;
  double seconds = 0;
  std::vector<ClipSummary> clips;
};

struct FunctionSummary {
  std::string name;
  uint64_t moments = 0;
  uint64_t clips = 0;
  double hours = 0;
};

struct FootageSummary {
  uint64_t clips = 0;
  double hours = 0;
  uint64_t set_aside = 0;
  uint64_t syncs_to_check = 0;
  std::vector<FunctionSummary> functions;
};

struct FootageOutcome {
  std::string project;
  FootageSummary summary;
  std::vector<MomentSummary> moments;
  std::vector<std::string> set_aside;
  std::vector<std::string> unreadable;
};

// Seconds as hours rounded to hundredths, halves away from zero.
double hours_rounded(double seconds);

struct Summaries {
  FootageSummary summary;
  std::vector<MomentSummary> moments;
};
Summaries summarize_footage(const std::vector<FootageClip>& clips, const std::vector<Moment>& moments,
                            const std::vector<std::vector<ClipSync>>& syncs, const std::vector<size_t>& set_aside);

// The canonical project path for a proposed one, or why it cannot be used:
// the footage folder must read, the project's folder must exist, the project
// must lie outside the footage folder and nothing may carry its name yet.
uc::Result<std::string> check_project_path(const std::string& folder, const std::string& proposed);

uc::Result<FootageOutcome> sort_footage(const FootageJob& job, const ProgressFn& progress,
                                        const std::atomic<bool>& stop);

uc::Json progress_json(const FootageProgress& p);
uc::Json outcome_json(const FootageOutcome& o);

}  // namespace footage
