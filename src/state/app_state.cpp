#include "src/state/app_state.hpp"

#include "core/api/client.hpp"

namespace app {

void StoredSettings::set_sign_in(const JobChange&, std::optional<SignIn> sign_in) {
  if (!sign_in) {
    s_.token.reset();
    s_.user_name.reset();
    s_.company_name.reset();
    s_.role.reset();
    return;
  }
  s_.token = std::move(sign_in->token);
  s_.user_name = std::move(sign_in->user_name);
  s_.company_name = std::move(sign_in->company_name);
  s_.role = std::move(sign_in->role);
}

Settings settings_snapshot(AppState& state) {
  return state.settings.with([](const StoredSettings& s) { return s.values().clone(); });
}

uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state) {
  Settings s = settings_snapshot(state);
  if (!s.token || s.token->empty()) return uc::Error("not signed in");
  return uc::ApiClient::create(s.api_base, std::move(s.token));
}

}  // namespace app
