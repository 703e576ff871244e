#include "src/upload/job_changes.hpp"

#include <cstdint>
#include <initializer_list>

#include "core/engine/queue.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {
namespace {

using Kinds = std::uint32_t;
static_assert(kJobEvents <= 32, "a set of kinds is a 32-bit mask");

constexpr Kinds kinds(std::initializer_list<JobEvent> list) {
  Kinds k = 0;
  for (JobEvent e : list) k |= Kinds{1} << static_cast<unsigned>(e);
  return k;
}

using E = JobEvent;

// A row: the changes after which the command goes on, keeps an engine and
// adds a watcher, or leaves the workers. Every other change refuses it.
struct Row {
  Waiter who;
  Kinds go_on;
  Kinds add_watcher;
  Kinds leave_workers;
};

// Why each row reads as it does:
// - start: workers that a resume started for the job from before, or that
//   a pairing stopped, are what a start replaces anyway. A cancel, another
//   start, a sign-out or a sign-in (another account's token), a pairing or
//   a tether job came after it was asked for and stand.
// - camera_start: the same, but the sign-in is not the camera's: it uploads
//   with the camera's own token.
// - camera_pair: a cancel or a disconnect leaves nothing a pairing refuses
//   (they clear the queue and the job themselves), and another pairing that
//   began may still fail: its success is a pairing of its own. Work started
//   since is not this pairing's to end: clearing the queue under its
//   engine and watcher would have the watcher queue its photos again.
// - resume_pending (camera mode): workers another command started are left
//   as they are (replacing them would cut their transfers off); an engine
//   `resume` started alone stays, and the stored job gets its watcher.
// - heartbeat: what it sends, stores or acts on is about what it saw, with
//   the token it took: after a disconnect, a pairing, a sign-out, another
//   server address or workers started or stopped, it sends nothing, and an
//   answer that comes after such a change is neither stored nor acted on;
//   the next heartbeat reports on what is there then.
// - sign-in: only a sign-out since stands against it.
// - retry_failed: a job or workers started since are what it retries the
//   failed files with; a cancel, a sign-out, a pairing (which stopped the
//   workers to pair), a disconnect or the end of the camera session came
//   after it was asked for and stand: it would start an engine they had
//   stopped.
// - Every row goes on after a heartbeat's store of the camera session: the
//   same pairing, its credential and its function as they were.
// - A start given up is refused: the user stopped waiting for it, and may
//   already be starting another folder, which it must not overtake. The
//   give-up changes nothing else, so every other row goes on after it.
// - No row goes on after a change of the server address: whatever a command
//   fetched, was issued or looked at before it belongs to the server it
//   talked to, and a sign-in or a pairing stored now would leave a
//   credential of one server with the address of another.
constexpr Row kTable[] = {
    //  command            goes on after                                  keeps the engine, adds a watcher   leaves the workers
    {Waiter::Start,         kinds({E::Resume, E::EngineStarted, E::PairingStarted, E::SessionRefreshed}), 0, 0},
    {Waiter::CameraStart,   kinds({E::Resume, E::EngineStarted, E::SignIn, E::SessionRefreshed, E::StartGivenUp}),
                            0, 0},
    {Waiter::CameraPair,    kinds({E::Cancel, E::CameraDisconnect, E::PairingStarted, E::SignIn, E::SessionRefreshed,
                                   E::StartGivenUp}), 0, 0},
    {Waiter::ResumePending, kinds({E::SignIn, E::SessionRefreshed, E::StartGivenUp}), kinds({E::EngineStarted}),
                            kinds({E::Start, E::Resume, E::CameraStart})},
    {Waiter::Heartbeat,     kinds({E::SignIn, E::SessionRefreshed, E::StartGivenUp}), 0, 0},
    {Waiter::SignIn,        kinds({E::Start, E::Resume, E::EngineStarted, E::Cancel, E::SignIn, E::PairingStarted,
                                   E::CameraPaired, E::CameraStart, E::CameraDisconnect, E::SessionEnded,
                                   E::SessionRefreshed, E::StartGivenUp}), 0, 0},
    {Waiter::RetryFailed,   kinds({E::Start, E::Resume, E::EngineStarted, E::SignIn, E::CameraStart,
                                   E::SessionRefreshed, E::StartGivenUp}), 0, 0},
};

constexpr bool rows_in_order() {
  if (std::size(kTable) != static_cast<std::size_t>(Waiter::Count)) return false;
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (static_cast<std::size_t>(kTable[i].who) != i) return false;
    // A change has one outcome in a row.
    const Row& r = kTable[i];
    if ((r.go_on & r.add_watcher) || (r.go_on & r.leave_workers) || (r.add_watcher & r.leave_workers)) return false;
  }
  return true;
}
static_assert(rows_in_order(), "one row per command that waits, in the order of Waiter, one outcome per change");

