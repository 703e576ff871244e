// What the page knows about the sign-in, the job, the queue and the camera:
// the session snapshot, the answer of `session` and of every command that
// changes one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/api/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "src/state/app_state.hpp"
#include "src/state/settings.hpp"

namespace app {

// Never holds a token: neither the user's nor the camera's upload token.
struct SessionSnapshot {
  std::string api_base;
  bool logged_in = false;
  std::optional<std::string> user_name;
  std::optional<std::string> company_name;
  std::optional<std::string> role;
  std::optional<JobInfo> job;
  uint64_t pending = 0;  // queued + reserved + uploading + uploaded + failed
  bool engine_running = false;
  std::optional<uc::CameraSession> camera;
  std::optional<std::string> camera_error;
};

// Takes the settings, queue, engine and camera_error locks one after the
// other, never two at once; fails only when the queue cannot be read.
uc::Result<SessionSnapshot> session_snapshot(AppState& state) TAKES_ENGINE_SLOT;

// The JSON object in declared key order (ten keys, absent values as null).
uc::Json snapshot_to_json(const SessionSnapshot& s);

// session_snapshot as the JSON answer of a command.
uc::Result<uc::Json> session_snapshot_json(AppState& state) TAKES_ENGINE_SLOT;

}  // namespace app
