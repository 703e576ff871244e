#include "src/state/app_state.hpp"

#include "core/api/client.hpp"

namespace app {

Settings settings_snapshot(AppState& state) {
  return state.settings.with([](const Settings& s) { return s.clone(); });
}

uc::Result<std::shared_ptr<uc::ApiClient>> signed_in_client(AppState& state) {
  Settings s = settings_snapshot(state);
  if (!s.token || s.token->empty()) return uc::Error("not signed in");
  return uc::ApiClient::create(s.api_base, std::move(s.token));
}

}  // namespace app
