// The two background threads started by the setup step and never stopped:
// "progress-ticker" emits "upload-progress" every 0.5 s (also when idle),
// "camera-heartbeat" runs one camera heartbeat every 20 s (the periods are
// the application's Timings). Each waits first, then works; a pass's own
// time adds to the period.
#pragma once

#include "common/error.hpp"
#include "common/thread_safety.hpp"
#include "src/dispatch/app.hpp"

namespace app {

// Starts "progress-ticker", then "camera-heartbeat". A thread that cannot be
// started is the system's error (the setup step then fails).
uc::Status start_tickers(App& app);

// One pass of each ticker (the loops call these; tests may too).
void progress_tick(App& app) TAKES_ENGINE_SLOT;
void heartbeat_tick(App& app) TAKES_JOB_CHANGE;

}  // namespace app
