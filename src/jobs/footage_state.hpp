// The footage job's shared state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "footage-progress".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "footage/progress.hpp"
#include "footage/run.hpp"
#include "src/jobs/job.hpp"

namespace app {

struct FootageStatus {
  bool running = false;
  std::optional<footage::FootageProgress> progress;
  std::optional<footage::FootageOutcome> outcome;
  bool stopped = false;
  std::optional<std::string> error;
  std::vector<std::string> undated;
  std::vector<std::string> same_day_without_times;
};

uc::Json footage_status_json(const FootageStatus& s);

struct FootageState {
  Job<FootageStatus> job{"footage-progress", &footage_status_json};
};

}  // namespace app
