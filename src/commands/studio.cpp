// The command `open_studio`: the studio window, focused when it exists,
// built for the current settings otherwise.
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"
#include "src/state/settings.hpp"
#include "src/studio/studio.hpp"
#include "src/studio/studio_windows.hpp"

namespace app {
namespace {

// Runs in the command's task: the window work is the shell's.
uc::Result<uc::Json> open_studio(App& app) TAKES_SETTINGS_LOCK {
  auto windows = studio_windows(app);
  if (auto focused = windows->focus_existing()) {
    if (!focused->ok()) return focused->error();
    return uc::Json(nullptr);
  }
  auto state = TRY(app_state(app));
  const Settings settings = settings_snapshot(*state);
  const StudioWindowPlan plan = TRY(studio_window_plan(settings, studio_url_env()));
  if (auto built = windows->open(plan); !built.ok()) {
    return uc::Error("Studio could not be opened: " + built.error().text());
  }
  return uc::Json(nullptr);
}

void cmd_open_studio(Ctx& ctx) TAKES_SETTINGS_LOCK { ctx.finish(open_studio(ctx.app)); }

}  // namespace

CommandTable studio_commands() {
  static constexpr CommandEntry kTable[] = {
      {"open_studio", cmd_open_studio},
  };
  return kTable;
}

}  // namespace app
