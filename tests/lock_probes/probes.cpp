// Code that breaks the lock order or the rules of job change, one way for
// each PROBE number. The analysis of the clang build
// (common/thread_safety.hpp) or the types of the state
// (src/state/app_state.hpp, src/state/locked.hpp) must refuse each
// (check_probes.py), and accept PROBE 0, which keeps the rules with the
// same calls, so that a refusal is for the rule broken and nothing else.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/walk.hpp"
#include "core/api/client.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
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

// Each of the waits (PROBE 12 to 17 make one under job change).
#define WAIT_12 TRY((*signed_in_client(state))->me())
#define WAIT_13 TRY_VOID((*signed_in_client(state))->put("https://storage.example/slot", "/photos/a.jpg", "image/jpeg", 1, nullptr))
#define WAIT_14 TRY(uc::scan_folder("/photos", false))
#define WAIT_15 TRY(uc::stat_photo("/photos/a.jpg"))
#define WAIT_16 TRY_VOID(uc::fs::check_listable("/photos"))
#define WAIT_17                                                                                               \
  TRY_VOID(uc::fs::walk_tree(                                                                                 \
      "/photos", uc::fs::WalkOptions{}, [](const uc::fs::WalkEntry&) -> uc::Status { return {}; },            \
      [](const uc::fs::WalkError&) -> uc::Status { return {}; }))

// The four fields each setter writes (PROBE 20 to 31 pick one by PROBE % 4:
// the job, the camera, the sign-in, the server address).
#define SET_FIELD_0(settings, by) (settings)->set_job(by, std::nullopt)
#define SET_FIELD_1(settings, by) (settings)->set_camera(by, std::nullopt)
#define SET_FIELD_2(settings, by) (settings)->set_sign_in(by, std::nullopt)
#define SET_FIELD_3(settings, by) (settings)->set_api_base(by, "https://api.example.com")
#define ASSIGN_FIELD_0(settings) (settings)->values().job = std::nullopt
#define ASSIGN_FIELD_1(settings) (settings)->values().camera = std::nullopt
#define ASSIGN_FIELD_2(settings) (settings)->values().token = "t"
#define ASSIGN_FIELD_3(settings) (settings)->values().api_base = "https://api.example.com"
#define CAT_(a, b) a##b
#define CAT(a, b) CAT_(a, b)

// A change of a field by its setter, in a function that holds job change
// as PROBE 0 says it does, and as PROBE 28 to 31 do not say.
#define FIELD_OF_PROBE CAT(FIELD_, PROBE)
#define FIELD_20 0
#define FIELD_21 1
#define FIELD_22 2
#define FIELD_23 3
#define FIELD_24 0
#define FIELD_25 1
#define FIELD_26 2
#define FIELD_27 3
#define FIELD_28 0
#define FIELD_29 1
#define FIELD_30 2
#define FIELD_31 3
#define FIELD_35 0
#define FIELD_36 1
#define FIELD_37 2
#define FIELD_38 3
#if PROBE >= 28 && PROBE <= 31
#define CHANGE_HOLDS
#else
#define CHANGE_HOLDS HOLDS_JOB_CHANGE
#endif
template <int Field>
void change_field(AppState& state, JobChangeLock& held) CHANGE_HOLDS TAKES_SETTINGS_LOCK {
  const JobChange change(held, JobEvent::Cancel);
  Guard settings(state.settings);
  if constexpr (Field == 0) SET_FIELD_0(settings, change);
  if constexpr (Field == 1) SET_FIELD_1(settings, change);
  if constexpr (Field == 2) SET_FIELD_2(settings, change);
  if constexpr (Field == 3) SET_FIELD_3(settings, change);
}

// A change made where job change is held and handed to the caller by value
// (guaranteed elision: no copy or move is needed): it stays a proof of
// nothing once the hold is gone.
JobChange change_made_held(JobChangeLock& held) HOLDS_JOB_CHANGE { return JobChange(held, JobEvent::ApiBaseChanged); }
JobChange change_outliving_its_hold(AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  return change_made_held(held);
}

// A wait under each lock of the order but job change (PROBE 40 to 44; 12 to
// 17 wait under job change): each is waited for by a command, a ticker or
// a worker in turn.
#define WAIT_UNDER_40 Guard settings(state.settings)
#define WAIT_UNDER_41 Guard slot(state.engine)
#define WAIT_UNDER_43 Guard error(state.camera_error)

