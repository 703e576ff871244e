// The `main` of the display test programs: the real shell runs its window
// `main` in this process and owns the main thread with the GTK main loop,
// while GoogleTest runs the cases on a thread of its own and drives the page
// from there. What a program needs around that (its fake service, private
// folders, signal handlers, a last step after the cases) it passes in.
#pragma once

#include <functional>

#include "src/dispatch/app.hpp"
#include "tests/shell_e2e/driver.hpp"

namespace e2e {

// Every member has an initializer, so that a program names only what it
// passes (designated initializers) and the compiler stays quiet.
struct WindowTests {
  // Once GoogleTest has read its flags, before the window exists: false
  // ends the program with status 2 and runs no case.
  std::function<bool()> prepare{};
  // The application's periods and time limits (the shipped figures unless
  // shortened here).
  app::Timings timings{};
  // On the main thread once the window `main` is ready, before any case
  // runs: the program, and the driver of the window's page.
  std::function<void(app::App&, PageDriver&)> on_ready{};
  // On the test thread before the cases: false runs none and the program
  // fails (status 1).
  std::function<bool()> before_tests{};
  // On the test thread after the cases, with their status: answers the
  // status the program ends with.
  std::function<int(int)> after_tests{};
};

// Initialises GoogleTest from the command line, runs the shell and, once its
// window is ready, the cases. The process ends with _exit, as the shell's
// own last window does, so that the shell's threads are not destroyed under
// their feet. Returns only when `prepare` fails.
int run_window_tests(int argc, char** argv, WindowTests tests);

}  // namespace e2e
