// Sign-in by one-time code, the company choice, the list of weddings and
// their functions, and the studio window.
#pragma once

#include <memory>
#include <string>

#include "core/api/client.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/studio/studio_windows.hpp"  // forget_studio_token

namespace app {

struct AppState;

inline constexpr const char* kNoTokenNorCompanies = "API returned neither a token nor a company list";
inline constexpr const char* kNoPendingSelection = "no pending company selection; sign in again";

// A client from the saved API origin and, when one is saved, the saved token
// (even an empty one). Unlike signed_in_client it refuses nothing else.
uc::Result<std::shared_ptr<uc::ApiClient>> sign_in_client(AppState& state);

// Fetches the profile with `access_token` and saves the token, the user's
// name, the company's name and the role. A failed fetch stores nothing.
uc::Status finish_sign_in(AppState& state, std::string access_token);

// The work of the commands, run on the blocking pool.
uc::Result<uc::Json> login_request(AppState& state, const std::string& phone);
uc::Result<uc::Json> login_verify(AppState& state, const std::string& phone, const std::string& code);
uc::Result<uc::Json> select_company(AppState& state, const std::string& company_id);
uc::Result<uc::Json> list_functions(AppState& state);
// Runs in the command's task: the window work is the shell's.
uc::Result<uc::Json> open_studio(App& app);

void cmd_login_request(Ctx& ctx);
void cmd_login_verify(Ctx& ctx);
void cmd_select_company(Ctx& ctx);
void cmd_list_functions(Ctx& ctx);
void cmd_open_studio(Ctx& ctx);

}  // namespace app