#if PROBE == 0
// The order kept: the queue, then the settings, each alone; job_change
// taken and let go before the command that takes it again, and before
// every wait; each field written by its setter through a named change.
uc::Status probe(App& app, AppState& state) TAKES_JOB_CHANGE {
  TRY_VOID(uc::clear_queue(*state.queue));
  {
    Guard settings(state.settings);
    (void)settings->values().job;
  }
  {
    JobChangeLock held(state);
    change_field<0>(state, held);
    change_field<1>(state, held);
    change_field<2>(state, held);
    change_field<3>(state, held);
    const JobChange change(held, JobEvent::ApiBaseChanged);
    Guard settings(state.settings);
    SET_FIELD_0(settings, change);
    SET_FIELD_1(settings, change);
    SET_FIELD_2(settings, change);
    SET_FIELD_3(settings, change);
    TRY_VOID(settings->save(change));
  }
  {
    // A change returned by value, used within the hold that made it.
    JobChangeLock held(state);
    const JobChange change = change_made_held(held);
    Guard settings(state.settings);
    SET_FIELD_0(settings, change);
    SET_FIELD_1(settings, change);
    SET_FIELD_2(settings, change);
    SET_FIELD_3(settings, change);
    TRY_VOID(settings->save(change));
  }
  {
    // A start's commit hook, which saves the job under the job change its
    // caller holds across the queue's operation.
    JobChangeLock held(state);
    const JobChange change(held, JobEvent::Start);
    TRY(state.queue->enqueue_replacing_completed<uc::JobChangeLevel>(
        std::vector<ProbeFile>{}, "f", "w", [&]() HOLDS_JOB_CHANGE TAKES_SETTINGS_LOCK -> uc::Status {
          Guard settings(state.settings);
          SET_FIELD_0(settings, change);
          return settings->save(change);
        }));
  }
  WAIT_12;
  WAIT_13;
  WAIT_14;
  WAIT_15;
  WAIT_16;
  WAIT_17;
  {
    // The one hold past its scope, and holders in local variables.
    HoldPastScope<StoredSettings, uc::SettingsLevel> late(state.settings);
    (void)late.take().values();
  }
  {
    JobChangeLock held(state);
    Guard settings(state.settings);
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
    (void)settings->values().job;
    return {};
  }));
  {
    Guard settings(state.settings);
    Guard error(state.camera_error);
    (void)settings->values().job;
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
  (void)settings->values().job;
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
  selection->reset();
  error->reset();
  return {};
}

#elif PROBE == 6
// The settings lock taken under a leaf, against the order.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Guard error(state.camera_error);
  Guard settings(state.settings);
  (void)settings->values().job;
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

#elif PROBE >= 12 && PROBE <= 17
// A wait under job change: every job command waits for the holder, as long
// as the service or the drive does not answer.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  CAT(WAIT_, PROBE);
  return {};
}

#elif PROBE == 18
// A wait in a helper that does not say it waits: its callers could hold
// job change around it.
uc::Status helper(AppState& state) TAKES_SETTINGS_LOCK {
  WAIT_12;
  return {};
}
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE { return helper(state); }

#elif PROBE >= 20 && PROBE <= 23
// A field written under the settings lock, with job change held but no
// change named: nothing would hear of it.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  Guard settings(state.settings);
  CAT(ASSIGN_FIELD_, FIELD_OF_PROBE)(settings);
  return {};
}

#elif PROBE >= 24 && PROBE <= 27
// A field set with the job change lock alone: the setter takes the change
// it is part of.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  Guard settings(state.settings);
  CAT(SET_FIELD_, FIELD_OF_PROBE)(settings, held);
  return {};
}

#elif PROBE >= 28 && PROBE <= 31
// A field changed where job change is not seen held (change_field above,
// without its requirement).
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  change_field<FIELD_OF_PROBE>(state, held);
  return {};
}

#elif PROBE == 32
// Job change held by a lock kept in a std::optional, which the analysis
// does not follow: waits after it would compile.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  std::optional<JobChangeLock> held;
  held.emplace(state);
  return {};
}

#elif PROBE == 33
// The same for a guard of a Locked<>.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  std::optional<Guard<StoredSettings, uc::SettingsLevel>> settings;
  settings.emplace(state.settings);
  return {};
}

#elif PROBE == 34
// A guard made by new: held past its scope.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  auto settings = std::make_unique<Guard<StoredSettings, uc::SettingsLevel>>(state.settings);
  return {};
}

#elif PROBE >= 35 && PROBE <= 38
// A field set through a change that outlived the hold that made it: job
// change is no longer held where the value is written.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  const JobChange change = change_outliving_its_hold(state);
  Guard settings(state.settings);
  CAT(SET_FIELD_, FIELD_OF_PROBE)(settings, change);
  return {};
}

#elif PROBE == 39
// The settings saved through such a change.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  const JobChange change = change_outliving_its_hold(state);
  Guard settings(state.settings);
  return settings->save(change);
}

#elif PROBE == 40 || PROBE == 41 || PROBE == 43
// A wait under the settings lock, the engine slot's or a leaf.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  CAT(WAIT_UNDER_, PROBE);
  WAIT_14;
  return {};
}

#elif PROBE == 42
// A wait under the engine step, taken by hand.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  state.engine_swap.take();
  auto scanned = uc::scan_folder("/photos", false);
  state.engine_swap.give_back();
  return scanned.ok() ? uc::Status{} : uc::Status(std::move(scanned).error());
}

#elif PROBE == 44
// A wait in a commit hook, under the queue's lock: every queue operation
// of the engine, the watcher and the commands waits for it.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  TRY(state.queue->enqueue(std::vector<ProbeFile>{}, "f", "w", [&]() WAITS -> uc::Status {
    WAIT_14;
    return {};
  }));
  return {};
}

#elif PROBE == 45
// A commit hook that writes the job through the change of the hold around
// it, run by a queue operation that holds nothing for it: job change is not
// seen held where the hook writes.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  JobChangeLock held(state);
  const JobChange change(held, JobEvent::Start);
  TRY(state.queue->enqueue(std::vector<ProbeFile>{}, "f", "w", [&]() TAKES_SETTINGS_LOCK -> uc::Status {
    Guard settings(state.settings);
    SET_FIELD_0(settings, change);
    return settings->save(change);
  }));
  return {};
}

#elif PROBE == 46
// A copy of the settings saved over the settings file: the state names
// that file to nobody but its StoredSettings.
uc::Status probe(App&, AppState& state) TAKES_JOB_CHANGE {
  Settings copy = settings_snapshot(state);
  copy.token.reset();
  return copy.save(state.settings_path);
}
#endif

}  // namespace app
