// An exception in a long job's work ends that job, never the app: the job
// ends with "could not finish: {reason}" and the next start runs. For the
// look job, with stand-ins for ffmpeg and ffprobe, an event that cannot be
// sent while grading runs are going ends those runs at once and leaves
// nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "footage/look/runner.hpp"
#include "src/jobs/look_state.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Events are kept until `refuses` says otherwise; from then on every event
// (the job's last one too) throws, as a shell that lost its window might.
class RefusingShell : public support::RecordingShell {
 public:
  std::function<bool()> refuses;
  std::atomic<int> refused{0};
  void emit(const std::string& event, const uc::Json& payload) override {
    if (refuses && refuses()) {
      ++refused;
      throw std::runtime_error("the window is gone");
    }
    RecordingShell::emit(event, payload);
  }
};

// A job's thread may still be on its way out when a test has seen its end,
// so shells and jobs are kept for the life of the process, as the real ones.
template <class T, class... A>
T& kept(A&&... a) {
  return *new T(std::forward<A>(a)...);
}

app::LookState::Begin look_work(footage::LookJob job) {
  return app::LookState::Begin{{}, [job = std::move(job)](const auto& report, const auto& stop) {
                                 return footage::run_look_job(job, report, stop);
                               }};
}

TEST(JobException, EndsTheJobWithItsReasonAndTheNextStartRuns) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* error;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("out of buffers"); }, "could not finish: out of buffers"},
      {"anything else", [] { throw 7; }, "could not finish: an unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& shell = kept<support::RecordingShell>();
    auto& job = kept<app::LookState>(shell);
    ASSERT_TRUE(job.start("busy", "test-job", [&]() -> uc::Result<app::LookState::Begin> {
                     return app::LookState::Begin{
                         {}, [&](const app::LookState::Report& report, const std::atomic<bool>&)
                                 -> uc::Result<footage::LookOutcome> {
                           report(footage::LookProgress{0, 2, "a.mp4", 0, 0});
                           c.thrower();
                           return footage::LookOutcome{};
                         }};
                   }).ok());
    ASSERT_TRUE(support::wait_until([&] { return !job.snapshot().running; }, 10s));
    auto s = job.snapshot();
    EXPECT_EQ(s.error, c.error);
    EXPECT_FALSE(s.stopped);
    EXPECT_FALSE(s.outcome);
    ASSERT_TRUE(s.progress);
    EXPECT_EQ(s.progress->name, "a.mp4") << "the last report is kept";
    // The end was sent as the job's last event.
    ASSERT_TRUE(support::wait_until([&] { return shell.taken().size() == 2; }, 10s));
    EXPECT_EQ(shell.taken().back().second, job.to_json(s));

    // The app goes on: the next start runs to its end.
    ASSERT_TRUE(job.start("busy", "test-job", [&]() -> uc::Result<app::LookState::Begin> {
                     return app::LookState::Begin{
                         {}, [](const app::LookState::Report&, const std::atomic<bool>&)
                                 -> uc::Result<footage::LookOutcome> { return footage::LookOutcome{"/d", 1, 0, {}}; }};
                   }).ok());
    ASSERT_TRUE(support::wait_until([&] { return !job.snapshot().running; }, 10s));
    EXPECT_FALSE(job.snapshot().error);
    ASSERT_TRUE(job.snapshot().outcome);
    EXPECT_EQ(job.snapshot().outcome->graded, 1u);
  }
}

// The look job with stand-ins: ffprobe answers a 1080p clip of ten
// seconds; each grading run notes its process id and writes a progress
// line every tenth of a second for ever. Once two runs go (or one, where
// this computer grades one at a time), events cannot be sent any more.
class LookJobException : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(clips_ / "day2");
    fs::create_directories(graded_);
    fs::create_directories(tmp_);
    support::write_file(clips_ / "a.mp4", "x");
    support::write_file(clips_ / "day2" / "b.mp4", "x");
    support::write_file(cube_, support::kIdentityCube);
    support::write_script(tools_ / "ffprobe",
                          "printf '{\"streams\":[{\"codec_type\":\"video\",\"height\":1080}],"
                          "\"format\":{\"duration\":\"10.0\"}}'\n");
    support::write_script(tools_ / "ffmpeg",
                          "[ \"$1\" = -hide_banner ] && echo ' V....D libx264  H.264' && exit 0\n"
                          "echo $$ >> '" + pids_.string() + "'\n"
                          "while :; do echo out_time_us=100000; sleep 0.1; done\n");
    // The look's temporary folders land here, to be counted.
    if (const char* old = ::getenv("TMPDIR")) old_tmp_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    for (pid_t p : support::pids_in(pids_))
      if (!support::process_ended(p)) ::kill(p, SIGKILL);
  }

  footage::LookJob job() const {
    return {clips_.string(), graded_.string(), cube_.string(), (tools_ / "ffmpeg").string(),
            (tools_ / "ffprobe").string(), 100};
  }
  bool runs_ended() const {
    for (pid_t p : support::pids_in(pids_))
      if (!support::process_ended(p)) return false;
    return true;
  }

  support::TempDir dir_{"look-exception-"};
  fs::path clips_ = dir_ / "clips", graded_ = dir_ / "graded", cube_ = dir_ / "look.cube", tools_ = dir_ / "tools",
           tmp_ = dir_ / "tmp", pids_ = dir_ / "pids";
  std::optional<std::string> old_tmp_;
};

TEST_F(LookJobException, AnEventThatCannotBeSentEndsTheRunsAtOnceAndLeavesNothing) {
  const size_t going = std::min<size_t>(2, footage::look_parallel_runs());
  auto& shell = kept<RefusingShell>();
  std::atomic<bool> refusing{false};
  Clock::time_point since;
  shell.refuses = [&] {
    if (!refusing && support::pids_in(pids_).size() >= going) {
      since = Clock::now();
      refusing = true;
    }
    return refusing.load();
  };
  auto& look = kept<app::LookState>(shell);
  ASSERT_TRUE(look.start("busy", "video-look", [&] { return uc::Result<app::LookState::Begin>(look_work(job())); }).ok());
  EXPECT_TRUE(support::wait_until([&] { return refusing.load(); }, 20s))
      << "never " << going << " grading runs at once";
  const bool ended = support::wait_until([&] { return !look.snapshot().running; }, 20s);
  const auto took = Clock::now() - since;
  if (!ended) {
    // A build that waits for its runs: end them, so the job ends.
    for (pid_t p : support::pids_in(pids_)) ::kill(p, SIGKILL);
    ASSERT_TRUE(support::wait_until([&] { return !look.snapshot().running; }, 20s));
  }
  EXPECT_TRUE(ended && took < 3s) << "the job waited for its grading runs";

  auto s = look.snapshot();
  EXPECT_EQ(s.error, "could not finish: the window is gone");
  EXPECT_FALSE(s.stopped);
  EXPECT_FALSE(s.outcome);
  EXPECT_GE(shell.refused.load(), 2) << "the job's last event was not tried";
  EXPECT_TRUE(runs_ended()) << "a grading run outlived the job";
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(graded_)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "a part file or a folder made ahead stayed";
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the staged look stayed";
}

}  // namespace
