// The look job's grading runs side by side, with a stand-in for ffmpeg that
// notes when it starts and waits (for a while) until its siblings have
// started too, and Debian's ffprobe on small clips: the runs overlap, yet
// the reports, the failures, the copies and a stop read as a one-at-a-time
// job has them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "footage/look/runner.hpp"
#include "footage/tools/stopped.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/processes.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class LookSideBySide : public ::testing::Test {
 protected:
  void SetUp() override {
    if (footage::look_parallel_runs() < 2) GTEST_SKIP() << "one grading run at a time on this computer";
    tmp_ = std::make_unique<lookfix::PrivateTmp>(dir / "tmp");
    fs::create_directories(notes);
    fs::create_directories(dest);
    support::write_file(cube, support::kIdentityCube);
  }
  void TearDown() override {
    if (!tmp_) return;
    EXPECT_EQ(tmp_->entries(), 0u) << "a temporary look folder was left behind";
    for (pid_t p : support::pids_in(notes / "pids"))
      if (!support::process_ended(p)) ::kill(p, SIGKILL);
  }

  // A stand-in ffmpeg: it lists libx264, and for a clip it notes
  // "started-NAME", runs `before` (shell, with $name the clip's stem and
  // $notes the notes folder), writes two progress lines, then "graded
  // NAME" into its output and ends with `after`.
  void stand_in(const std::string& before, const std::string& after = "exit 0\n") {
    support::write_script(
        dir / "tools" / "ffmpeg",
        "notes='" + notes.string() + "'\ndest='" + fs::canonical(dest).string() +
            "'\n"
            "if [ \"$1\" = -hide_banner ]; then echo ' V....D libx264  libx264 H.264'; exit 0; fi\n"
            "echo $$ >> \"$notes/pids\"\n"
            "prev=; for a in \"$@\"; do [ \"$prev\" = -i ] && clip=$a; prev=$a; out=$a; done\n"
            "name=$(basename \"$clip\" .mp4)\n"
            "touch \"$notes/started-$name\"\n"
            // Waits up to `limit` tenths of a second for `count` runs to have started.
            "started() { n=0; for f in \"$notes\"/started-*; do [ -e \"$f\" ] && n=$((n+1)); done; echo $n; }\n"
            "wait_for() { i=0; while [ $(started) -lt $1 ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done; }\n" +
            before +
            "echo out_time_us=500000\necho progress=continue\necho out_time_ms=750000\necho progress=end\n"
            "echo \"graded $name\" > \"$out\"\n" +
            after);
  }

  footage::LookJob job() {
    return {clips.string(), dest.string(), cube.string(), (dir / "tools" / "ffmpeg").string(), "/usr/bin/ffprobe",
            100};
  }

  uc::Result<footage::LookOutcome> run(const std::function<void(const footage::LookProgress&)>& also = {}) {
    // A hang shows as a stopped job instead of holding the suite.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, 120s, [&] { return done; })) stop = true;
    });
    auto r = footage::run_look_job(
        job(),
        [&](const footage::LookProgress& p) {
          reports.push_back(p);
          if (also) also(p);
        },
        stop);
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return r;
  }

  // "done name seconds" of every report, seconds as whole milliseconds.
  std::vector<std::string> report_lines() const {
    std::vector<std::string> out;
    for (const auto& p : reports)
      out.push_back(std::to_string(p.done) + "/" + std::to_string(p.clips) + " " + p.name + " " +
                    std::to_string(std::lround(p.seconds * 1000)));
    return out;
  }

  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dest))
      if (e.path().string().find(".tarvix-part") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  support::TempDir dir{"look-side-"};
  fs::path clips = dir / "clips", dest = dir / "graded", cube = dir / "look.cube", notes = dir / "notes";
  std::unique_ptr<lookfix::PrivateTmp> tmp_;
  std::vector<footage::LookProgress> reports;
  std::atomic<bool> stop{false};
};

