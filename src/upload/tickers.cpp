#include "src/upload/tickers.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "core/engine/stats.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/dispatch/runtime.hpp"
#include "src/state/app_state.hpp"

namespace app {
namespace {

constexpr const char* kTarget = "lumbra_uploader_lib";

std::atomic<CameraHeartbeatFn> g_heartbeat{nullptr};
std::atomic<int64_t> g_progress_ms{500};
std::atomic<int64_t> g_heartbeat_ms{20000};

// Starts a detached thread that waits `period_ms` and then runs `tick`,
// forever. The OS keeps 15 bytes of a thread name.
uc::Status start_loop(const char* os_name, std::atomic<int64_t>& period_ms, void (*tick)(App&), App& app) {
  try {
    std::thread t([os_name, &period_ms, tick, &app] {
      set_thread_name(os_name);
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(period_ms.load()));
        tick(app);
      }
    });
    t.detach();
  } catch (const std::system_error& e) {
    return uc::Error(uc::os_error_text(e.code().value()));
  }
  return {};
}

}  // namespace

void set_camera_heartbeat(CameraHeartbeatFn fn) { g_heartbeat.store(fn); }

void set_ticker_periods(TickerPeriods p) {
  g_progress_ms.store(p.progress.count());
  g_heartbeat_ms.store(p.heartbeat.count());
}

void progress_tick(App& app) {
  std::shared_ptr<AppState> state = app.state;
  if (!state) return;
  auto stats = upload_stats(*state);
  if (!stats.ok()) {
    LOG_WARN(kTarget, "progress: {}", stats.error().text());
    return;
  }
  try {
    app.shell.emit("upload-progress", uc::to_json(*stats));
  } catch (...) {
    // An event that cannot be built or delivered is dropped.
  }
}

void heartbeat_tick(App& app) {
  CameraHeartbeatFn fn = g_heartbeat.load();
  if (!fn || !app.state) return;
  auto st = fn(app);
  if (!st.ok()) LOG_WARN(kTarget, "camera heartbeat unavailable: {}", st.error().text());
}

uc::Status start_tickers(App& app) {
  TRY_VOID(start_loop("progress-ticker", g_progress_ms, progress_tick, app));
  // "camera-heartbeat" is 16 bytes; the OS-level name is shortened.
  TRY_VOID(start_loop("camera-hbeat", g_heartbeat_ms, heartbeat_tick, app));
  return {};
}

}  // namespace app
