#include "src/state/app_state.hpp"

namespace app {

Settings settings_snapshot(AppState& state) {
  return state.settings.with([](const Settings& s) { return s.clone(); });
}

}  // namespace app
