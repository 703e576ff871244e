// The state every command and both tickers reach, created once by the setup
// step and living as long as the process.
//
// Locks. Each Locked<> guards one value; each lock has its level in the
// program's order (common/thread_safety.hpp):
//
//   job_change (job change)  ->  engine_swap (engine step, an EngineStep)
//   ->  engine (engine slot)  ->  the queue's own lock (UploadQueue)
//   ->  settings  ->  watcher, selection, camera_error (leaves)
//
// No leaf is taken while another lock of this list is held after it, and
// no two leaves at once. The one place that takes the settings lock inside
// the queue lock is a start's `queue_and_save` (src/commands/upload.cpp):
// it saves the job from the queue's hook that runs before the commit and
// keeps the settings lock until the commit is known. Nothing waits for the
// queue lock while it holds the settings lock. Within the engine
// (core/engine/engine.hpp), the engine step comes before the engine's hold
// lock, which the engine thread keeps across its reads of the queued rows,
// so before the queue's lock; the engine slot comes before the engine's own
// small locks.
//
// No lock is held while the service is called, a chosen folder or a
// watched one is listed, or a photo is read: a stopped engine is cut off
// from the queue and the service (its calls aborted, a write of the queue
// under way waited for, nothing else) and a stopped watcher from the queue,
// and both are left to end on their own, never waited for. What each lock
// is held across that takes time:
//   job_change   the cut-off of the engine with the hand-back of its rows,
//                a start's queueing of its rows with the save of its job,
//                the clearing of the queue and the saves of the settings;
//   engine_swap  the cut-off of the replaced engine, the spawn of the next,
//                the wait of `EngineStep::hold_current` for the engine's
//                read of the queued rows, and a start's queueing and save;
//   engine       the engine's statistics (a count of the queue, which a
//                large insert under way does not hold up: the queue answers
//                with the counts from before it); never a join: an engine
//                is taken out of its slot and stopped after the lock is let go;
//   the queue    each operation's statements; a start's insert of a whole
//                folder, its commit, and the save of the job inside;
//   settings     every save (the file and the folder flushed, the data
//                folder's lock taken); in a start, from the save until the
//                commit of its rows is known;
//   watcher      nothing: a watcher is taken out of its slot and cut off
//                after the lock is let go.
// The engine thread, its workers and the watcher take none of these but the
// queue's lock and, in a watcher's callback, the engine slot's, each alone:
// a cut-off under job_change or engine_swap, which waits for a write of the
// queue under way, cannot wait on its caller.
//
// The clang build checks this (common/thread_safety.hpp): every function
// that takes one of these locks, itself or through its callees, says so
// (TAKES_JOB_CHANGE and the like), and every caller must too; a call that
// waits for the service or a drive (WAITS) cannot be made under any of
// these locks; and the settings' job, pairing, sign-in and server address
// are written, and the settings saved, only through a JobChange and only
// where job_change is held (StoredSettings).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/drives.hpp"
#include "common/error.hpp"
#include "common/thread_safety.hpp"
#include "src/state/locked.hpp"
#include "src/state/settings.hpp"

namespace uc {
class UploadQueue;
class ApiClient;
class EngineHandle;
class WatcherHandle;
}  // namespace uc

namespace app {

// What changed the upload job, its workers, the camera pairing, the
// sign-in or the server address: each is recorded, under job_change, by the
// operation that makes it (a JobChange).
enum class JobEvent : std::uint8_t {
  Start,             // `start`: a new job
  Resume,            // `resume_pending`: workers started for the stored job
  EngineStarted,     // `resume` or `retry_failed`: an engine started alone
  Cancel,            // `cancel_job`
  SignOut,           // `sign_out`
  SignIn,            // a sign-in stored its token
  PairingStarted,    // `camera_pair` stopped the workers before its call
  CameraPaired,      // `camera_pair` stored the camera
  CameraStart,       // `camera_start`: a tether folder's job and workers
  CameraDisconnect,  // `camera_disconnect`
  SessionEnded,      // a heartbeat refused by the service stopped the workers
  ApiBaseChanged,    // `set_api_base`: another server address
  SessionRefreshed,  // a heartbeat stored the camera session it was answered with
  StartGivenUp,      // `give_up_start`: the starts waiting for their folders are given up
  Count              // not a change: the number of kinds
};
inline constexpr std::size_t kJobEvents = static_cast<std::size_t>(JobEvent::Count);

// Where the job stood when a command read it.
struct JobTicket {
  std::uint64_t generation = 0;
};

// The changes of the job in order. A command that lets go of job_change to
// wait (for the service, or for a folder's listing) takes a ticket first
// and, once it holds job_change again, asks what happened since; what it
// then does is decided in one table (src/upload/job_changes.cpp).
class JobLedger {
 public:
  JobTicket ticket() const { return JobTicket{generation_}; }
  void record(JobEvent e) { last_.at(static_cast<std::size_t>(e)) = ++generation_; }
  // The generation `e` last moved to: after the ticket's when it changed
  // since.
  std::uint64_t last(JobEvent e) const { return last_.at(static_cast<std::size_t>(e)); }
  bool changed_since(JobTicket t, JobEvent e) const { return last(e) > t.generation; }

