// The command `set_api_base`: the API origin every later service call
// depends on.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/thread_safety.hpp"
#include "common/json.hpp"
#include "src/dispatch/app.hpp"

namespace app {

inline constexpr const char* kOriginInUse = "End the current job and sign out before changing the API server.";

// The work of the command (on the blocking pool), answering the session
// snapshot: a change of the job's kind of its own, made under job_change
// and recorded, so that a sign-in or a pairing that waited across it stores
// nothing. The studio token is forgotten by the command after a success.
uc::Result<uc::Json> set_api_base(App& app, const std::string& url) TAKES_JOB_CHANGE;

}  // namespace app
