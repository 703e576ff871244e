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

uc::Json login_outcome(bool logged_in, const std::vector<uc::CompanyChoice>& companies) {
  uc::Json list = uc::Json::array();
  for (const auto& c : companies) list.push_back(uc::record_to_json(c));
  uc::Json j = uc::Json::object();
  j["logged_in"] = logged_in;
  j["companies"] = std::move(list);
  return j;
}

}  // namespace

uc::Result<std::shared_ptr<uc::ApiClient>> sign_in_client(AppState& state) {
  Settings s = settings_snapshot(state);
  return uc::ApiClient::create(s.api_base, std::move(s.token));
}

uc::Status finish_sign_in(AppState& state, std::string access_token, JobTicket seen) {
  std::shared_ptr<uc::ApiClient> client;
  {
    auto first = TRY(sign_in_client(state));
    client = first->with_token(access_token);
  }
  auto profile = client->me();
  if (!profile.ok()) return std::move(profile).error().context("fetch profile");
  client.reset();

  // A sign-out during the calls stands: the table decides
  // (src/upload/job_changes.cpp).
  JobChangeLock held(state);
  TRY_VOID(refuse_if_changed(held, Waiter::SignIn, seen, "the sign-in was being checked with the service",
                             "you were not signed in."));
  held.record(JobEvent::SignIn);
  Guard settings(state.settings);
  settings->token = std::move(access_token);
  settings->user_name = profile->user.name;
  settings->company_name = profile->company.name;
  settings->role = profile->user.role;
  return settings->save(state.settings_path);
}

uc::Result<uc::Json> login_request(AppState& state, const std::string& phone) {
  auto client = TRY(sign_in_client(state));
  auto out = TRY(client->request_otp(uc::trim_unicode(phone)));
  return uc::record_to_json(out);
}

uc::Result<uc::Json> login_verify(AppState& state, const std::string& phone, const std::string& code) {
  const JobTicket seen = job_ticket(state);
  auto client = TRY(sign_in_client(state));
  auto out = TRY(client->verify_otp(uc::trim_unicode(code), uc::trim_unicode(phone)));
  client.reset();
  if (out.token) {
    TRY_VOID(finish_sign_in(state, std::move(out.token->access_token), seen));
    return login_outcome(true, {});
  }
  if (out.selection_token) {
    state.selection.set(std::move(out.selection_token));
    return login_outcome(false, out.companies);
  }
  return uc::Error(kNoTokenNorCompanies);
}

uc::Result<uc::Json> select_company(AppState& state, const std::string& company_id) {
  const JobTicket seen = job_ticket(state);
  std::optional<std::string> pending = state.selection.get();
  if (!pending) return uc::Error(kNoPendingSelection);
  auto client = TRY(sign_in_client(state));
  auto token = TRY(client->select_company(company_id, *pending));
  client.reset();
  TRY_VOID(finish_sign_in(state, std::move(token.access_token), seen));
  state.selection.set(std::nullopt);
  return session_snapshot_json(state);
}

uc::Result<uc::Json> sign_out(App& app) {
  auto state = TRY(app_state(app));
  JobChangeLock held(*state);
  TRY_VOID(end_job(held, JobEnd::SignOut));
  return session_snapshot_json(*state);
}

namespace {

void cmd_login_request(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto state = ARG(ctx, app_state(ctx.app));
  ctx.pool([state, phone = std::move(phone)]() TAKES_SETTINGS_LOCK { return login_request(*state, phone); });
}

void cmd_login_verify(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto code = ARG(ctx, ctx.args.text("code"));
  auto state = ARG(ctx, app_state(ctx.app));
  App* app = &ctx.app;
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

void cmd_session(Ctx& ctx) {
  std::shared_ptr<AppState> state = ctx.app.state;
  ctx.pool([state]() TAKES_ENGINE_SLOT -> uc::Result<uc::Json> { return session_snapshot_json(*state); });
}

void cmd_me(Ctx& ctx) {
  std::shared_ptr<AppState> state = ctx.app.state;
  ctx.pool([state]() TAKES_SETTINGS_LOCK -> uc::Result<uc::Json> {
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
