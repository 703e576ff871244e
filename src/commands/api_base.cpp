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

  {
    // The look at what depends on the old address and the save of the new
    // one are one change of their own: no sign-in or pairing stores its
    // credential in between, and every command that waited across it hears
    // of it (src/upload/job_changes.cpp).
    JobChangeLock held(*state);
    const Settings s = settings_snapshot(*state);
    if (origin != s.api_base) {
      // Work that depends on the old origin: a paired camera, a sign-in, or
      // rows that still have to reach the service. Completed rows and a
      // stored job alone do not count.
      if (s.camera || (s.token && !s.token->empty())) return uc::Error(kOriginInUse);
      const auto c = TRY(uc::queue_counts(*state->queue));
      if (c.queued + c.reserved + c.uploading + c.uploaded + c.failed != 0) return uc::Error(kOriginInUse);

      const JobChange change(held, JobEvent::ApiBaseChanged);
      Guard settings(state->settings);
      settings->set_api_base(change, origin);
      TRY_VOID(settings->save(change));
    }
  }
  return session_snapshot_json(*state);
}

namespace {

void cmd_set_api_base(Ctx& ctx) {
  auto url = ARG(ctx, ctx.args.text("url"));
  App* app = &ctx.app;
  ctx.pool([app, url = std::move(url)]() TAKES_JOB_CHANGE { return set_api_base(*app, url); },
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
