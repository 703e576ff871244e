// The footage job's managed state: its stop flag and the whole status of the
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

inline uc::Json footage_status_json(const FootageStatus& s) {
  uc::Json j = uc::Json::object();
  j["running"] = s.running;
  j["progress"] = s.progress ? footage::progress_json(*s.progress) : uc::Json(nullptr);
  j["outcome"] = s.outcome ? footage::outcome_json(*s.outcome) : uc::Json(nullptr);
  j["stopped"] = s.stopped;
  j["error"] = uc::json_or_null(s.error);
  j["undated"] = s.undated;
  j["same_day_without_times"] = s.same_day_without_times;
  return j;
}

struct FootageState : Job<FootageStatus, &FootageStatus::outcome> {
  explicit FootageState(ShellServices& shell) : Job(shell, "footage-progress", &footage_status_json) {}
};

}  // namespace app
