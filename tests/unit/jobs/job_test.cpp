// The long-job runner on a job of its own: how a run's end lands in the
// status, which reports go out, the order of a start's refusals, one job at
// a time under overlapping starts, stop and clear.
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/jobs/job_runner.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

struct TestStatus {
  bool running = false;
  std::optional<int> progress;
  std::optional<std::string> result;
  bool stopped = false;
  std::optional<std::string> error;
  std::vector<std::string> notes;
};

uc::Json test_json(const TestStatus& s) {
  return uc::Json{{"running", s.running},
                  {"progress", s.progress ? uc::Json(*s.progress) : uc::Json(nullptr)},
                  {"result", uc::json_or_null(s.result)},
                  {"stopped", s.stopped},
                  {"error", uc::json_or_null(s.error)},
                  {"notes", s.notes}};
}

struct TestState : app::JobRunner<TestStatus, &TestStatus::result> {
  explicit TestState(app::ShellServices& shell) : JobRunner(shell, "test-progress", &test_json) {}
};

// A gate the work waits at, so a test can look at a running job.
using support::Gate;

std::string dumped(const uc::Json& j) { return uc::dump_json(j); }

// A job's thread may still be on its way out when a test has seen its end,
// so shells and jobs are kept for the life of the process, as the real ones.
template <class T, class... A>
T& kept(A&&... a) {
  return *new T(std::forward<A>(a)...);
}

std::vector<std::string> payloads(support::RecordingShell& shell) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : shell.taken()) {
    EXPECT_EQ(name, "test-progress");
    out.push_back(dumped(payload));
  }
  return out;
}

TEST(Job, RunStoresEachEndAndSendsTheFinalStatus) {
  struct Case {
    const char* name;
    uc::Result<std::string> result;
    const char* final_json;
  };
  uc::Error chain("disk gone");
  chain = std::move(chain).context("could not read /card");
  Case cases[] = {
      {"finished", std::string("done"),
       R"({"running":false,"progress":2,"result":"done","stopped":false,"error":null,"notes":["n"]})"},
      {"stopped", uc::Error("stopped before the end", uc::ErrorKind::Stopped),
       R"({"running":false,"progress":2,"result":null,"stopped":true,"error":null,"notes":["n"]})"},
      {"failed", chain,
       R"({"running":false,"progress":2,"result":null,"stopped":false,"error":"could not read /card: disk gone","notes":["n"]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& shell = kept<support::RecordingShell>();
    auto& job = kept<TestState>(shell);
    TestStatus initial;
    initial.notes = {"n"};
    auto started = job.start("busy", "test-job", [&]() -> uc::Result<TestState::Begin> {
      return TestState::Begin{initial, [&](const TestState::Report& report, const std::atomic<bool>&) {
                              report(1);
                              report(2, /*send=*/false);  // stored, held back
                              return c.result;
                            }};
    });
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(dumped(job.to_json(*started)),
              R"({"running":true,"progress":null,"result":null,"stopped":false,"error":null,"notes":["n"]})");
    ASSERT_TRUE(support::wait_until([&] { return payloads(shell).size() == 2; }, 10s));
    auto sent = payloads(shell);
    EXPECT_EQ(sent[0], R"({"running":true,"progress":1,"result":null,"stopped":false,"error":null,"notes":["n"]})");
    EXPECT_EQ(sent[1], c.final_json);
    EXPECT_EQ(dumped(job.to_json(job.snapshot())), c.final_json);
  }
}

TEST(Job, StartRefusesWhileRunningAndWhenItsChecksFail) {
  auto& shell = kept<support::RecordingShell>();
  auto& job = kept<TestState>(shell);
  int checks_run = 0;
  auto failing = [&]() -> uc::Result<TestState::Begin> {
    ++checks_run;
    return uc::Error("Choose a folder.");
  };
  auto refused = job.start("busy", "test-job", failing);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Choose a folder.");
  EXPECT_EQ(dumped(job.to_json(job.snapshot())), dumped(test_json(TestStatus{})));

  Gate release;
  std::atomic<bool> saw_stop{false};
  auto ok = job.start("busy", "test-job", [&]() -> uc::Result<TestState::Begin> {
    using Out = uc::Result<std::string>;
    return TestState::Begin{{}, [&](const TestState::Report&, const std::atomic<bool>& stop) -> Out {
                            release.wait();
                            saw_stop = stop.load();
                            return uc::Error("stopped", uc::ErrorKind::Stopped);
                          }};
  });
  ASSERT_TRUE(ok.ok());
  // While it runs: a second start is refused before its checks run, and
  // clear leaves the running status alone.
  checks_run = 0;
  auto busy = job.start("busy", "test-job", failing);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().text(), "busy");
  EXPECT_EQ(checks_run, 0);
  EXPECT_TRUE(job.clear().running);

  EXPECT_TRUE(job.request_stop().running);
  release.open();
  ASSERT_TRUE(support::wait_until([&] { return !job.snapshot().running; }, 10s));
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(job.snapshot().stopped);

  // The next start clears the stop flag; clear forgets a finished status.
  std::atomic<int> stop_seen{-1};
  ASSERT_TRUE(job.start("busy", "test-job", [&]() -> uc::Result<TestState::Begin> {
                   return TestState::Begin{{}, [&](const TestState::Report&, const std::atomic<bool>& stop) {
                                           stop_seen = stop.load();
                                           return uc::Result<std::string>(std::string("ok"));
                                         }};
                 }).ok());
  ASSERT_TRUE(support::wait_until([&] { return !job.snapshot().running; }, 10s));
  EXPECT_EQ(stop_seen, 0);
  EXPECT_EQ(job.snapshot().result, "ok");
  EXPECT_EQ(dumped(job.to_json(job.clear())), dumped(test_json(TestStatus{})));
}

TEST(Job, OverlappingStartsBeginOneJob) {
  // Every start passes the first running check, then all try to begin at
  // once: exactly one job runs, the others are refused as busy.
  constexpr int kStarts = 8;
  for (int round = 0; round < 20; ++round) {
    auto& job = kept<TestState>(kept<support::QuietShell>());
    Gate release;
    std::barrier checked(kStarts);
    std::atomic<int> works{0};
    std::vector<uc::Result<TestStatus>> results(kStarts, uc::Error("not run"));
    std::vector<std::thread> starters;
    for (int i = 0; i < kStarts; ++i) {
      starters.emplace_back([&, i] {
        results[i] = job.start("busy", "test-job", [&]() -> uc::Result<TestState::Begin> {
          checked.arrive_and_wait();
          return TestState::Begin{{}, [&](const TestState::Report&, const std::atomic<bool>&) {
                                  ++works;
                                  release.wait();
                                  return uc::Result<std::string>(std::string("ok"));
                                }};
        });
      });
    }
    for (auto& t : starters) t.join();
    int began = 0;
    for (auto& r : results) {
      if (r.ok()) {
        ++began;
      } else {
        EXPECT_EQ(r.error().text(), "busy");
      }
    }
    EXPECT_EQ(began, 1);
    release.open();
    ASSERT_TRUE(support::wait_until([&] { return !job.snapshot().running; }, 10s));
    EXPECT_EQ(works, 1);
  }
}

}  // namespace
