// The footage job's managed state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "footage-progress".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/report/progress.hpp"
#include "footage/run/run.hpp"
#include "src/jobs/job_runner.hpp"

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

template <class V, uc::RecordOf<FootageStatus> R>
void fields(V& v, R& r) {
  v.flag("running", r.running);
  v.opt_record("progress", r.progress);
  v.opt_record("outcome", r.outcome);
  v.flag("stopped", r.stopped);
  v.opt_text("error", r.error);
  v.text_list("undated", r.undated);
  v.text_list("same_day_without_times", r.same_day_without_times);
}

inline uc::Json footage_status_json(const FootageStatus& s) { return uc::write_record(s); }

struct FootageState : JobRunner<FootageStatus, &FootageStatus::outcome> {
  explicit FootageState(ShellServices& shell) : JobRunner(shell, "footage-progress", &footage_status_json) {}
};

}  // namespace app
