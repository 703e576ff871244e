// The look job's managed state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "look-progress".
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "footage/look/runner.hpp"
#include "src/jobs/job.hpp"

namespace app {

struct LookStatus {
  bool running = false;
  std::optional<footage::LookProgress> progress;
  std::optional<footage::LookOutcome> outcome;
  bool stopped = false;
  std::optional<std::string> error;
};

inline uc::Json look_status_json(const LookStatus& s) {
  return uc::Json{{"running", s.running},
                  {"progress", s.progress ? footage::to_json(*s.progress) : uc::Json(nullptr)},
                  {"outcome", s.outcome ? footage::to_json(*s.outcome) : uc::Json(nullptr)},
                  {"stopped", s.stopped},
                  {"error", uc::json_or_null(s.error)}};
}

struct LookState : Job<LookStatus, &LookStatus::outcome> {
  explicit LookState(ShellServices& shell) : Job(shell, "look-progress", &look_status_json) {}
};

}  // namespace app
