/*
 * Runs the account commands: sign-in by one-time code, the company choice, the profile, the
 * session snapshot and sign-out. Each cmd_ function reads its arguments and hands the work to
 * ctx.pool; the sign-in and sign-out commands also pass a second step that forgets the studio
 * token. A sign-in reads a ticket, the server address and the saved token in one hold of
 * JobChangeLock, then talks to that server with the lock released. finish_sign_in takes the lock
 * again and stores nothing if the ticket shows a change in between. A company selection waits in
 * state.selection together with the server address that issued it.
 */
#include "src/commands/account.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"
#include "src/state/settings.hpp"
#include "src/studio/studio_windows.hpp"
#include "src/upload/job_changes.hpp"
#include "src/upload/session_snapshot.hpp"

namespace app {
namespace {

// Builds the answer as {"logged_in", "companies"}, with each company turned into JSON.
uc::Json login_outcome(bool logged_in, const std::vector<uc::CompanyChoice>& companies) {
  uc::Json list = uc::Json::array();
  for (const auto& c : companies) list.push_back(uc::record_to_json(c));
  uc::Json j = uc::Json::object();
  j["logged_in"] = logged_in;
  j["companies"] = std::move(list);
  return j;
}

}  // namespace

// The ticket and the settings are read in the same hold, so the ticket describes exactly the
// address and token that the sign-in uses.
SignInStart begin_sign_in(AppState& state) {
  JobChangeLock held(state);
  Settings s = settings_snapshot(state);
  return SignInStart{held.ticket(), std::move(s.api_base), std::move(s.token)};
}

uc::Result<std::shared_ptr<uc::ApiClient>> sign_in_client(const SignInStart& start) {
  return uc::ApiClient::create(start.origin, start.token);
}

uc::Status finish_sign_in(AppState& state, const SignInStart& start, std::string access_token) {
  // The profile comes from the server that issued the token, whatever the
  // settings say now.
  std::shared_ptr<uc::ApiClient> client;
  {
    // The client is built from the saved token only to derive one that carries the new access
    // token.
    auto first = TRY(sign_in_client(start));
    client = first->with_token(access_token);
  }
  // The profile is fetched without the lock, and the client is released before the lock is taken
  // again.
  auto profile = client->me();
  if (!profile.ok()) return std::move(profile).error().context("fetch profile");
  client.reset();

  // A sign-out or a change of the server address during the calls stands:
  // the table decides (src/upload/job_changes.cpp).
  JobChangeLock held(state);
  // If a sign-out or an address change was recorded since start.seen, this returns an error built
  // from these texts, and nothing is stored.
  TRY_VOID(refuse_if_changed(held, Waiter::SignIn, start.seen, "the sign-in was being checked with the service",
                             "you were not signed in."));
  // The store is recorded as a sign-in change, and it is saved under that same change.
  const JobChange change(held, JobEvent::SignIn);
  Guard settings(state.settings);
  settings->set_sign_in(change, SignIn{std::move(access_token), profile->user.name, profile->company.name,
                                       profile->user.role});
  return settings->save(change);
}

// No lock on job changes is taken here, because asking for a code stores nothing. The phone number
// is trimmed before it is sent.
uc::Result<uc::Json> login_request(AppState& state, const std::string& phone) {
  Settings s = settings_snapshot(state);
  auto client = TRY(uc::ApiClient::create(s.api_base, std::move(s.token)));
  auto out = TRY(client->request_otp(uc::trim_unicode(phone)));
  return uc::record_to_json(out);
}

uc::Result<uc::Json> login_verify(AppState& state, const std::string& phone, const std::string& code) {
  const SignInStart start = begin_sign_in(state);
  auto client = TRY(sign_in_client(start));
  auto out = TRY(client->verify_otp(uc::trim_unicode(code), uc::trim_unicode(phone)));
  client.reset();
  // A direct token finishes the sign-in at once. A selection token instead waits for
  // select_company. Neither one is an error.
  if (out.token) {
    TRY_VOID(finish_sign_in(state, start, std::move(out.token->access_token)));
    return login_outcome(true, {});
  }
  if (out.selection_token) {
    // The selection goes back only to the server that issued it.
    state.selection.set(PendingSelection{std::move(*out.selection_token), start.origin});
    return login_outcome(false, out.companies);
  }
  return uc::Error(kNoTokenNorCompanies);
}

uc::Result<uc::Json> select_company(AppState& state, const std::string& company_id) {
  const SignInStart start = begin_sign_in(state);
  // A selection issued by the server before the address changed is not
  // sent to this one, nor kept.
  bool other_server = false;
  // Inside the selection's own access, a selection from another server is cleared before its value
  // is read, so it can never be sent here.
  std::optional<PendingSelection> pending = state.selection.with([&](std::optional<PendingSelection>& p) {
    if (p && p->origin != start.origin) {
      other_server = true;
      p.reset();
    }
    return p;
  });
  if (other_server)
    return changed_meanwhile(JobEvent::ApiBaseChanged, "the company was being chosen", "sign in again.");
  if (!pending) return uc::Error(kNoPendingSelection);
  auto client = TRY(sign_in_client(start));
  auto token = TRY(client->select_company(company_id, pending->token));
  client.reset();
  TRY_VOID(finish_sign_in(state, start, std::move(token.access_token)));
  // The pending selection is cleared only after a successful finish; after a failure it stays so
  // the choice can be tried again.
  state.selection.set(std::nullopt);
  return session_snapshot_json(state);
}

uc::Result<uc::Json> sign_out(App& app) {
  auto state = TRY(app_state(app));
  JobChangeLock held(*state);
  // end_job runs under the same lock as every other change of the job.
  TRY_VOID(end_job(held, JobEnd::SignOut));
  return session_snapshot_json(*state);
}

namespace {

void cmd_login_request(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state, phone = std::move(phone)]() TAKES_SETTINGS_LOCK WAITS { return login_request(*state, phone); });
}

