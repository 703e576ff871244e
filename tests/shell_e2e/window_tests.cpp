#include "tests/shell_e2e/window_tests.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "src/shell/shell.hpp"

namespace e2e {

int run_window_tests(int argc, char** argv, WindowTests tests) {
  ::testing::InitGoogleTest(&argc, argv);
  if (tests.prepare && !tests.prepare()) return 2;
  // Read by the shell and the test thread until the process ends.
  static WindowTests run;
  run = std::move(tests);
  static app::shell::RunHooks hooks;
  hooks.timings = run.timings;
  hooks.on_ready = [](app::App& a, app::shell::MainWindow& w) {
    static PageDriver driver(w);
    if (run.on_ready) run.on_ready(a, driver);
    // The cases drive the page from their own thread while GTK runs here.
    std::thread([] {
      int rc = 1;
      if (!run.before_tests || run.before_tests()) rc = RUN_ALL_TESTS();
      std::fflush(stdout);
      if (run.after_tests) rc = run.after_tests(rc);
      std::fflush(stdout);
      _exit(rc);
    }).detach();
  };
  app::shell::run(&hooks);
}

}  // namespace e2e
