// The application handle that every command reaches: the runtime, the shell's
// facilities and the managed state registered by the setup step.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "common/error.hpp"
#include "src/dispatch/runtime.hpp"
#include "src/dispatch/shell_services.hpp"

namespace app {

struct AppState;
class StudioWindows;

// Periods and time limits of the background work, chosen by whoever builds
// the application. The shipped program keeps these figures; the test hosts
// shorten them so that tests need not wait for them.
struct Timings {
  // "progress-ticker" emits "upload-progress" this often.
  std::chrono::milliseconds progress_period{500};
  // "camera-heartbeat" runs one camera heartbeat this often.
  std::chrono::milliseconds heartbeat_period{20000};
  // The total time limit of one heartbeat request; nothing keeps the
  // client's own 15 s.
  std::optional<std::chrono::milliseconds> heartbeat_limit;
};

struct App {
  explicit App(ShellServices& s, Timings t = {}) : shell(s), timings(t) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ShellServices& shell;
  const Timings timings;
  Runtime runtime;

  // Registered once by the setup step before the page can call anything;
  // it lives as long as the process.
  std::shared_ptr<AppState> state;

  // The studio window, set by the GTK shell before the event loop starts.
  // Left empty (the test command host), studio requests are reported as
  // events instead.
  std::shared_ptr<StudioWindows> studio;
};

// The registered state. Commands arrive only after the setup step
// registered it; a missing state is reported rather than dereferenced.
inline uc::Result<std::shared_ptr<AppState>> app_state(App& app) {
  if (!app.state) return uc::Error("application state is not ready");
  return app.state;
}

}  // namespace app
