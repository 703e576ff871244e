// The account commands: sign-in by one-time code and the company choice
// (`login_request`, `login_verify`, `select_company`), the profile (`me`),
// the session snapshot (`session`) and `sign_out`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/api/client.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"

namespace app {

inline constexpr const char* kNoTokenNorCompanies = "API returned neither a token nor a company list";
inline constexpr const char* kNoPendingSelection = "no pending company selection; sign in again";

// Where a sign-in stands as it begins: the ledger's ticket and the server
// it talks to with the saved token, read in one hold of job change. Every
// call of the sign-in goes to that server, and a change of the address
// after it is a change the sign-in hears of (a credential of one server is
// never sent to, or stored with the address of, another).
struct SignInStart {
  JobTicket seen;
  std::string origin;
  std::optional<std::string> token;
};
SignInStart begin_sign_in(AppState& state) TAKES_JOB_CHANGE;

// A client of the sign-in's server with the saved token, when one was saved
// (even an empty one). Unlike signed_in_client it refuses nothing else.
uc::Result<std::shared_ptr<uc::ApiClient>> sign_in_client(const SignInStart& start);

// Fetches the profile with `access_token` from the sign-in's server and
// saves the token, the user's name, the company's name and the role,
// recorded as a sign-in. A failed fetch stores nothing, and so does a
// sign-out or a change of the server address since the sign-in began.
uc::Status finish_sign_in(AppState& state, const SignInStart& start, std::string access_token) TAKES_JOB_CHANGE;

// The work of the commands, run on the blocking pool.
uc::Result<uc::Json> login_request(AppState& state, const std::string& phone) TAKES_SETTINGS_LOCK WAITS;
uc::Result<uc::Json> login_verify(AppState& state, const std::string& phone, const std::string& code)
    TAKES_JOB_CHANGE;
uc::Result<uc::Json> select_company(AppState& state, const std::string& company_id) TAKES_JOB_CHANGE;
// Stops the workers, empties the queue and forgets the sign-in, the job
// and the camera; answers the session snapshot. The studio token is
// forgotten by the command after a success.
uc::Result<uc::Json> sign_out(App& app) TAKES_JOB_CHANGE;

}  // namespace app
