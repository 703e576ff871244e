// The look commands as the page calls them, through the test command host:
// a job from start to reveal, the refusals of a start, one job at a time
// and a stop, the chooser, the preview and the stills.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/look/fixtures.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each test gets its own temporary folder holding the host's data folder, the destination and an
// identity cube, and starts the host itself through start_host, so each test can pass its own
// dialog answers.
class LookCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created before any host starts, so that the host's temporary look folders land in this
    // private folder and TearDown can count what is left.
    tmp_ = std::make_unique<lookfix::PrivateTmp>(dir / "tmp");  // inherited by the host
    fs::create_directories(dir / "data");
    fs::create_directories(dest);
    support::write_file(cube, support::kIdentityCube);
  }
  void TearDown() override {
    // The host is destroyed first, so the leftover count is taken only once the host is gone.
    host_.reset();
    EXPECT_EQ(tmp_->entries(), 0u) << "a temporary look folder was left behind";
  }
  host::CommandHost& start_host(std::vector<std::string> args = {}) {
    // Replaces any earlier host, and keeps its data and log inside the test's temporary folder.
    host_ = std::make_unique<host::CommandHost>((dir / "data").string(), (dir / "host.log").string(), args);
    return *host_;
  }
  // Builds the args object that both look_start and look_stills take; strength defaults to 100 and
  // the cube is always the fixture's file.
  uc::Json args(const fs::path& folder, const fs::path& destination, int strength = 100) {
    return {{"args",
             {{"folder", folder.string()},
              {"destination", destination.string()},
              {"cube", cube.string()},
              {"strength", strength}}}};
  }
  // Waits for the event that says the job ended and answers it.
  uc::Json wait_end(host::CommandHost& h) {
    uc::Json last;
    bool ended = false;
    // Round n waits for at least n look-progress events and reads the n-th one (index n - 1). The
    // loop stops at the first event with running false, or when a wait gives up after 120 s; in
    // that case the last running event is returned.
    for (size_t n = 1; !ended && h.wait_event("look-progress", 120s, n); ++n) {
      last = h.events("look-progress")[n - 1];
      ended = !last["running"].get<bool>();
    }
    EXPECT_TRUE(ended) << "the job did not end";
    return last;
  }

  support::TempDir dir{"look-cmd-"};
  // The destination's name holds a space and non-ASCII bytes, so that the path must survive
  // unchanged into the outcome and the reveal event.
  fs::path clips = dir / "clips", dest = dir / "graded \xC3\xA9", cube = dir / "look.cube";
  std::unique_ptr<lookfix::PrivateTmp> tmp_;
  std::unique_ptr<host::CommandHost> host_;
};

// The status of a host with no job. Refusals, a fresh host and look_clear are all compared against
// this exact text, so key order matters.
const char* kEmpty = R"({"running":false,"progress":null,"outcome":null,"stopped":false,"error":null})";

