// The tool search and the look job through the test command host, with
// stand-ins for ffmpeg and ffprobe that hang: every command answers, a stop
// ends the job far inside its child's limit, and the app's children end with
// the app.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using uc::Json;

namespace {

using support::pids_in;
using support::process_ended;
using support::write_script;

class ChildCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    host_ = std::make_unique<host::CommandHost>((dir_ / "data").string(), (dir_ / "host.log").string());
  }
  // Whatever a faulty build leaves running is ended here.
  void TearDown() override {
    host_.reset();
    for (pid_t p : pids_in(pids_)) {
      if (!process_ended(p)) ::kill(p, SIGKILL);
    }
  }

  // ffmpeg and ffprobe that answer "-version"; ffmpeg's encoder list hangs.
  void hanging_encoder_list() {
    write_script(tools_ / "ffmpeg", "case \"$1\" in\n  -version) exit 0 ;;\n  -hide_banner) echo $$ >> '" +
                                        pids_.string() + "'; exec sleep 1000 ;;\nesac\nexit 1\n");
    write_script(tools_ / "ffprobe", "exit 0\n");
    fs::create_directories(dir_ / "clips");
    fs::create_directories(dir_ / "graded");
    support::write_file(dir_ / "clips" / "a.mp4", "not a clip");
    support::write_file(dir_ / "look.cube", support::kIdentityCube);
  }

  Json look_args() {
    return Json{{"args",
                 {{"folder", (dir_ / "clips").string()},
                  {"destination", (dir_ / "graded").string()},
                  {"cube", (dir_ / "look.cube").string()},
                  {"strength", 100},
                  {"tools_folder", tools_.string()}}}};
  }

  // The look job's last event once it has ended, waited for up to `limit`.
  std::optional<Json> look_end(size_t events_before, std::chrono::milliseconds limit) {
    std::optional<Json> last;
    support::wait_until(
        [&] {
          auto ev = host_->events("look-progress");
          for (size_t i = events_before; i < ev.size(); ++i)
            if (!ev[i]["running"].get<bool>()) last = ev[i];
          return last.has_value();
        },
        limit, 10ms);
    return last;
  }

  support::TempDir dir_{"child-cmd-"};
  fs::path tools_ = dir_ / "tools";
  fs::path pids_ = dir_ / "pids";
  std::unique_ptr<host::CommandHost> host_;
};

}  // namespace

TEST_F(ChildCommands, ToolSearchAnswersWhenVersionGoesSilentAndHangs) {
  write_script(tools_ / "ffmpeg", "echo $$ >> '" + pids_.string() + "'\nexec >/dev/null 2>&1\nexec sleep 1000\n");
  const auto started = Clock::now();
  host::Reply r;
  ASSERT_NO_THROW(r = host_->call("footage_tools", Json{{"folder", tools_.string()}}, 40s))
      << "footage_tools gave no answer";
  const auto took = Clock::now() - started;
  ASSERT_TRUE(r.ok) << r.error;
  // The stand-in is passed over after its 15 s; Debian's ffmpeg is found on.
  EXPECT_EQ(r.value, (Json{{"found", true}}));
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  auto pids = pids_in(pids_);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(process_ended(pids[0]));
}

TEST_F(ChildCommands, LookStopEndsAJobHungInTheEncoderListAndANewStartRuns) {
  hanging_encoder_list();
  for (size_t round = 1; round <= 2; ++round) {
    size_t before = host_->events("look-progress").size();
    auto started = host_->call("look_start", look_args());
    ASSERT_TRUE(started.ok) << round << ": " << started.error;
    EXPECT_TRUE(started.value["running"].get<bool>());
    ASSERT_TRUE(support::wait_until([&] { return pids_in(pids_).size() == round; }, 20s)) << round;
    const auto stop_at = Clock::now();
    auto stopped = host_->call("look_stop");
    ASSERT_TRUE(stopped.ok) << stopped.error;
    // Far inside the encoder list's 60 s limit, with room for a busy machine.
    auto end = look_end(before, 30s);
    ASSERT_TRUE(end) << round << ": the job did not end after look_stop";
    EXPECT_LT(Clock::now() - stop_at, 20s) << round;
    EXPECT_TRUE((*end)["stopped"].get<bool>()) << end->dump();
    EXPECT_TRUE((*end)["error"].is_null()) << end->dump();
    EXPECT_TRUE(process_ended(pids_in(pids_).back())) << round;
  }
}

TEST_F(ChildCommands, AKilledAppTakesItsChildrenWithIt) {
  hanging_encoder_list();
  auto started = host_->call("look_start", look_args());
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(support::wait_until([&] { return pids_in(pids_).size() == 1; }, 20s));
  const pid_t child = pids_in(pids_)[0];
  host_->kill_now();
  // Left behind, the stand-in would sleep for 1000 s.
  EXPECT_TRUE(support::wait_until([&] { return process_ended(child); }, 20s)) << "ffmpeg outlived the app";
}
