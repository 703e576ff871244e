#include "src/commands/api_base.hpp"

#include <memory>
#include <utility>

#include "common/text.hpp"
#include "core/api/url.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/table.hpp"
#include "src/state/app_state.hpp"
#include "src/studio/studio_windows.hpp"
#include "src/upload/session_snapshot.hpp"

namespace app {

uc::Result<uc::Json> set_api_base(App& app, const std::string& url) {
  auto state = TRY(app_state(app));
  std::string text = uc::trim_unicode(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  const std::string origin = TRY(uc::normalize_api_origin(text));

  const Settings s = settings_snapshot(*state);
  if (origin == s.api_base) return session_snapshot_json(*state);

  // Work that depends on the old origin: a paired camera, a sign-in, or rows
  // that still have to reach the service. Completed rows and a stored job
  // alone do not count.
  if (s.camera || (s.token && !s.token->empty())) return uc::Error(kOriginInUse);
  const auto c = TRY(uc::queue_counts(*state->queue));
  if (c.queued + c.reserved + c.uploading + c.uploaded + c.failed != 0) return uc::Error(kOriginInUse);

  {
    Guard settings(state->settings);
    settings->api_base = origin;
    TRY_VOID(settings->save(state->settings_path));
  }
  return session_snapshot_json(*state);
}

namespace {

void cmd_set_api_base(Ctx& ctx) {
  auto url = ARG(ctx, ctx.args.text("url"));
  App* app = &ctx.app;
  ctx.pool([app, url = std::move(url)]() TAKES_ENGINE_SLOT { return set_api_base(*app, url); },
           [app] { forget_studio_token(*app); });
}

}  // namespace

CommandTable api_base_commands() {
  static constexpr CommandEntry kTable[] = {
      {"set_api_base", cmd_set_api_base},
  };
  return kTable;
}

}  // namespace app
