// Process start-up of the desktop application: logger, application context,
// the GTK application with its window `main`, the setup step, and the event
// loop that owns the main thread until the last window closes.
#pragma once

#include <functional>
#include <string>

#include "src/dispatch/app.hpp"

namespace app::shell {

class MainWindow;

// Called on the main thread once the window `main` exists and the setup
// step has succeeded. The shipped program passes none; the in-process test
// harness uses it to drive the real window.
struct RunHooks {
  std::function<void(App&, MainWindow&)> on_ready;
  // The application's periods and time limits (the shipped figures unless
  // the harness shortens them).
  Timings timings;
};

// Never returns: when the last window closes the process ends with _exit(0)
// so running worker threads are not destroyed under their feet.
[[noreturn]] void run(const RunHooks* hooks = nullptr);

// Writes a fatal message to standard error and ends the process at once:
// nothing is unwound and no clean-up runs.
[[noreturn]] void fatal(const std::string& message);

}  // namespace app::shell