 private:
  std::uint64_t generation_ = 0;
  std::array<std::uint64_t, kJobEvents> last_{};
};

class JobChange;

// The sign-in as the settings keep it.
struct SignIn {
  std::string token;
  std::string user_name;
  std::string company_name;
  std::string role;
};

// The settings as the state holds them, behind the settings lock, and the
// one way to the settings file. Every field is read through `values`; the
// fields that make up the upload job, the camera pairing, the sign-in (the
// token with the profile texts stored beside it) and the server address are
// written only by the setters below, and the settings saved only by `save`
// and `save_undoable`, each of which takes the change it is part of (a
// JobChange, made under the held job change lock and recorded in the ledger
// by its kind) and requires job change held where it is called: a change
// kept past the hold that made it (returned by value, say) writes nothing.
//
// Memory and file never part: a save that fails puts every value back as
// the file holds it (as last saved, or as read at start-up), so the command
// that answers the save's error has changed nothing that `session` shows,
// and the next start, which reads the file, shows the same.
//
// The file's path lives here alone: nothing else in the state names it, so
// no copy of the settings (`clone`, a snapshot) is saved over it. Neither a
// copy nor an assignment of the whole: a value read here is a Settings
// (`clone`).
class StoredSettings {
 public:
  StoredSettings(Settings s, std::string path) : s_(std::move(s)), on_file_(s_.clone()), path_(std::move(path)) {}
  StoredSettings(const StoredSettings&) = delete;
  StoredSettings& operator=(const StoredSettings&) = delete;

  const Settings& values() const { return s_; }

  void set_job(const JobChange&, std::optional<JobInfo> job) HOLDS_JOB_CHANGE { s_.job = std::move(job); }
  void set_camera(const JobChange&, std::optional<CameraCredential> camera) HOLDS_JOB_CHANGE {
    s_.camera = std::move(camera);
  }
  // None: signed out, the profile texts gone with the token.
  void set_sign_in(const JobChange&, std::optional<SignIn> sign_in) HOLDS_JOB_CHANGE;
  void set_api_base(const JobChange&, std::string origin) HOLDS_JOB_CHANGE { s_.api_base = std::move(origin); }

  // Saves the values as the setters left them (Settings::save). A failure
  // puts them back as the file holds them and is answered.
  uc::Status save(const JobChange&) HOLDS_JOB_CHANGE;
  // The same save, which its caller can still take back (`undo`) until it
  // drops the SettingsSave; held under the settings lock throughout.
  uc::Result<SettingsSave> save_undoable(const JobChange&) HOLDS_JOB_CHANGE;
  // Takes back the undoable save `saved`: the values and the file go back
  // to what they were before it.
  uc::Status undo(const JobChange&, SettingsSave& saved) HOLDS_JOB_CHANGE;

 private:
  Settings s_;
  // The values as the settings file holds them.
  Settings on_file_;
  // The values from before the last undoable save, for its `undo`.
  std::optional<Settings> before_undoable_;
  const std::string path_;
};

// A company choice waiting for the member: the selection token and the
// server that issued it, the one server it may go to.
struct PendingSelection {
  std::string token;
  std::string origin;
};

// Owned by a shared pointer where engines run: what an engine's threads
// hand back to the application (a camera session the service ended) holds
// it alive, or finds it gone.
struct AppState : std::enable_shared_from_this<AppState> {
  // `settings_path`: "settings.json" in the private data folder, which the
  // settings save to and nothing else names.
  AppState(std::string settings_path, std::shared_ptr<uc::UploadQueue> queue, Settings settings)
      : queue(std::move(queue)), settings(std::in_place, std::move(settings), std::move(settings_path)) {}

  // Its lock is the queue level.
  const std::shared_ptr<uc::UploadQueue> queue;

