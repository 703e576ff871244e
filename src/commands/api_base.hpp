// The account commands that change what every later service call depends
// on: `sign_out` and `set_api_base`.
#pragma once

#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/dispatch.hpp"

namespace app {

inline constexpr const char* kOriginInUse = "End the current job and sign out before changing the API server.";

// The work of the commands (on the blocking pool), answering the session
// snapshot. The studio token is forgotten by the command after a success.
uc::Result<uc::Json> sign_out(App& app);
uc::Result<uc::Json> set_api_base(App& app, const std::string& url);

void cmd_sign_out(Ctx& ctx);
void cmd_set_api_base(Ctx& ctx);

}  // namespace app
