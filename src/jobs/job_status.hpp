// The status every long job keeps behind its runner's lock and sends with
// each event: whether it runs, its last progress, and how it ended (its
// outcome, a stop, or an error's text).
#pragma once

#include <optional>
#include <string>

#include "common/record.hpp"

namespace app {

template <class Progress, class Outcome>
struct JobStatus {
  bool running = false;
  std::optional<Progress> progress;
  std::optional<Outcome> outcome;
  bool stopped = false;
  std::optional<std::string> error;
};

// The fields of a job's status in the order the page reads them; a job's
// own status adds its fields after these.
template <class V, class R>
void job_status_fields(V& v, R& r) {
  v.flag("running", r.running);
  v.opt_record("progress", r.progress);
  v.opt_record("outcome", r.outcome);
  v.flag("stopped", r.stopped);
  v.opt_text("error", r.error);
}

}  // namespace app
