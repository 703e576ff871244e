// The footage job's managed state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "footage-progress".
#pragma once

#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/report/progress.hpp"
#include "footage/run/run.hpp"
#include "src/jobs/job_runner.hpp"
#include "src/jobs/job_status.hpp"

namespace app {

struct FootageStatus : JobStatus<footage::FootageProgress, footage::FootageOutcome> {
  std::vector<std::string> undated;
  std::vector<std::string> same_day_without_times;
};

template <class V, uc::RecordOf<FootageStatus> R>
void fields(V& v, R& r) {
  job_status_fields(v, r);
  v.text_list("undated", r.undated);
  v.text_list("same_day_without_times", r.same_day_without_times);
}

inline uc::Json footage_status_json(const FootageStatus& s) { return uc::write_record(s); }

struct FootageState : JobRunner<FootageStatus, &FootageStatus::outcome> {
  explicit FootageState(ShellServices& shell) : JobRunner(shell, "footage-progress", &footage_status_json) {}
};

}  // namespace app