AfterWait outcome_of(const Row& row, JobEvent e) {
  const Kinds k = kinds({e});
  if (row.leave_workers & k) return AfterWait::LeaveWorkers;
  if (row.add_watcher & k) return AfterWait::AddWatcher;
  if (row.go_on & k) return AfterWait::GoOn;
  return AfterWait::Refuse;
}

const char* what_changed(JobEvent e) {
  switch (e) {
    case JobEvent::Start:
      return "Another upload was started";
    case JobEvent::Resume:
    case JobEvent::EngineStarted:
      return "The uploads were resumed";
    case JobEvent::Cancel:
      return "The upload job was cancelled";
    case JobEvent::SignOut:
      return "You signed out";
    case JobEvent::SignIn:
      return "You signed in again";
    case JobEvent::PairingStarted:
      return "A camera pairing stopped the uploads";
    case JobEvent::CameraPaired:
      return "A camera was paired";
    case JobEvent::CameraStart:
      return "A tether folder was started";
    case JobEvent::CameraDisconnect:
      return "The camera was disconnected";
    case JobEvent::SessionEnded:
      return "The service ended the camera session";
    case JobEvent::ApiBaseChanged:
      return "The server address was changed";
    case JobEvent::SessionRefreshed:
      return "The camera session was refreshed";
    case JobEvent::StartGivenUp:
      return "The start was given up";
    case JobEvent::Count:
      break;
  }
  return "The upload job changed";
}

JobEvent event_of(JobEnd how) {
  switch (how) {
    case JobEnd::Cancel:
      return JobEvent::Cancel;
    case JobEnd::Disconnect:
      return JobEvent::CameraDisconnect;
    case JobEnd::SignOut:
      return JobEvent::SignOut;
  }
  return JobEvent::Cancel;
}

}  // namespace

JobTicket job_ticket(AppState& state) {
  JobChangeLock held(state);
  return held.ticket();
}

WaitDecision after_wait(const JobChangeLock& held, Waiter who, JobTicket seen) {
  const Row& row = kTable[static_cast<std::size_t>(who)];
  const JobLedger& ledger = held.ledger();
  WaitDecision d;
  for (std::size_t i = 0; i < kJobEvents; ++i) {
    const auto e = static_cast<JobEvent>(i);
    if (!ledger.changed_since(seen, e)) continue;
    const AfterWait after = outcome_of(row, e);
    if (after < d.after) continue;
    // The first of them: what the command found changed first.
    if (after > d.after || !d.cause || ledger.last(e) < ledger.last(*d.cause)) d.cause = e;
    d.after = after;
  }
  return d;
}

uc::Error changed_meanwhile(JobEvent what, std::string_view waiting, std::string_view outcome) {
  std::string text = what_changed(what);
  text += " while ";
  text += waiting;
  text += "; ";
  text += outcome;
  return uc::Error(std::move(text));
}

uc::Status refuse_if_changed(const JobChangeLock& held, Waiter who, JobTicket seen, std::string_view waiting,
                             std::string_view outcome) {
  const WaitDecision d = after_wait(held, who, seen);
  if (d.after == AfterWait::Refuse) return changed_meanwhile(*d.cause, waiting, outcome);
  return {};
}

uc::Status end_job(JobChangeLock& held, JobEnd how) {
  AppState& state = held.state();
  // Whatever fails below, the job has ended: a change of its own.
  const JobEvent why = event_of(how);
  const JobChange change(held, why);
  // Workers first, so no engine or watcher writes rows while the queue is
  // emptied.
  stop_workers(held, why);
  TRY_VOID(uc::clear_queue(*state.queue));
  Guard settings(state.settings);
  settings->set_job(change, std::nullopt);
  if (how != JobEnd::Cancel) settings->set_camera(change, std::nullopt);
  if (how == JobEnd::SignOut) settings->set_sign_in(change, std::nullopt);
  return settings->save(change);
}

}  // namespace app
