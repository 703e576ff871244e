// Code that breaks the lock order, one way for each PROBE number. The
// analysis of the clang build (common/thread_safety.hpp) must refuse each
// (check_probes.py), and accept PROBE 0, which keeps the order with the
// same calls, so that a refusal is for the rule broken and nothing else.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/queue.hpp"
#include "src/commands/upload.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/job_changes.hpp"

namespace app {

struct ProbeFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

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
    JobChangeLock held(state);
    held.record(JobEvent::Cancel);
    if (after_wait(held, Waiter::Start, JobTicket{}).after != AfterWait::GoOn) return uc::Error("changed");
  }
  TRY(cancel_job(app));
  {
    Guard slot(state.engine);
  }
  {
    JobChangeLock held(state);
    stop_engine(held, JobEvent::Cancel);
  }
  // The two mutexes of the order taken by hand, in order.
  state.job_change.take();
  state.engine_swap.take();
  state.engine_swap.give_back();
  state.job_change.give_back();
  // A commit hook that takes the settings lock, which comes after the
  // queue's.
  TRY(state.queue->enqueue(std::vector<ProbeFile>{}, "f", "w", [&]() TAKES_SETTINGS_LOCK -> uc::Status {
    Guard settings(state.settings);
    settings->job.reset();
    return {};
  }));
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
  JobChangeLock held(state);
  Guard slot(state.engine);
  stop_engine(held, JobEvent::Cancel);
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
  if (state.job_ledger.changed_since(JobTicket{}, JobEvent::Cancel)) return uc::Error("changed");
  return {};
}

#elif PROBE == 8
// The engine step's mutex taken by hand before job_change: the reverse of
// every command that starts an engine.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  state.engine_swap.take();
  {
    JobChangeLock held(state);
    held.record(JobEvent::Cancel);
  }
  state.engine_swap.give_back();
  return {};
}

#elif PROBE == 9
// job_change's mutex taken by hand, then a command that takes it: it would
// wait for itself.
uc::Status probe(App& app, AppState& state) TAKES_JOB_CHANGE {
  state.job_change.take();
  auto r = cancel_job(app);
  state.job_change.give_back();
  return r.ok() ? uc::Status{} : uc::Status(std::move(r).error());
}

#elif PROBE == 10
// A start's commit hook that takes job_change: it runs under the queue's
// lock, which every holder of job_change may wait for.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  TRY(state.queue->enqueue(std::vector<ProbeFile>{}, "f", "w", [&]() TAKES_JOB_CHANGE -> uc::Status {
    JobChangeLock held(state);
    held.record(JobEvent::Start);
    return {};
  }));
  return {};
}

#elif PROBE == 11
// A mutex of the order taken by a standard lock holder, which the analysis
// does not see through: there is none to take.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  std::lock_guard held(state.job_change);
  return {};
}
#endif

}  // namespace app
