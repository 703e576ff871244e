// The footage run, the look job and the stills with stand-ins for ffmpeg
// and ffprobe that hang: a stop ends a run without waiting for the child
// that runs, whatever it is, and a stopped run has reported no further than
// a one-at-a-time run would have; runs that cannot be stopped end at their
// limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "footage/look/look.hpp"
#include "footage/look/runner.hpp"
#include "footage/look/stills.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/stopped.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using footage::FootageProgress;
using footage::FootageStage;
using namespace std::chrono_literals;

namespace footage {
void PrintTo(const FootageProgress& p, std::ostream* os) {
  *os << "(" << stage_text(p.stage) << "," << p.done << "," << p.total << ")";
}
}  // namespace footage

namespace {

FootageProgress P(FootageStage s, uint64_t d, uint64_t t) { return FootageProgress{s, d, t}; }

// How long a run may take to end once it is stopped, or once what it runs
// beside has failed. A run that missed its stop would go on until its
// child's own limit (a minute) or, where the child has none, until the
// stand-in's 1000 s: far beyond this bound, which a busy machine does not
// use up.
constexpr auto kEnds = 20s;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = support::read_file(file);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

using support::process_ended;
using support::write_script;

// A folder of stand-ins. Every hanging one adds its process id to "pids"
// before it sleeps; the destructor ends whatever a faulty build left.
class Stand {
 public:
  Stand() = default;
  ~Stand() {
    for (pid_t p : pids())
      if (!process_ended(p)) ::kill(p, SIGKILL);
  }
  fs::path operator/(const std::string& name) const { return dir_ / name; }
  std::string hang() const { return "echo $$ >> '" + (dir_ / "pids").string() + "'; exec sleep 1000"; }
  std::vector<pid_t> pids() const { return support::pids_in(dir_ / "pids"); }
  bool all_ended() const {
    for (pid_t p : pids())
      if (!process_ended(p)) return false;
    return true;
  }

 private:
  support::TempDir dir_{"child-stand-"};
};

// Runs `f` on a thread of its own; `answers_within` says whether it ended in
// time. Whatever happens, the thread is joined (the stand-ins' pids are
// killed first by the owner, so a faulty build cannot hang the suite).
template <class T>
struct Background {
  std::future<T> result;
  template <class F>
  explicit Background(F f) : result(std::async(std::launch::async, std::move(f))) {}
  bool answers_within(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
  // Kills the stand-ins until the call ends (a build that waits on its
  // children without a limit or a stop would otherwise hang the suite).
  void end_by_force(const Stand& stand) {
    while (!answers_within(200ms))
      for (pid_t p : stand.pids()) ::kill(p, SIGKILL);
  }
};

// The last argument of a stand-in call, and the clip after "-i".
const char* kLastArgument = "for last; do :; done\n";
const char* kClipArgument = "clip=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -i ] && clip=$2; shift; done\n";

}  // namespace

// ---- the footage run -----------------------------------------------------------------

class FootageStop : public ::testing::Test {
 protected:
  // Files named by `names` (sound files, so nothing reads them but the
  // stand-ins); ffprobe answers every one with `seconds` of sound that
  // starts as many seconds after 10:00 as the name's last number says; it
  // hangs on names with "probehang", and ffmpeg's decode on "decodehang".
  void footage(const std::vector<std::string>& names) {
    fs::create_directories(folder_);
    for (const auto& n : names) support::write_file(folder_ / n, "x");
    std::string probe = std::string(kLastArgument) + "echo \"$last\" >> '" + (stand_ / "probed").string() + "'\n" +
                        "case \"$last\" in *probehang*) " + stand_.hang() + " ;; esac\n" +
                        "n=${last##*-}; n=${n%.wav}\n"
                        "printf '{\"streams\":[{\"codec_type\":\"audio\",\"channels\":1}],\"format\":"
                        "{\"duration\":\"10.0\",\"tags\":{\"creation_time\":\"2024-05-01T10:00:0%s\"}}}' \"$n\"\n";
    write_script(stand_ / "ffprobe", probe);
    std::string decode = std::string(kClipArgument) + "echo \"$clip\" >> '" + (stand_ / "decoded").string() +
                         "'\ncase \"$clip\" in *decodehang*) " + stand_.hang() + " ;; esac\nhead -c 16000 /dev/zero\n";
    write_script(stand_ / "ffmpeg", decode);
  }

