// The footage commands through the test command host: preview, tools,
// refusals, a whole job with its events, reveal, clear and stop.
#include <dirent.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uc::Json;

namespace {

// One footage tree is built with ffmpeg once for the whole suite and shared read-only by every
// test. Each test gets its own temp folder and its own command host, so events, status and project
// names never carry over between tests.
class FootageCommands : public ::testing::Test {
 protected:
  // The members are static raw pointers because gtest's suite hooks are static. The footage is
  // generated into dir_, so dir_ has to exist before fixture::make runs.
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("footage-cmd-");
    footage_ = new fixture::Footage(fixture::make(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete footage_;
    delete dir_;
  }
  // The data folder is created before the host starts. The host is handed that folder and a log
  // path, both inside this test's own tmp_.
  void SetUp() override {
    fs::create_directories(tmp_ / "data");
    host_ = std::make_unique<host::CommandHost>((tmp_ / "data").string(), (tmp_ / "host.log").string());
  }

  // The days are picked to trigger the start warnings. AJobFromStartToReveal expects Engagement
  // (null date) reported as undated, and Mehndi and Haldi as sharing a day without times. Haldi's
  // date has a leading space and its time is "x", yet it still counts as the same day. The colon
  // in the default title is missing from the file name the refusals expect ("Asha & Rohan Day
  // 1.xml").
  Json start_args(const std::string& destination, const std::string& title = "Asha & Rohan: Day 1") {
    return Json{{"args",
                 {{"folder", footage_->folder},
                  {"destination", destination},
                  {"title", title},
                  {"days", Json::array({Json{{"name", "Ceremony"}, {"date", "2024-05-01"}, {"start_time", "15:30"}},
                                        Json{{"name", "Mehndi"}, {"date", "2024-04-30"}},
                                        Json{{"name", "Haldi"}, {"date", " 2024-04-30"}, {"start_time", "x"}},
                                        Json{{"name", "Engagement"}, {"date", nullptr}}})}}}};
  }

  // Waits for the job's last event (running false) and answers it.
  Json wait_finished(size_t events_before) {
    // Left as a null Json if the wait times out. EXPECT_TRUE then records the failure and the
    // caller's lookups find nothing.
    Json last;
    bool done = support::wait_until(
        [&] {
          auto ev = host_->events("footage-progress");
          // The wait is done only when there are more events than before and the newest has
          // running false. Intermediate events all carry running true.
          if (ev.size() <= events_before || ev.back()["running"].get<bool>()) return false;
          last = ev.back();
          return true;
        },
        120s);
    EXPECT_TRUE(done);
    return last;
  }

  static support::TempDir* dir_;
  static fixture::Footage* footage_;
  support::TempDir tmp_{"footage-host-"};
  std::unique_ptr<host::CommandHost> host_;
};
support::TempDir* FootageCommands::dir_ = nullptr;
fixture::Footage* FootageCommands::footage_ = nullptr;

// Builds the same {stage, done, total} object that the host puts under "progress" in each event.
Json progress(const char* stage, int done, int total) { return Json{{"stage", stage}, {"done", done}, {"total", total}}; }

// Processes whose command line mentions `needle`.
int processes_mentioning(const std::string& needle) {
  // Counts /proc entries whose command line holds both `needle` and "ffmpeg". Any other process
  // naming the footage folder is ignored. /proc/PID/cmdline separates arguments with NUL bytes, so
  // find matches within one argument or across a boundary.
  int n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    // Only entries whose names start with a digit are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string cmd = support::read_file(std::string("/proc/") + e->d_name + "/cmdline");
    if (cmd.find(needle) != std::string::npos && cmd.find("ffmpeg") != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

TEST_F(FootageCommands, ToolsAndPreview) {
  // Tools are found both with no folder given and with a folder that holds no tools.
  auto tools = host_->call("footage_tools", Json{{"folder", nullptr}});
  ASSERT_TRUE(tools.ok) << tools.error;
  EXPECT_EQ(tools.value, (Json{{"found", true}}));
  EXPECT_EQ(host_->call("footage_tools", Json{{"folder", tmp_.path()}}).value, (Json{{"found", true}}));

  auto p = host_->call("footage_preview", Json{{"folder", footage_->folder}});
  ASSERT_TRUE(p.ok) << p.error;
  uint64_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(footage_->folder))
    if (e.is_regular_file() && e.path().extension() != ".txt") bytes += e.file_size();
  // Seven media files: ZOOM0001.WAV, MVI_0001/0003/0004, C0001.MOV, MVI_0002 and song.mp3.
  // room.wav and cover.png sit beside Wedding, not in it.
  EXPECT_EQ(p.value["files"], 7);
  // The byte total counts every regular file except shotlist.txt, including the truncated
  // MVI_0004.
  EXPECT_EQ(p.value["bytes"], bytes);
  // Cameras are the top-level folders, sorted by name. CamA has three files (0001, 0003, 0004).
  // Notes is absent because its only file is text.
  EXPECT_EQ(p.value["cameras"], Json::parse(R"([{"name":"CamA","files":3},{"name":"CamB","files":1},
      {"name":"CamC","files":1},{"name":"Music","files":1},{"name":"Sound","files":1}])"));
  std::string file = footage_->folder + "/Notes/shotlist.txt";
  auto bad = host_->call("footage_preview", Json{{"folder", file}});
  EXPECT_EQ(bad.error, file + " is not a folder that can be read");
  // An empty readable folder is not an error; it previews as zero files.
  auto empty = host_->call("footage_preview", Json{{"folder", tmp_.path()}});
  EXPECT_EQ(empty.value, (Json{{"files", 0}, {"bytes", 0}, {"cameras", Json::array()}}));
}

TEST_F(FootageCommands, RefusalsInOrder) {
  std::string out = tmp_.path();
  struct Case {
    std::string folder, destination, error;
  } cases[] = {
      {tmp_.path() + "/missing", tmp_.path() + "/missing", "Choose the folder that holds the wedding's footage."},
      {footage_->folder, tmp_.path() + "/missing", "Choose a folder to save the project in."},
      {footage_->folder, footage_->folder + "/Sound",
       footage_->folder + "/Sound/Asha & Rohan Day 1.xml is inside the footage folder; write it somewhere else, "
                          "so the footage stays untouched"},
      {footage_->folder, footage_->folder,
       footage_->folder + "/Asha & Rohan Day 1.xml is inside the footage folder; write it somewhere else, so the "
                          "footage stays untouched"},
  };
  for (const auto& c : cases) {
    Json a = start_args(c.destination);
    a["args"]["folder"] = c.folder;
    auto r = host_->call("footage_start", a);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // With title absent, the error is about argument parsing, not the bogus folder "x". The shape of
  // the arguments is therefore checked before any folder.
  auto missing = host_->call("footage_start", Json{{"args", {{"folder", "x"}, {"destination", "y"}}}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.error.find("missing field `title`"), std::string::npos) << missing.error;
  // Nothing started, and reveal has nothing to show.
  auto st = host_->call("footage_status");
  EXPECT_EQ(st.value["running"], false);
  EXPECT_EQ(st.value["progress"], nullptr);
  EXPECT_EQ(host_->call("footage_reveal").error, "There is no finished project to show.");
  EXPECT_TRUE(host_->events("footage-progress").empty());
}

TEST_F(FootageCommands, AJobFromStartToReveal) {
  std::string out = tmp_.path() + "/out";
  fs::create_directories(out);
  // A file already holding the project's name, so the job must pick " (2)" and leave this one
  // alone.
  support::write_file(out + "/Asha & Rohan Day 1.xml", "someone else's");
  auto started = host_->call("footage_start", start_args(out));
  ASSERT_TRUE(started.ok) << started.error;
  // footage_start answers at once with the initial state plus the day warnings, before any
  // progress exists.
  EXPECT_EQ(started.value, Json::parse(R"({"running":true,"progress":null,"outcome":null,"stopped":false,
      "error":null,"undated":["Engagement"],"same_day_without_times":["Mehndi","Haldi"]})"));
  auto busy = host_->call("footage_start", start_args(out));
  EXPECT_EQ(busy.error, "Footage is already being sorted. Stop it first, or wait for it to finish.");
  // footage_clear does not reset a running job; it returns the live state.
  auto cleared_while_running = host_->call("footage_clear");
  EXPECT_EQ(cleared_while_running.value["running"], true);

  Json last = wait_finished(0);
  auto events = host_->events("footage-progress");
  std::vector<Json> seen;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["running"], true);
    seen.push_back(events[i]["progress"]);
  }
  // The full report sequence is 13 events before the last. One finding, seven reading (0..6 of 7),
  // four listening (0..3 of 4, one per clip in the first moment) and one writing.
  std::vector<Json> expected = {progress("finding", 0, 0)};
  for (int i = 0; i < 7; ++i) expected.push_back(progress("reading", i, 7));
  for (int i = 0; i < 4; ++i) expected.push_back(progress("listening", i, 4));
  expected.push_back(progress("writing", 0, 1));
  EXPECT_EQ(seen, expected);
  // The last event: the same last report, and the outcome.
  EXPECT_EQ(last["progress"], progress("writing", 0, 1));
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["stopped"], false);
  const Json& o = last["outcome"];
  // The outcome names the project by its canonical path, so the expectation canonicalizes too.
  std::string project = fs::canonical(out).string() + "/Asha & Rohan Day 1 (2).xml";
  EXPECT_EQ(o["project"], project);
  EXPECT_TRUE(fs::exists(project));
  EXPECT_EQ(support::read_file(out + "/Asha & Rohan Day 1.xml"), "someone else's");
  // Six clips means the seven files minus the unreadable MVI_0004. The set-aside MVI_0003 is still
  // counted, and CamC is the one sync to check.
  EXPECT_EQ(o["summary"]["clips"], 6);
  EXPECT_EQ(o["summary"]["syncs_to_check"], 1);
  EXPECT_EQ(o["set_aside"], Json::array({"MVI_0003.MP4"}));
  EXPECT_EQ(o["unreadable"], Json::array({"MVI_0004.MP4"}));
  EXPECT_EQ(o["summary"]["functions"][0]["name"], "Ceremony");
  EXPECT_EQ(o["moments"][0]["clips"][0], Json::parse(R"({"name":"ZOOM0001.WAV","camera":"Sound","seconds":120.0,
      "placed":"reference"})"));
  // The title goes into the project as typed.
  EXPECT_NE(support::read_file(project).find("<name>Asha &amp; Rohan: Day 1</name>"), std::string::npos);
  // After finishing, status returns exactly the final event.
  EXPECT_EQ(host_->call("footage_status").value, last);

  auto shown = host_->call("footage_reveal");
  ASSERT_TRUE(shown.ok) << shown.error;
  // footage_reveal returns null and emits a host:reveal event carrying the project path.
  EXPECT_EQ(shown.value, nullptr);
  auto reveals = host_->events("host:reveal");
  ASSERT_EQ(reveals.size(), 1u);
  EXPECT_EQ(reveals[0], project);
  // Moved away: revealing fails, naming why.
  fs::rename(project, out + "/moved.xml");
  auto gone = host_->call("footage_reveal");
  // Only the message prefix is fixed; the rest is the host's reason.
  EXPECT_EQ(gone.error.rfind("The folder could not be opened: ", 0), 0u) << gone.error;

  auto cleared = host_->call("footage_clear");
  // Once the job has finished, clear returns the idle state with the warning lists emptied.
  EXPECT_EQ(cleared.value, Json::parse(R"({"running":false,"progress":null,"outcome":null,"stopped":false,
      "error":null,"undated":[],"same_day_without_times":[]})"));
  EXPECT_EQ(host_->call("footage_reveal").error, "There is no finished project to show.");
}

TEST_F(FootageCommands, StopDuringListeningLeavesNoFfmpegAndNoProject) {
  std::string out = tmp_.path() + "/out";
  fs::create_directories(out);
  // A stop while idle changes nothing; the next start clears the flag.
  EXPECT_EQ(host_->call("footage_stop").value["running"], false);
  ASSERT_TRUE(host_->call("footage_start", start_args(out, "Stopped")).ok);
  // The stop is sent after the first listening report, while ffmpeg is decoding clips from the
  // footage folder.
  ASSERT_TRUE(support::wait_until(
      [&] {
        for (const auto& e : host_->events("footage-progress"))
          if (e["progress"] == progress("listening", 0, 4)) return true;
        return false;
      },
      120s));
  auto stopping = host_->call("footage_stop");
  ASSERT_TRUE(stopping.ok);
  Json last = wait_finished(0);
  EXPECT_EQ(last["stopped"], true);
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["outcome"], nullptr);
  // The final event keeps the last report, so the stage shows where the stop landed.
  EXPECT_EQ(last["progress"]["stage"], "listening");
  EXPECT_FALSE(fs::exists(out + "/Stopped.xml"));
  // No ffmpeg process naming a footage path may remain once the stopped event has arrived.
  EXPECT_EQ(processes_mentioning(footage_->folder), 0);
  // The stopped status stays until cleared; reveal has nothing to show.
  EXPECT_EQ(host_->call("footage_status").value["stopped"], true);
  EXPECT_EQ(host_->call("footage_reveal").error, "There is no finished project to show.");
}
