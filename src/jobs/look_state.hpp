// The look job's managed state: its stop flag and the whole status of the
// current or last job behind one lock, sent as "look-progress".
#pragma once

#include "common/json.hpp"
#include "common/record.hpp"
#include "footage/look/runner.hpp"
#include "src/jobs/job_runner.hpp"
#include "src/jobs/job_status.hpp"

namespace app {

struct LookStatus : JobStatus<footage::LookProgress, footage::LookOutcome> {};

template <class V, uc::RecordOf<LookStatus> R>
void fields(V& v, R& r) {
  job_status_fields(v, r);
}

inline uc::Json look_status_json(const LookStatus& s) { return uc::write_record(s); }

struct LookState : JobRunner<LookStatus, &LookStatus::outcome> {
  explicit LookState(ShellServices& shell) : JobRunner(shell, "look-progress", &look_status_json) {}
};

}  // namespace app