  footage::FootageJob job() {
    return footage::FootageJob{folder_.string(), (out_ / "p.xml").string(), {}, "Stop",
                               (stand_ / "ffmpeg").string(), (stand_ / "ffprobe").string()};
  }

  // Runs the job; once `ready` holds of the stand-ins and the reports so
  // far, raises the stop flag. Answers the reports and whether the run
  // ended Stopped; the run must end within `kEnds` of the stop (a probe
  // left running would end at its minute, a decode never).
  struct Stopped {
    std::vector<FootageProgress> reports;
    bool stopped = false;
  };
  template <class Ready>
  Stopped run_and_stop(Ready ready) {
    std::mutex mu;
    std::vector<FootageProgress> reports;
    std::atomic<bool> stop{false};
    Background<uc::Result<footage::FootageOutcome>> run([&] {
      return footage::sort_footage(
          job(),
          [&](const FootageProgress& p) {
            std::lock_guard lk(mu);
            reports.push_back(p);
          },
          stop);
    });
    EXPECT_TRUE(support::wait_until(
        [&] {
          std::lock_guard lk(mu);
          return ready(reports);
        },
        20s))
        << "the stand-ins never got where the test stops";
    stop = true;
    EXPECT_TRUE(run.answers_within(kEnds)) << "the run went on after the stop";
    run.end_by_force(stand_);
    auto r = run.result.get();
    Stopped s;
    s.stopped = !r.ok() && footage::is_stopped(r.error());
    std::lock_guard lk(mu);
    s.reports = reports;
    return s;
  }

  // Whether the stand-ins have hung and started the call for `name` after
  // the hanging one (calls run side by side; on one core they cannot).
  bool hung_and_past(const fs::path& calls, const std::string& name) {
    auto seen = lines_of(calls);
    bool past = std::thread::hardware_concurrency() < 2 ||
                std::any_of(seen.begin(), seen.end(), [&](const std::string& l) { return l.find(name) != l.npos; });
    return !stand_.pids().empty() && past;
  }
  static bool reported(const std::vector<FootageProgress>& reports, const FootageProgress& p) {
    return std::find(reports.begin(), reports.end(), p) != reports.end();
  }

