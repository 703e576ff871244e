// One footage run: list, probe, set aside, group into moments, synchronise,
// write the project and answer a summary of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "footage/report/progress.hpp"
#include "footage/report/summary.hpp"
#include "footage/sort/moments.hpp"

namespace footage {

struct FootageJob {
  std::string folder;   // as the user chose it
  std::string project;  // the project file to create
  std::vector<FunctionWindow> functions;
  std::string title;
  std::string ffmpeg;
  std::string ffprobe;
};

// The canonical project path for a proposed one, or why it cannot be used:
// the footage folder must read, the project's folder must exist, the project
// must lie outside the footage folder and nothing may carry its name yet.
uc::Result<std::string> check_project_path(const std::string& folder, const std::string& proposed);

uc::Result<FootageOutcome> sort_footage(const FootageJob& job, const ProgressFn& progress,
                                        const std::atomic<bool>& stop);

}  // namespace footage
