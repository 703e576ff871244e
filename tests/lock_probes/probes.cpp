// Code that breaks the lock order, one way for each PROBE number. The
// analysis of the clang build (common/thread_safety.hpp) must refuse each
// (check_probes.py), and accept PROBE 0, which keeps the order with the
// same calls, so that a refusal is for the rule broken and nothing else.
#include "core/engine/queue.hpp"
#include "src/commands/upload.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"

namespace app {

#if PROBE == 0
// The order kept: the queue, then the settings, each alone; job_change
// taken and let go before the command that takes it again.
uc::Status probe(App& app, AppState& state) TAKES_JOB_CHANGE {
  TRY_VOID(uc::clear_queue(*state.queue));
  {
    Guard settings(state.settings);
    settings->job.reset();
  }
  {
    JobChangeLock one_change(state);
    state.job_ledger.record(JobEvent::Cancel);
    if (state.job_ledger.latest_since(JobTicket{})) return uc::Error("changed");
  }
  TRY(cancel_job(app));
  {
    Guard slot(state.engine);
  }
  stop_engine(state);
  {
    Guard settings(state.settings);
    Guard error(state.camera_error);
    settings->job.reset();
  }
  {
    Guard selection(state.selection);
  }
  return {};
}

#elif PROBE == 1
// The queue's lock taken inside the settings lock: the reverse of a start's
// queue-then-settings step, a deadlock between a cancel and a start.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Guard settings(state.settings);
  settings->job.reset();
  return uc::clear_queue(*state.queue);
}

#elif PROBE == 2
// A command that takes job_change called while job_change is held: it
// would wait for itself.
uc::Status probe(App& app, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock one_change(state);
  TRY(cancel_job(app));
  return {};
}

#elif PROBE == 3
// The same through a helper that does not say what it takes: the helper
// is refused for not carrying its callee's requirement.
uc::Status helper(App& app) {
  TRY(cancel_job(app));
  return {};
}
uc::Status probe(App& app, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock one_change(state);
  return helper(app);
}

#elif PROBE == 4
// The engine stopped while its slot's lock is held: the stop takes that
// lock itself.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Guard slot(state.engine);
  stop_engine(state);
  return {};
}

#elif PROBE == 5
// Two leaves held at once.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Guard error(state.camera_error);
  Guard selection(state.selection);
  *selection = *error;
  return {};
}

#elif PROBE == 6
// The settings lock taken under a leaf, against the order.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Guard error(state.camera_error);
  Guard settings(state.settings);
  settings->job.reset();
  return {};
}

#elif PROBE == 7
// The ledger of the job's changes read without job_change.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  if (state.job_ledger.latest_since(JobTicket{})) return uc::Error("changed");
  return {};
}
#endif

}  // namespace app