  Stand stand_;
  support::TempDir dir_{"footage-stop-"};
  fs::path folder_ = dir_ / "footage";
  fs::path out_ = dir_.path();
};

TEST_F(FootageStop, AStopWhileProbesHangEndsAtOnceWhereASerialRunWould) {
  // The third file's probe hangs; those after it answer at once.
  footage({"a-0.wav", "b-1.wav", "c-probehang-2.wav", "d-3.wav", "e-4.wav", "f-5.wav", "g-6.wav", "h-7.wav"});
  auto s = run_and_stop([&](const std::vector<FootageProgress>& reports) {
    return hung_and_past(stand_ / "probed", "d-3") && reported(reports, P(FootageStage::Reading, 2, 8));
  });
  EXPECT_TRUE(s.stopped);
  // A one-at-a-time run is on the third file while it hangs.
  EXPECT_EQ(s.reports, (std::vector<FootageProgress>{P(FootageStage::Finding, 0, 0), P(FootageStage::Reading, 0, 8),
                                                      P(FootageStage::Reading, 1, 8), P(FootageStage::Reading, 2, 8)}));
  EXPECT_TRUE(support::wait_until([&] { return stand_.all_ended(); }, kEnds)) << "a probe outlived the run";
  EXPECT_FALSE(fs::exists(out_ / "p.xml"));
}

TEST_F(FootageStop, AStopWhileADecodeHangsEndsAtOnceWhereASerialRunWould) {
  // One moment of four clips with sound; the second clip's decode hangs.
  footage({"a-0.wav", "b-decodehang-1.wav", "c-2.wav", "d-3.wav"});
  auto s = run_and_stop([&](const std::vector<FootageProgress>& reports) {
    return hung_and_past(stand_ / "decoded", "d-3") && reported(reports, P(FootageStage::Listening, 1, 4));
  });
  EXPECT_TRUE(s.stopped);
  std::vector<FootageProgress> serial = {P(FootageStage::Finding, 0, 0), P(FootageStage::Reading, 0, 4),
                                         P(FootageStage::Reading, 1, 4), P(FootageStage::Reading, 2, 4),
                                         P(FootageStage::Reading, 3, 4), P(FootageStage::Listening, 0, 4),
                                         P(FootageStage::Listening, 1, 4)};
  EXPECT_EQ(s.reports, serial);
  EXPECT_TRUE(support::wait_until([&] { return stand_.all_ended(); }, kEnds)) << "a decode outlived the run";
}

TEST_F(FootageStop, AWholeRunReportsAsASerialOne) {
  // The reports of a run that is not stopped are a one-at-a-time run's.
  footage({"a-0.wav", "b-1.wav", "c-2.wav", "d-3.wav", "e-4.wav"});
  std::vector<FootageProgress> reports;
  std::atomic<bool> stop{false};
  auto r = footage::sort_footage(job(), [&](const FootageProgress& p) { reports.push_back(p); }, stop);
  ASSERT_TRUE(r.ok()) << r.error().text();
  std::vector<FootageProgress> serial = {P(FootageStage::Finding, 0, 0)};
  for (uint64_t i = 0; i < 5; ++i) serial.push_back(P(FootageStage::Reading, i, 5));
  for (uint64_t i = 0; i < 5; ++i) serial.push_back(P(FootageStage::Listening, i, 5));
  serial.push_back(P(FootageStage::Writing, 0, 1));
  EXPECT_EQ(reports, serial);
}

// A report that throws (in the app, an event that could not be sent) ends
// the run at once: the probes running beside it are killed, not waited for,
// and the exception goes on to the caller.
TEST_F(FootageStop, AReportThatThrowsEndsTheProbesBesideItAtOnce) {
  // The second and third files' probes hang.
  footage({"a-0.wav", "b-probehang-1.wav", "c-probehang-2.wav", "d-3.wav"});
  std::atomic<bool> threw{false};
  Background<uc::Result<footage::FootageOutcome>> run([&] {
    std::atomic<bool> stop{false};
    return footage::sort_footage(
        job(),
        [&](const FootageProgress& p) {
          if (p.stage != FootageStage::Reading || p.done != 1) return;
          // Once a probe hangs beside the run (on one core none can).
          (void)support::wait_until([&] { return !stand_.pids().empty(); }, 20s);
          threw = true;
          throw std::runtime_error("the page went away");
        },
        stop);
  });
  EXPECT_TRUE(support::wait_until([&] { return threw.load(); }, 20s)) << "the run never reported the second file";
  EXPECT_TRUE(run.answers_within(kEnds)) << "the run waited for the hanging probes";
  run.end_by_force(stand_);
  EXPECT_THROW(run.result.get(), std::runtime_error);
  EXPECT_TRUE(stand_.all_ended()) << "a probe outlived the run";
  EXPECT_FALSE(fs::exists(out_ / "p.xml"));
}

// ---- the look job and the stills --------------------------------------------------------

class LookHang : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(clips_);
    fs::create_directories(graded_);
    support::write_file(clips_ / "a.mp4", "x");
    support::write_file(clips_ / "b.mp4", "x");
    support::write_file(cube_, support::kIdentityCube);
    // The look's temporary folders land here, to be counted.
    const char* old = ::getenv("TMPDIR");
    if (old) old_tmp_ = old;
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmp_) ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  // ffmpeg: `encoders` answers the encoder list, `still` a still; ffprobe:
  // `probe`. Each is a shell fragment; "-version" always answers.
  void tools(const std::string& encoders, const std::string& probe, const std::string& still = "exit 1") {
    write_script(stand_ / "ffmpeg", "case \"$1\" in\n  -version) exit 0 ;;\n  -hide_banner) " + encoders +
                                        " ;;\nesac\n" + still + "\n");
    write_script(stand_ / "ffprobe", "[ \"$1\" = -version ] && exit 0\n" + probe + "\n");
  }

  footage::LookJob job(std::chrono::milliseconds limit = footage::kToolRunLimit) {
    footage::LookJob j{clips_.string(), graded_.string(), cube_.string(), (stand_ / "ffmpeg").string(),
                       (stand_ / "ffprobe").string(), 100};
    j.run_limit = limit;
    return j;
  }

  size_t temporary_folders() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_)) ++n;
    return n;
  }

  Stand stand_;
  support::TempDir dir_{"look-hang-"};
  fs::path clips_ = dir_ / "clips";
  fs::path graded_ = dir_ / "graded";
  fs::path cube_ = dir_ / "look.cube";
  fs::path tmp_ = dir_ / "tmp";
  std::optional<std::string> old_tmp_;
};

