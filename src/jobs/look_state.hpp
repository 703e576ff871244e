// The look job's managed state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "look-progress".
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/look/runner.hpp"
#include "src/jobs/job_runner.hpp"

namespace app {

struct LookStatus {
  bool running = false;
  std::optional<footage::LookProgress> progress;
  std::optional<footage::LookOutcome> outcome;
  bool stopped = false;
  std::optional<std::string> error;
};

template <class V, uc::RecordOf<LookStatus> R>
void fields(V& v, R& r) {
  v.flag("running", r.running);
  v.opt_record("progress", r.progress);
  v.opt_record("outcome", r.outcome);
  v.flag("stopped", r.stopped);
  v.opt_text("error", r.error);
}

inline uc::Json look_status_json(const LookStatus& s) { return uc::write_record(s); }

struct LookState : JobRunner<LookStatus, &LookStatus::outcome> {
  explicit LookState(ShellServices& shell) : JobRunner(shell, "look-progress", &look_status_json) {}
};

}  // namespace app