  // Writers hold a Guard and a JobChange, change the value by its setters,
  // save it and let the guard go.
  Locked<StoredSettings, uc::SettingsLevel> settings;
  // The pending company selection of an unfinished sign-in.
  Locked<std::optional<PendingSelection>, uc::LeafLevel> selection;
  // The running upload engine (null when none runs). An engine is taken out
  // of its slot under this lock and stopped after it is let go.
  Locked<std::shared_ptr<uc::EngineHandle>, uc::EngineSlotLevel> engine;
  // Serialises the transitions of the engine slot (EngineStep holds it): an
  // old engine is taken out of its slot under the engine lock and cut off
  // under this one alone, so statistics, the session and the progress
  // ticker never wait for a stopping engine.
  uc::LevelMutex<uc::EngineStepLevel> engine_swap;
  // The running folder watcher (null when none runs), taken out of its slot
  // under this lock and cut off after it is let go.
  Locked<std::shared_ptr<uc::WatcherHandle>, uc::LeafLevel> watcher;
  // One change of the upload job at a time (JobChangeLock holds it):
  // `start`, `resume_pending`, `cancel_job`, `give_up_start`, the camera's
  // pairing, start and disconnect, sign-in and sign-out, `set_api_base`, the
  // heartbeat's stop and its store of the session, and `resume` and
  // `retry_failed` when they start an engine, each from its look at the job to the last worker put
  // in place or the save of what it changed.
  // Without it a command that read the job before another replaced it
  // could leave a watcher of the old job running beside the new one, which
  // queues the old job's photos again once their completed rows are gone.
  // Nobody holds it across a call to the service or a folder's listing: a
  // command that waits for either lets it go, and takes it again to ask the
  // ledger what changed meanwhile.
  // Taken before every other lock; never by a worker or watcher, and by no
  // ticker but the heartbeat, which nothing holding it waits for.
  uc::LevelMutex<uc::JobChangeLevel> job_change;
  JobLedger job_ledger GUARDED_BY(uc::lock_level<uc::JobChangeLevel>);
  // The last camera-heartbeat problem to show.
  Locked<std::optional<std::string>, uc::LeafLevel> camera_error;
  // How long a read of a photo may stay outstanding before its drive
  // counts as not answering, for every engine and watcher (set once by the
  // setup step, before any command runs).
  std::chrono::milliseconds stall_after{uc::drives::kNotAnsweringAfter};
};

// Holds `job_change` for as long as it lives. The operations that change
// the job, its workers, the pairing or the sign-in take it as their proof
// and record their change through it.
class SCOPED_CAPABILITY JobChangeLock : uc::ScopeBound {
 public:
  explicit JobChangeLock(AppState& state) ACQUIRE(uc::lock_level<uc::JobChangeLevel>) TAKES_JOB_CHANGE
      : state_(state) {
    state_.job_change.take();
  }
  ~JobChangeLock() RELEASE() { state_.job_change.give_back(); }
  JobChangeLock(const JobChangeLock&) = delete;
  JobChangeLock& operator=(const JobChangeLock&) = delete;

  // (No early unlock: clang 14 loses track of a scoped lock let go early
  // when its constructor carries negative requirements; a command that lets
  // go of job_change ends the lock's scope.)

  AppState& state() const { return state_; }
  // Where the job stands, for a command about to let go to wait: a change
  // under way came before it.
  JobTicket ticket() const HOLDS_JOB_CHANGE { return state_.job_ledger.ticket(); }
  const JobLedger& ledger() const HOLDS_JOB_CHANGE { return state_.job_ledger; }
  // A change that has happened.
  void record(JobEvent e) HOLDS_JOB_CHANGE { state_.job_ledger.record(e); }
  // Takes back what was recorded since `mark` (a copy of the ledger taken
  // under this same hold): the holder put back what it had changed, and
  // nobody saw it in between, since the ledger is read under this lock.
  JobLedger mark() const HOLDS_JOB_CHANGE { return state_.job_ledger; }
  void forget_since(const JobLedger& mark) HOLDS_JOB_CHANGE {
    state_.job_ledger = mark;
  }

 private:
  AppState& state_;
};

// One change of the job, its workers, the pairing, the sign-in or the
// server address, made under the held job change lock and named by its
// kind, which is recorded in the ledger as the change begins: nobody reads
// the ledger before the lock is let go, and a holder that puts back what it
// changed takes the record back with it (JobChangeLock::forget_since). The
// settings' fields of the job, the pairing, the sign-in and the server
// address are written only through one (StoredSettings). It shows that job
// change was held where it was made, not that it still is (one returned by
// value outlives the hold): what takes one requires job change held too.
class JobChange : uc::ScopeBound {
 public:
  JobChange(JobChangeLock& held, JobEvent what) HOLDS_JOB_CHANGE { held.record(what); }
  JobChange(const JobChange&) = delete;
  JobChange& operator=(const JobChange&) = delete;
};

// A deep copy of the settings taken under the settings lock; readers work on
// it so no lock is held while they do.
Settings settings_snapshot(AppState& state) TAKES_SETTINGS_LOCK;

// A client for the signed-in user from `api_base` and the saved token, or
// "not signed in" when the token is absent or empty.
uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state) TAKES_SETTINGS_LOCK;

}  // namespace app