const char* kListsLibx264 = "echo ' V....D libx264  H.264'; exit 0";
const char* kVideoProbe =
    "printf '{\"streams\":[{\"codec_type\":\"video\",\"height\":1080}],\"format\":{\"duration\":\"10.0\"}}'";

TEST_F(LookHang, AStopEndsTheJobWhateverChildHangs) {
  struct Case {
    const char* what;
    std::string encoders, probe;
  } cases[] = {
      {"the encoder list", stand_.hang(), kVideoProbe},
      {"a probe", kListsLibx264, stand_.hang()},
  };
  for (const auto& c : cases) {
    tools(c.encoders, c.probe);
    std::atomic<bool> stop{false};
    std::vector<footage::LookProgress> reports;
    const size_t hung_before = stand_.pids().size();
    Background<uc::Result<footage::LookOutcome>> run([&] {
      return footage::run_look_job(job(), [&](const footage::LookProgress& p) { reports.push_back(p); }, stop);
    });
    EXPECT_TRUE(support::wait_until([&] { return stand_.pids().size() > hung_before; }, 20s)) << c.what;
    stop = true;
    EXPECT_TRUE(run.answers_within(kEnds)) << c.what << ": the job went on after the stop";
    run.end_by_force(stand_);
    auto r = run.result.get();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(footage::is_stopped(r.error())) << c.what << ": " << r.error().text();
    EXPECT_TRUE(stand_.all_ended()) << c.what;
    EXPECT_EQ(temporary_folders(), 0u) << c.what;
    EXPECT_TRUE(fs::is_empty(graded_)) << c.what;
  }
}

// The encoder list answers while the first clips' probes still run beside
// it: the job ends with the list's refusal, and the probes it started end
// with it, before it returns.
TEST_F(LookHang, AnEncoderListThatFailsEndsTheProbesBesideIt) {
  tools("echo ' V....D mpeg4  MPEG-4 part 2'; exit 0", stand_.hang());
  std::atomic<bool> stop{false};
  Background<uc::Result<footage::LookOutcome>> run(
      [&] { return footage::run_look_job(job(), [](const footage::LookProgress&) {}, stop); });
  EXPECT_TRUE(run.answers_within(kEnds)) << "the job waited for the probes beside the encoder list";
  run.end_by_force(stand_);
  auto r = run.result.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "This FFmpeg cannot write H.264 video. Install a full build of FFmpeg and try again.");
  EXPECT_TRUE(stand_.all_ended());
  EXPECT_EQ(temporary_folders(), 0u);
  EXPECT_TRUE(fs::is_empty(graded_));
}

// A progress report that throws while grading runs are going (two, where
// this computer grades two at a time) kills them instead of waiting for
// them, and leaves neither a part file, nor a folder made for a copy ahead
// of its turn, nor the staged look; the exception goes on to the caller.
TEST_F(LookHang, AReportThatThrowsKillsTheRunsAndLeavesNothing) {
  fs::create_directories(clips_ / "day2");
  support::write_file(clips_ / "day2" / "c.mp4", "x");
  fs::remove(clips_ / "b.mp4");
  // Each grading run notes its process id, then writes a progress line
  // every tenth of a second for ever.
  tools(kListsLibx264, kVideoProbe,
        "echo $$ >> '" + (stand_ / "pids").string() + "'\nwhile :; do echo out_time_us=100000; sleep 0.1; done");
  const size_t going = std::min<size_t>(2, footage::look_parallel_runs());
  std::atomic<bool> stop{false}, threw{false};
  Background<uc::Result<footage::LookOutcome>> run([&] {
    return footage::run_look_job(
        job(),
        [&](const footage::LookProgress& p) {
          if (p.seconds == 0 || stand_.pids().size() < going) return;
          threw = true;
          throw std::runtime_error("the page went away");
        },
        stop);
  });
  EXPECT_TRUE(support::wait_until([&] { return threw.load(); }, 20s))
      << "never " << going << " grading runs at once";
  EXPECT_TRUE(run.answers_within(kEnds)) << "the job waited for its grading runs";
  run.end_by_force(stand_);
  EXPECT_THROW(run.result.get(), std::runtime_error);
  EXPECT_TRUE(stand_.all_ended()) << "a grading run outlived the job";
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(graded_)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "a part file or a folder made ahead stayed";
  EXPECT_EQ(temporary_folders(), 0u) << "the staged look stayed";
}

