#include "src/commands/account.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "src/upload/session_snapshot.hpp"
#include "src/state/settings.hpp"
#include "src/state/app_state.hpp"
#include "src/studio/studio.hpp"

namespace app {
namespace {


uc::Json function_row(const uc::WeddingOut& w, const uc::FunctionOut& f) {
  uc::Json row = uc::Json::object();
  row["wedding_id"] = w.id;
  row["wedding_title"] = w.title;
  row["couple_names"] = w.couple_names;
  row["wedding_status"] = w.status;
  row["function_id"] = f.id;
  row["function_name"] = f.name;
  row["date"] = uc::json_or_null(f.date);
  row["start_time"] = uc::json_or_null(f.start_time);
  row["venue"] = uc::json_or_null(f.venue);
  row["position"] = f.position;
  row["photo_count"] = f.photo_count;
  return row;
}

uc::Json login_outcome(bool logged_in, const std::vector<uc::CompanyChoice>& companies) {
  uc::Json list = uc::Json::array();
  for (const auto& c : companies) list.push_back(uc::record_to_json(c));
  uc::Json j = uc::Json::object();
  j["logged_in"] = logged_in;
  j["companies"] = std::move(list);
  return j;
}

// Commands can arrive only after the setup step registered the state; a
// missing state is reported rather than dereferenced.
uc::Result<std::shared_ptr<AppState>> state_of(App& app) {
  if (!app.state) return uc::Error("application state is not ready");
  return app.state;
}

}  // namespace

uc::Result<std::shared_ptr<uc::ApiClient>> sign_in_client(AppState& state) {
  Settings s = settings_snapshot(state);
  return uc::ApiClient::create(s.api_base, std::move(s.token));
}

uc::Status finish_sign_in(AppState& state, std::string access_token) {
  std::shared_ptr<uc::ApiClient> client;
  {
    auto first = TRY(sign_in_client(state));
    client = first->with_token(access_token);
  }
  auto profile = client->me();
  if (!profile.ok()) return std::move(profile).error().context("fetch profile");
  client.reset();

  auto settings = state.settings.lock();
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
  auto client = TRY(sign_in_client(state));
  auto out = TRY(client->verify_otp(uc::trim_unicode(code), uc::trim_unicode(phone)));
  client.reset();
  if (out.token) {
    TRY_VOID(finish_sign_in(state, std::move(out.token->access_token)));
    return login_outcome(true, {});
  }
  if (out.selection_token) {
    state.selection.set(std::move(out.selection_token));
    return login_outcome(false, out.companies);
  }
  return uc::Error(kNoTokenNorCompanies);
}

uc::Result<uc::Json> select_company(AppState& state, const std::string& company_id) {
  std::optional<std::string> pending = state.selection.get();
  if (!pending) return uc::Error(kNoPendingSelection);
  auto client = TRY(sign_in_client(state));
  auto token = TRY(client->select_company(company_id, *pending));
  client.reset();
  TRY_VOID(finish_sign_in(state, std::move(token.access_token)));
  state.selection.set(std::nullopt);
  return session_snapshot_json(state);
}

uc::Result<uc::Json> list_functions(AppState& state) {
  auto client = TRY(signed_in_client(state));
  const std::optional<std::string> role = settings_snapshot(state).role;

  auto weddings = client->weddings();
  if (!weddings.ok()) return std::move(weddings).error().context("list weddings");

  std::optional<std::unordered_set<std::string>> assigned;
  if (role && *role == "crew") {
    auto assignments = client->my_assignments();
    if (!assignments.ok()) return std::move(assignments).error().context("list assignments");
    assigned.emplace();
    for (const auto& a : *assignments) assigned->insert(a.function_id);
  }

  uc::Json rows = uc::Json::array();
  for (auto& wedding : *weddings) {
    auto& functions = wedding.functions;
    std::stable_sort(functions.begin(), functions.end(),
                     [](const uc::FunctionOut& a, const uc::FunctionOut& b) { return a.position < b.position; });
    for (const auto& f : functions) {
      if (assigned && !assigned->count(f.id)) continue;
      rows.push_back(function_row(wedding, f));
    }
  }
  return rows;
}

uc::Result<uc::Json> open_studio(App& app) {
  auto windows = studio_windows(app);
  if (auto focused = windows->focus_existing()) {
    if (!focused->ok()) return focused->error();
    return uc::Json(nullptr);
  }
  auto state = TRY(state_of(app));
  const Settings settings = settings_snapshot(*state);
  const StudioWindowSpec spec = TRY(studio_window_spec(settings, studio_url_env()));
  if (auto built = windows->open(spec); !built.ok()) {
    return uc::Error("Studio could not be opened: " + built.error().text());
  }
  return uc::Json(nullptr);
}

void cmd_login_request(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto state = ARG(ctx, state_of(ctx.app));
  ctx.pool([state, phone = std::move(phone)] { return login_request(*state, phone); });
}

void cmd_login_verify(Ctx& ctx) {
  auto phone = ARG(ctx, ctx.args.text("phone"));
  auto code = ARG(ctx, ctx.args.text("code"));
  auto state = ARG(ctx, state_of(ctx.app));
  App* app = &ctx.app;
  ctx.pool([state, phone = std::move(phone), code = std::move(code)] { return login_verify(*state, phone, code); },
           [app] { forget_studio_token(*app); });
}

void cmd_select_company(Ctx& ctx) {
  auto company_id = ARG(ctx, ctx.args.text("companyId"));
  auto state = ARG(ctx, state_of(ctx.app));
  App* app = &ctx.app;
  ctx.pool([state, company_id = std::move(company_id)] { return select_company(*state, company_id); },
           [app] { forget_studio_token(*app); });
}

void cmd_list_functions(Ctx& ctx) {
  auto state = ARG(ctx, state_of(ctx.app));
  ctx.pool([state] { return list_functions(*state); });
}

void cmd_open_studio(Ctx& ctx) { ctx.finish(open_studio(ctx.app)); }

}  // namespace app
