// The state every command and both tickers reach, created once by the setup
// step and living as long as the process.
//
// Locks. Each Locked<> guards one value. Where two locks are held at once,
// they are taken in this order:
//
//   job_change  ->  engine_swap (an EngineStep)  ->  engine  ->  the queue's
//   own lock (UploadQueue)  ->  settings
//
// and watcher, selection and camera_error are leaves: no other lock is taken
// while one of them is held. The one place that takes the settings lock
// inside the queue lock is a start's `queue_and_save` (src/commands/
// upload.cpp): it saves the job from the queue's hook that runs before the
// commit and keeps the settings lock until the commit is known. Nothing
// waits for the queue lock while it holds the settings lock. Within the
// engine (core/engine/engine.hpp), the engine step comes before the
// engine's hold lock, which the engine thread keeps across its reads of the
// queued rows, so before the queue's lock; the engine slot comes before the
// engine's own small locks.
//
// No command holds one of these locks while it calls the service or lists a
// chosen folder (a stop of the engine aborts its calls before it waits for
// its thread). What each lock is held across that takes time:
//   job_change   the stop of the workers (the joins of the watcher's and the
//                engine's threads, the engine's transfers aborted first), a
//                start's queueing of its rows with the save of its job, the
//                clearing of the queue and the saves of the settings;
//   engine_swap  the join of the replaced engine's thread, the spawn of the
//                next, the wait of `EngineStep::hold_current` for the
//                engine's read of the queued rows, and a start's queueing
//                and save;
//   engine       the engine's statistics (a count of the queue, which a
//                large insert under way does not hold up: the queue answers
//                with the counts from before it); never a join: an engine
//                is taken out of its slot and stopped after the lock is let go;
//   the queue    each operation's statements; a start's insert of a whole
//                folder, its commit, and the save of the job inside;
//   settings     every save (the file and the folder flushed, the data
//                folder's lock taken); in a start, from the save until the
//                commit of its rows is known;
//   watcher      nothing: a watcher is taken out of its slot and stopped
//                after the lock is let go.
// The engine thread, its workers and the watcher take none of these but the
// queue's lock and, in a watcher's callback, the engine slot's, each alone:
// joining them under job_change or engine_swap cannot wait on their joiner,
// and nothing joins them under the engine slot's lock or the queue's.
//
// The clang build checks what it can of this (thread_safety.hpp): each
// lock's place in the order (ACQUIRED_AFTER below), and every function that
// takes one of these locks declares EXCLUDES(LOCKS_FROM_...(state)): that
// lock and every lock after it, which its caller must not hold. It does not
// see the queue's and the engine's locks (core/, not annotated), the
// settings lock that `queue_and_save` keeps past the queue's hook, or which
// state the methods of an EngineStep reach.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "src/state/settings.hpp"
#include "src/state/locked.hpp"
#include "src/state/thread_safety.hpp"

namespace uc {
class UploadQueue;
class ApiClient;
class EngineHandle;
class WatcherHandle;
}  // namespace uc

namespace app {

struct AppState {
  AppState(std::string settings_path, std::shared_ptr<uc::UploadQueue> queue, Settings settings)
      : settings_path(std::move(settings_path)), queue(std::move(queue)), settings(std::move(settings)) {}

  const std::string settings_path;  // "settings.json" in the private data folder
  const std::shared_ptr<uc::UploadQueue> queue;

  // Writers hold a Guard, change the value, call Settings::save with
  // settings_path and let the guard go.
  Locked<Settings> settings ACQUIRED_AFTER(engine);
  // The pending company-selection token of an unfinished sign-in.
  Locked<std::optional<std::string>> selection ACQUIRED_AFTER(settings);
  // The running upload engine (null when none runs). An engine is taken out
  // of its slot under this lock and stopped after it is let go.
  Locked<std::shared_ptr<uc::EngineHandle>> engine ACQUIRED_AFTER(engine_swap);
  // Serialises the transitions of the engine slot (EngineStep): an old
  // engine is taken out of its slot under the engine lock and waited for
  // under this one alone, so statistics, the session and the progress
  // ticker never wait for a stopping engine.
  Mutex engine_swap ACQUIRED_AFTER(job_change);
  // The running folder watcher (null when none runs), taken out of its slot
  // under this lock and stopped after it is let go.
  Locked<std::shared_ptr<uc::WatcherHandle>> watcher ACQUIRED_AFTER(settings);
  // One change of the upload job at a time: `start`, `resume_pending`,
  // `cancel_job`, the camera's pairing, start and disconnect and sign-out
  // each hold it from their first look at the job to the last worker put in
  // place.
  // Without it a command that read the job before another replaced it
  // could leave a watcher of the old job running beside the new one, which
  // queues the old job's photos again once their completed rows are gone.
  // Nobody holds it across a call to the service or a folder's listing:
  // `start` lists its folder first, `camera_pair` holds it for its checks
  // and stop and again for its second look and its clearing, the camera's
  // start lets it go before its heartbeat. The heartbeat takes it for the
  // look at the pairing and the stop that a refused heartbeat makes.
  // Taken before every other lock; never by a worker or watcher, and by no
  // ticker but the heartbeat, which nothing holding it waits for.
  Mutex job_change;
  // The last camera-heartbeat problem to show.
  Locked<std::optional<std::string>> camera_error ACQUIRED_AFTER(settings);
};

// The locks a function that takes `state`'s lock of that name, itself,
// through what it calls or through a thread it waits for, declares with
// EXCLUDES: that lock and every lock after it in the order above. Called
// under none of them, it can neither wait for a lock its caller holds nor
// take two in the reverse order. A function taking only leaves excludes
// them all: no leaf is taken under another.
#define LOCKS_FROM_JOB_CHANGE(state) (state).job_change, LOCKS_FROM_ENGINE_STEP(state)
#define LOCKS_FROM_ENGINE_STEP(state) (state).engine_swap, LOCKS_FROM_ENGINE_SLOT(state)
#define LOCKS_FROM_ENGINE_SLOT(state) (state).engine, LOCKS_FROM_SETTINGS(state)
#define LOCKS_FROM_SETTINGS(state) (state).settings, LEAF_LOCKS(state)
#define LEAF_LOCKS(state) (state).watcher, (state).selection, (state).camera_error

// A deep copy of the settings taken under the settings lock; readers work on
// it so no lock is held while they do.
Settings settings_snapshot(AppState& state) EXCLUDES(LOCKS_FROM_SETTINGS(state));

// A client for the signed-in user from `api_base` and the saved token, or
// "not signed in" when the token is absent or empty.
uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state) EXCLUDES(LOCKS_FROM_SETTINGS(state));

}  // namespace app