// Each run ends at the limit the job gives it (2 s: long enough for any
// stand-in to note its process id first), and one that hangs ends the job
// or the stills: no further child is started after it.
TEST_F(LookHang, RunsThatHangEndAtTheirLimit) {
  const std::string ffmpeg = (stand_ / "ffmpeg").string();
  struct Case {
    const char* what;
    std::string encoders, probe, still;
    bool stills;  // the stills, or else the job
    std::string error;
  } cases[] = {
      {"the job's encoder list", stand_.hang(), kVideoProbe, "exit 1", false,
       "could not run " + ffmpeg + ": it did not finish within 2 seconds"},
      {"the stills' probe", kListsLibx264, stand_.hang(), "exit 1", true,
       "The clip could not be read: ffprobe did not finish within 2 seconds."},
      {"a still", kListsLibx264, kVideoProbe, stand_.hang(), true,
       "A frame could not be read from a.mp4: FFmpeg did not finish within 2 seconds."},
  };
  for (const auto& c : cases) {
    tools(c.encoders, c.probe, c.still);
    std::atomic<bool> stop{false};
    const size_t hung_before = stand_.pids().size();
    Background<uc::Status> run([&]() -> uc::Status {
      if (c.stills) {
        auto s = footage::make_look_stills(job(2s));
        if (!s.ok()) return std::move(s).error();
        return {};
      }
      auto r = footage::run_look_job(job(2s), [](const footage::LookProgress&) {}, stop);
      if (!r.ok()) return std::move(r).error();
      return {};
    });
    // Without its limit the stand-in would hang for 1000 s.
    EXPECT_TRUE(run.answers_within(kEnds)) << c.what << " was waited for without a limit";
    run.end_by_force(stand_);
    auto r = run.result.get();
    EXPECT_EQ(stand_.pids().size() - hung_before, 1u) << c.what << ": one hanging child, not one for each clip";
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
    EXPECT_TRUE(stand_.all_ended()) << c.what;
    EXPECT_EQ(temporary_folders(), 0u) << c.what;
  }
}

// A start reads and checks the look once and hands the job that table: the
// job stages it and never reads the file again (here it is gone by then).
TEST_F(LookHang, AJobHandedTheCheckedTableDoesNotReadTheFileAgain) {
  fs::remove(clips_ / "b.mp4");
  // The grading run keeps the look it was given, then fails.
  tools(kListsLibx264, kVideoProbe, "cp look.cube '" + (dir_ / "staged.cube").string() + "'\nexit 1");
  const std::string checked = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 0.5\n";
  fs::remove(cube_);
  auto j = job();
  j.checked_look = checked;
  std::atomic<bool> stop{false};
  auto r = footage::run_look_job(j, [](const footage::LookProgress&) {}, stop);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason, "FFmpeg stopped without saying why.");
  EXPECT_EQ(support::read_file(dir_ / "staged.cube"), checked);
  EXPECT_EQ(temporary_folders(), 0u);
}

TEST(LookErrors, TheLastLineOfAHugeErrorFileStillExplains) {
  // A clip that fails on every frame can fill "errors.txt" past 64 MiB.
  support::TempDir d("look-errors-");
  {
    std::FILE* f = std::fopen((d / "errors.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(::fileno(f), off_t(65) << 20), 0);
    std::fseek(f, 0, SEEK_END);
    std::fputs("\nError while decoding stream #0:0\nConversion failed!\n\n", f);
    std::fclose(f);
  }
  EXPECT_EQ(footage::ffmpeg_error_text(d.path()), "Conversion failed!");
}

TEST(LookErrors, StagingKeepsTheCheckMessagesWhole) {
  support::TempDir d("look-stage-");
  struct Case {
    std::string cube;  // empty: no file at all
    std::string error;
  } cases[] = {
      {"LUT_3D_SIZE 2\nnot a row\n", "This .cube file has a line Tarvix cannot read: not a row"},
      {"LUT_3D_SIZE 2\n", "This .cube file is incomplete: it has 0 rows and its size needs 8."},
      {"", "The look could not be read: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const std::string path = d / "look.cube";
    fs::remove(path);
    if (!c.cube.empty()) support::write_file(path, c.cube);
    auto staged = footage::stage_look(path);
    ASSERT_FALSE(staged.ok()) << c.error;
    EXPECT_EQ(staged.error().text(), c.error);
  }
}
