// The two background threads started by the setup step and never stopped:
// "progress-ticker" emits "upload-progress" every 0.5 s (also when idle),
// "camera-heartbeat" runs one camera heartbeat every 20 s. Each waits
// first, then works; a pass's own time adds to the period.
#pragma once

#include <chrono>

#include "common/error.hpp"
#include "src/dispatch/app.hpp"

namespace app {

// One camera heartbeat (success at once when no camera is paired). The
// camera code installs it; until then the heartbeat thread does nothing.
using CameraHeartbeatFn = uc::Status (*)(App& app);
void set_camera_heartbeat(CameraHeartbeatFn fn);

// Starts "progress-ticker", then "camera-heartbeat". A thread that cannot be
// started is the system's error (the setup step then fails).
uc::Status start_tickers(App& app);

// One pass of each ticker (the loops call these; tests may too).
void progress_tick(App& app);
void heartbeat_tick(App& app);

// The periods; tests of the loops may shorten them before start_tickers.
struct TickerPeriods {
  std::chrono::milliseconds progress{500};
  std::chrono::milliseconds heartbeat{20000};
};
void set_ticker_periods(TickerPeriods p);

}  // namespace app