TEST_F(LookSideBySide, RunsOverlapWhileReportsFailuresAndCopiesKeepPlanOrder) {
  for (const char* c : {"a", "bad", "c"}) lookfix::make_clip(clips / (std::string(c) + ".mp4"), 1.0, "160x90");
  const size_t together = std::min<size_t>(3, footage::look_parallel_runs());
  // Every run waits until `together` runs have started; one that waited in
  // vain notes it. Each writes its own lines to standard error; "bad" fails.
  stand_in("wait_for " + std::to_string(together) +
               "\n[ $(started) -ge " + std::to_string(together) + " ] || touch \"$notes/alone-$name\"\n",
           "echo \"noise from $name\" >&2\n"
           "if [ \"$name\" = bad ]; then echo 'the first words of bad' >&2; echo '  the last words of bad  ' >&2; "
           "exit 1; fi\nexit 0\n");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text();

  for (const char* c : {"a", "bad", "c"})
    EXPECT_FALSE(fs::exists(notes / (std::string("alone-") + c))) << c << " ran alone";
  EXPECT_EQ(r->graded, 2u);
  EXPECT_EQ(r->already_there, 0u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].file, "bad.mp4");
  EXPECT_EQ(r->failed[0].reason, "the last words of bad") << "another run's errors explained the failure";
  EXPECT_EQ(support::read_file(dest / "a graded.mp4"), "graded a\n");
  EXPECT_EQ(support::read_file(dest / "c graded.mp4"), "graded c\n");
  EXPECT_FALSE(fs::exists(dest / "bad graded.mp4"));
  EXPECT_TRUE(part_files().empty());

  // Each clip's reports in one piece, in plan order, from 0 to its length.
  std::vector<std::string> want;
  uint64_t k = 0;
  for (const char* c : {"a.mp4", "bad.mp4", "c.mp4"}) {
    for (long ms : {0L, 500L, 750L}) want.push_back(std::to_string(k) + "/3 " + c + " " + std::to_string(ms));
    ++k;
  }
  EXPECT_EQ(report_lines(), want);
}

TEST_F(LookSideBySide, AStopLeavesNothingOfTheRunsAhead) {
  if (footage::look_parallel_runs() < 3) GTEST_SKIP() << "fewer than three grading runs at a time here";
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "b.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "day2" / "c.mp4", 1.0, "160x90");
  // "a" ends once "c" has started (or after its wait); "b" hangs after its
  // first progress line; "c" finishes its copy at once and waits for its
  // turn.
  stand_in(
      "if [ \"$name\" = a ]; then i=0; while [ ! -e \"$notes/started-c\" ] && [ $i -lt 200 ]; do sleep 0.1; "
      "i=$((i+1)); done; fi\n"
      "if [ \"$name\" = b ]; then echo out_time_us=250000; exec sleep 1000; fi\n");
  auto r = run([&](const footage::LookProgress& p) {
    if (p.name == "b.mp4" && p.seconds > 0) stop = true;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(footage::is_stopped(r.error())) << r.error().text();
  EXPECT_TRUE(fs::exists(notes / "started-c")) << "the run of c did not start ahead";
  EXPECT_EQ(support::read_file(dest / "a graded.mp4"), "graded a\n");
  EXPECT_FALSE(fs::exists(dest / "b graded.mp4"));
  EXPECT_FALSE(fs::exists(dest / "day2")) << "a folder made ahead for c stayed";
  EXPECT_TRUE(part_files().empty());
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().name, "b.mp4");
  for (const auto& p : reports) EXPECT_NE(p.name, "day2/c.mp4");
  for (pid_t p : support::pids_in(notes / "pids")) EXPECT_TRUE(support::process_ended(p)) << p;
}

TEST_F(LookSideBySide, ACopyWhoseNameIsTakenBeforeItsTurnIsLeftAlone) {
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "day2" / "b.mp4", 1.0, "160x90");
  // While "a" runs, once "b" has started ahead, someone puts a file under
  // b's name.
  stand_in(
      "if [ \"$name\" = a ]; then i=0; while [ ! -e \"$notes/started-b\" ] && [ $i -lt 200 ]; do sleep 0.1; "
      "i=$((i+1)); done; [ -e \"$notes/started-b\" ] && echo mine > \"$dest/day2/b graded.mp4\" && touch \"$notes/put-b\"; fi\n");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(fs::exists(notes / "put-b")) << "the run of b did not start while a ran";
  EXPECT_EQ(r->graded, 1u);
  EXPECT_EQ(r->already_there, 1u);
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(support::read_file(dest / "day2" / "b graded.mp4"), "mine\n");
  EXPECT_TRUE(part_files().empty());
  for (const auto& p : reports) EXPECT_EQ(p.name, "a.mp4") << "a copy already there is not reported";
}

}  // namespace