TEST_F(LookCommands, AJobFromStartToReveal) {
  lookfix::make_clip(clips / "x.mp4", 1.0, "160x90");
  auto& h = start_host();
  auto status = h.call("look_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(uc::dump_json(status.value), kEmpty);
  auto none = h.call("look_reveal");
  EXPECT_EQ(none.error, "There are no finished copies to show.");

  auto preview = h.call("look_preview", {{"folder", clips.string()}});
  ASSERT_TRUE(preview.ok) << preview.error;
  EXPECT_EQ(preview.value["clips"], 1);
  EXPECT_EQ(preview.value["bytes"], fs::file_size(clips / "x.mp4"));

  auto started = h.call("look_start", args(clips, dest));
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(uc::dump_json(started.value),
            R"({"running":true,"progress":null,"outcome":null,"stopped":false,"error":null})");
  auto end = wait_end(h);
  EXPECT_EQ(end["outcome"]["graded"], 1) << end.dump();
  // Compared with the canonical path, because the outcome names the resolved destination.
  EXPECT_EQ(end["outcome"]["destination"], fs::canonical(dest).string());
  EXPECT_EQ(end["progress"]["name"], "x.mp4");
  EXPECT_TRUE(fs::exists(dest / "x graded.mp4"));
  // Once the job has ended, look_status answers the same object as the final progress event.
  EXPECT_EQ(h.call("look_status").value, end);

  auto reveal = h.call("look_reveal");
  ASSERT_TRUE(reveal.ok) << reveal.error;
  EXPECT_TRUE(reveal.value.is_null());
  // The destination goes to the shell's "show in folder".
  ASSERT_TRUE(h.wait_event("host:reveal", 5s));
  EXPECT_EQ(h.events("host:reveal")[0], fs::canonical(dir.path()).string() + "/graded \xC3\xA9");
  EXPECT_TRUE(h.events("host:open").empty());

  EXPECT_EQ(uc::dump_json(h.call("look_clear").value), kEmpty);
  EXPECT_EQ(h.call("look_reveal").error, "There are no finished copies to show.");
}

TEST_F(LookCommands, StartRefusesInOrderAndRunsOneJobAtATime) {
  lookfix::make_clip(clips / "long.mp4", 20.0, "640x360");
  auto& h = start_host();
  auto refuse = [&](uc::Json a) { return h.call("look_start", std::move(a)).error; };
  // Each call fixes one fault more than the one before, so the order of the checks shows:
  // strength, then the clip folder (still missing here), then the destination, then the cube's
  // contents.
  EXPECT_EQ(refuse(args(dir / "missing", dest, 0)), "Choose a strength between 1 and 100.");
  EXPECT_EQ(refuse(args(dir / "missing", dest)), "Choose the folder of clips.");
  EXPECT_EQ(refuse(args(clips, dir / "missing")), "Choose a folder for the graded copies.");
  support::write_file(cube, "LUT_1D_SIZE 2\n");
  EXPECT_EQ(refuse(args(clips, dest)), "This is a one-dimensional LUT. A look needs a three-dimensional .cube file.");
  support::write_file(cube, support::kIdentityCube);
  // A payload without a destination fails while the arguments are read; only the field name is
  // matched.
  EXPECT_NE(refuse({{"args", {{"folder", "x"}}}}).find("missing field `destination`"), std::string::npos);
  EXPECT_EQ(uc::dump_json(h.call("look_status").value), kEmpty) << "a refusal changed the status";

  ASSERT_TRUE(h.call("look_start", args(clips, dest)).ok);
  EXPECT_EQ(refuse(args(clips, dest)), "A look is already being applied. Stop it first, or wait for it to finish.");
  EXPECT_TRUE(h.call("look_clear").value["running"].get<bool>()) << "a running job cannot be cleared";
  // Stop once ffmpeg is writing.
  bool writing = support::wait_until(
      [&] {
        auto ev = h.events("look-progress");
        return !ev.empty() && ev.back()["progress"].is_object() && ev.back()["progress"]["seconds_total"] > 0;
      },
      60s);
  EXPECT_TRUE(writing);
  ASSERT_TRUE(h.call("look_stop").ok);
  auto end = wait_end(h);
  EXPECT_TRUE(end["stopped"].get<bool>()) << end.dump();
  EXPECT_TRUE(end["outcome"].is_null());
  EXPECT_TRUE(end["error"].is_null());
  // A stopped job leaves no partial output file behind.
  EXPECT_FALSE(fs::exists(dest / "long graded.mp4.tarvix-part"));
  EXPECT_EQ(h.call("look_reveal").error, "There are no finished copies to show.");
}

TEST_F(LookCommands, ChooseThenStills) {
  lookfix::make_clip(clips / "Day 1" / "y.mov", 1.0, "320x180");
  support::write_file(dir / "bad.cube", "LUT_3D_SIZE 3\n0 0 0\n");
  // Each look_choose uses the next --dialog answer: first a cancel, then the bad cube, then the
  // good one.
  auto& h = start_host({"--dialog", "cancel", "--dialog", (dir / "bad.cube").string(), "--dialog", cube.string()});
  auto cancelled = h.call("look_choose");
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());
  // bad.cube declares size 3, so it needs 3 × 3 × 3 = 27 rows but has only 1.
  EXPECT_EQ(h.call("look_choose").error, "This .cube file is incomplete: it has 1 rows and its size needs 27.");
  auto chosen = h.call("look_choose");
  ASSERT_TRUE(chosen.ok) << chosen.error;
  EXPECT_EQ(uc::dump_json(chosen.value), R"({"path":")" + cube.string() + R"(","cube":{"size":2,"title":null}})");
  ASSERT_TRUE(h.wait_event("host:dialog", 5s, 3));
  EXPECT_EQ(h.events("host:dialog")[0]["title"], "Choose the look (.cube LUT)");

  auto stills = h.call("look_stills", args(clips, dest, 40));
  ASSERT_TRUE(stills.ok) << stills.error;
  EXPECT_EQ(stills.value["clip"], "Day 1/y.mov");
  // rfind with position 0 tests for a prefix: each still must be a JPEG data URL.
  EXPECT_EQ(stills.value["plain"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  EXPECT_EQ(stills.value["graded"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0), 0u);
  // 101 is refused just as 0 is for look_start.
  EXPECT_EQ(h.call("look_stills", args(clips, dest, 101)).error, "Choose a strength between 1 and 100.");
}

}  // namespace
