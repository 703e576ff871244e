#include "src/upload/tickers.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/pool.hpp"
#include "core/engine/stats.hpp"
#include "src/upload/camera_link.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/state/app_state.hpp"

namespace app {
namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib";

// Starts a detached thread that waits `period` and then runs `tick`,
// forever. The OS keeps 15 bytes of a thread name.
uc::Status start_loop(const char* os_name, std::chrono::milliseconds period, void (*tick)(App&), App& app) {
  try {
    uc::start_named_thread(os_name, [period, tick, &app] {
      while (true) {
        std::this_thread::sleep_for(period);
        tick(app);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return uc::Error(uc::os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace

void progress_tick(App& app) TAKES_ENGINE_SLOT {
  std::shared_ptr<AppState> state = app.state;
  if (!state) return;
  auto stats = upload_stats(*state);
  if (!stats.ok()) {
    LOG_WARN(kLogTarget, "progress: {}", stats.error().text());
    return;
  }
  try {
    app.shell.emit("upload-progress", uc::to_json(*stats));
  } catch (...) {
    // An event that cannot be built or delivered is dropped.
  }
}

void heartbeat_tick(App& app) TAKES_JOB_CHANGE {
  std::shared_ptr<AppState> state = app.state;
  if (!state) return;
  auto st = camera_heartbeat(*state, app.timings);
  if (!st.ok()) LOG_WARN(kLogTarget, "camera heartbeat unavailable: {}", st.error().text());
}

uc::Status start_tickers(App& app) {
  TRY_VOID(start_loop("progress-ticker", app.timings.progress_period, progress_tick, app));
  // "camera-heartbeat" is 16 bytes; the OS-level name is shortened.
  TRY_VOID(start_loop("camera-hbeat", app.timings.heartbeat_period, heartbeat_tick, app));
  return {};
}

}  // namespace app
