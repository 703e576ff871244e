#include "src/upload/job_changes.hpp"

#include "core/engine/queue.hpp"
#include "src/upload/watcher_slot.hpp"

namespace app {
namespace {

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
    case JobEvent::CameraPair:
      return "A camera was paired";
    case JobEvent::CameraStart:
      return "A tether folder was started";
    case JobEvent::CameraDisconnect:
      return "The camera was disconnected";
    case JobEvent::SessionEnded:
      return "The service ended the camera session";
  }
  return "The upload job changed";
}

}  // namespace

uc::Status end_job(AppState& state, JobEnd how) {
  // Whatever fails below, the workers are stopped: a change of its own.
  state.job_ledger.record(event_of(how));
  // Workers first, so no engine or watcher writes rows while the queue is
  // emptied.
  TRY_VOID(stop_workers(state));
  TRY_VOID(uc::clear_queue(*state.queue));
  Guard settings(state.settings);
  settings->job.reset();
  if (how != JobEnd::Cancel) settings->camera.reset();
  if (how == JobEnd::SignOut) {
    settings->token.reset();
    settings->user_name.reset();
    settings->company_name.reset();
    settings->role.reset();
  }
  return settings->save(state.settings_path);
}

uc::Error changed_meanwhile(JobEvent what, std::string_view waiting, std::string_view outcome) {
  std::string text = what_changed(what);
  text += " while ";
  text += waiting;
  text += "; ";
  text += outcome;
  return uc::Error(std::move(text));
}

}  // namespace app
