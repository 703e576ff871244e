// Child processes that close their output and keep running, that start
// children of their own, or whose parent dies: none of them escapes the
// time limit, the stop flag or the end of the app.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// The first number in a file a script wrote, 0 while there is none.
pid_t pid_in(const std::string& path) {
  std::string text = support::read_file(path);
  try {
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  } catch (const std::exception&) {
    return 0;
  }
}

using support::process_ended;

// Kills what a faulty run left behind, so a failing test does not hang the suite.
void kill_left(pid_t pid) {
  if (pid > 0 && !process_ended(pid)) ::kill(pid, SIGKILL);
}

// Runs `argv` on a thread of its own; answers within `limit` or not at all.
struct Background {
  std::future<uc::Result<uc::process::Outcome>> result;
  Background(std::vector<std::string> argv, uc::process::Options o)
      : result(std::async(std::launch::async, [argv, o] { return uc::process::run(argv, o); })) {}
  bool answers_within(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
};

}  // namespace

TEST(ProcessChildren, ClosedOutputDoesNotEscapeTheLimitOrTheStop) {
  support::TempDir d("proc-closed-");
  const std::string pidfile = d / "pid";
  // The child's last act before it goes silent is to name itself.
  const std::string script = "echo $$ > '" + pidfile + "'; exec >/dev/null 2>&1; exec sleep 1000";

  {
    uc::process::Options o;
    o.time_limit = 300ms;
    const auto started = Clock::now();
    Background run(sh(script), o);
    // Bounds that leave room for a busy machine: the child sleeps 1000 s,
    // so a run that missed its 300 ms limit still fails them.
    bool answered = run.answers_within(30s);
    pid_t child = pid_in(pidfile);
    if (!answered) kill_left(child);
    ASSERT_TRUE(answered) << "the time limit was not applied once the output closed";
    auto r = run.result.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->term_signal, SIGKILL);
    EXPECT_LT(Clock::now() - started, 20s);
    EXPECT_TRUE(process_ended(child));
  }
  {
    std::atomic<bool> stop{false};
    uc::process::Options o;
    o.stop = &stop;
    support::write_file(pidfile, "");
    Background run(sh(script), o);
    ASSERT_TRUE(support::wait_until([&] { return pid_in(pidfile) != 0; }, 10s));
    // Past the point where it closed its output.
    ASSERT_TRUE(support::wait_until([&] {
      return support::read_file("/proc/" + std::to_string(pid_in(pidfile)) + "/cmdline").rfind("sleep", 0) == 0;
    }, 10s));
    stop = true;
    // The stop is looked at every 100 ms at most, then the child is killed;
    // the limit only keeps a run that never sees it (the child sleeps 1000 s)
    // from hanging the suite, and leaves room for a busy machine.
    bool answered = run.answers_within(30s);
    if (!answered) kill_left(pid_in(pidfile));
    ASSERT_TRUE(answered) << "the stop was not seen once the output closed";
    auto r = run.result.get();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->stopped);
    EXPECT_EQ(r->term_signal, SIGKILL);
  }
}

TEST(ProcessChildren, TheWholeGroupGoesWithTheChild) {
  support::TempDir d("proc-group-");
  const std::string grandchild = d / "grandchild";
  struct Case {
    const char* what;
    std::string rest;  // after the grandchild started
    bool stop;
    int exit_code;
  } cases[] = {
      // Stopped while it and its own child sleep.
      {"stopped", "exec sleep 1000", true, -1},
      // Ended by itself, leaving its child behind in its group.
      {"ended", "exit 0", false, 0},
  };
  for (const auto& c : cases) {
    support::write_file(grandchild, "");
    std::atomic<bool> stop{false};
    uc::process::Options o;
    o.stop = &stop;
    o.time_limit = 20s;
    Background run(sh("sleep 1000 >/dev/null 2>&1 & echo $! > '" + grandchild + "'; " + c.rest), o);
    ASSERT_TRUE(support::wait_until([&] { return pid_in(grandchild) != 0; }, 10s)) << c.what;
    const pid_t g = pid_in(grandchild);
    if (c.stop) stop = true;
    bool answered = run.answers_within(30s);
    if (!answered) kill_left(g);
    ASSERT_TRUE(answered) << c.what;
    auto r = run.result.get();
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.what;
    bool gone = support::wait_until([&] { return process_ended(g); }, 30s);
    kill_left(g);
    EXPECT_TRUE(gone) << c.what << ": the child's own child outlived the run";
  }
}

TEST(ProcessChildren, AKilledParentTakesItsChildWithIt) {
  support::TempDir d("proc-parent-");
  const std::string pidfile = d / "pid";
  // The "app": a process of ours that runs a child and waits for it. Forked
  // before any thread of this test exists.
  pid_t app = ::fork();
  ASSERT_GE(app, 0);
  if (app == 0) {
    uc::process::Options o;
    o.time_limit = 60s;
    auto r = uc::process::run(sh("echo $$ > '" + pidfile + "'; exec sleep 1000"), o);
    ::_exit(r.ok() ? 0 : 1);
  }
  bool started = support::wait_until([&] { return pid_in(pidfile) != 0; }, 10s);
  const pid_t child = pid_in(pidfile);
  ::kill(app, SIGKILL);
  int st;
  ::waitpid(app, &st, 0);
  ASSERT_TRUE(started);
  bool gone = support::wait_until([&] { return process_ended(child); }, 30s);
  kill_left(child);
  EXPECT_TRUE(gone) << "the child outlived the process that started it";
}