void cmd_login_verify(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto code = ARG(ctx, ctx.args.text("code"));
  auto state = ARG(ctx, app_state(ctx.app));
  App* app = &ctx.app;
  // The second function forgets the studio token; the header says this happens only after a
  // success.
  ctx.pool(
      [state, phone = std::move(phone), code = std::move(code)]() TAKES_JOB_CHANGE {
        return login_verify(*state, phone, code);
      },
           [app] { forget_studio_token(*app); });
}

void cmd_select_company(Ctx& ctx) {
  auto company_id = ARG(ctx, ctx.args.text("companyId"));
  auto state = ARG(ctx, app_state(ctx.app));
  App* app = &ctx.app;
  ctx.pool(
      [state, company_id = std::move(company_id)]() TAKES_JOB_CHANGE { return select_company(*state, company_id); },
           [app] { forget_studio_token(*app); });
}

// Reads ctx.app.state directly rather than through app_state.
void cmd_session(Ctx& ctx) {
  std::shared_ptr<AppState> state = ctx.app.state;
  ctx.pool([state]() TAKES_ENGINE_SLOT -> uc::Result<uc::Json> { return session_snapshot_json(*state); });
}

void cmd_me(Ctx& ctx) {
  std::shared_ptr<AppState> state = ctx.app.state;
  ctx.pool([state]() TAKES_SETTINGS_LOCK WAITS -> uc::Result<uc::Json> {
    auto client = TRY(signed_in_client(*state));
    uc::MeOut me = TRY(client->me());
    return uc::record_to_json(me);
  });
}

void cmd_sign_out(Ctx& ctx) {
  App* app = &ctx.app;
  ctx.pool([app]() TAKES_JOB_CHANGE { return sign_out(*app); }, [app] { forget_studio_token(*app); });
}

}  // namespace

// Maps each command name to its handler. The table is static, so the table returned stays valid
// after the call.
CommandTable account_commands() {
  static constexpr CommandEntry kTable[] = {
      {"login_request", cmd_login_request},
      {"login_verify", cmd_login_verify},
      {"select_company", cmd_select_company},
      {"me", cmd_me},
      {"session", cmd_session},
      {"sign_out", cmd_sign_out},
  };
  return kTable;
}

}  // namespace app
