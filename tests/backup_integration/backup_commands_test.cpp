// The card backup commands through the test command host: the status and its
// key order, the refusals of a start, stop and clear, and the throttled
// "backup-progress" events.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "src/commands/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kEmpty = R"({"running":false,"progress":null,"report":null,"stopped":false,"error":null})";
const char* kRunning = R"({"running":true,"progress":null,"report":null,"stopped":false,"error":null})";

// Each test gets a fresh temporary folder holding a card folder as the source and a drive folder
// as the destination, and its own command host whose data folder and log file sit in the same
// temporary folder.
class BackupCommands : public ::testing::Test {
 protected:
  support::TempDir dir{"backup-cmd-"};
  fs::path card = dir / "card";
  fs::path drive = dir / "drive";
  // TearDown resets the host, so it ends before the temporary folder goes; dir is declared first,
  // so it is destroyed last in any case.
  std::unique_ptr<host::CommandHost> host;

  void SetUp() override {
    fs::create_directories(card);
    fs::create_directories(drive);
    host = std::make_unique<host::CommandHost>((dir / "data").string(), (dir / "host.log").string());
  }
  void TearDown() override { host.reset(); }

  // Writes a file at a path relative to the card, making any missing parent folders first.
  void put(const std::string& rel, std::string_view bytes) {
    fs::create_directories((card / rel).parent_path());
    support::write_file(card / rel, bytes);
  }
  // A large card that reads fast (sparse files) and takes a while to copy.
  void sparse_card(int files, off_t size) {
    // ftruncate on an empty file sets its size without writing data. Eight files of 256 MiB make a
    // 2 GiB card from almost no disk writes. A failed ASSERT returns only from this helper, not
    // from the test.
    for (int i = 0; i < files; ++i) {
      int fd = ::open((card / ("CLIP" + std::to_string(i) + ".MP4")).c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, size), 0);
      ::close(fd);
    }
  }
  // Builds the backup_start payload nested under "args", with the card as source. The default name
  // is also the form a tidied name must come out as.
  uc::Json start_args(std::vector<std::string> drives, std::string name = "Wedding Card A") {
    return {{"args", {{"source", card.string()}, {"drives", drives}, {"name", name}}}};
  }
  // The final event: the first "backup-progress" that says not running.
  uc::Json wait_final(size_t after = 0) {
    uc::Json found;
    // The assignment inside the lambda keeps the event and, through the comma operator, returns
    // true. Starting at `after` skips the final events of earlier runs. On a timeout the
    // expectation fails and a default-built Json is returned.
    EXPECT_TRUE(wait_for([&] {
      auto ev = host->events("backup-progress");
      for (size_t i = after; i < ev.size(); ++i)
        if (!ev[i]["running"].get<bool>()) return found = ev[i], true;
      return false;
    })) << "the backup did not end";
    return found;
  }
  template <class F>
  static bool wait_for(F&& f, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return f();
  }
};

TEST_F(BackupCommands, PreviewStartAndReportInKeyOrder) {
  put("DCIM/IMG_0001.JPG", "one");
  put("DCIM/IMG_0002.JPG", "two!");
  put("._IMG_0002.JPG", "x");
  auto preview = host->call("backup_preview", {{"source", card.string()}});
  ASSERT_TRUE(preview.ok) << preview.error;
  // Two files of 3 + 4 = 7 bytes: the one-byte "._IMG_0002.JPG" at the card's top level is not
  // counted.
  EXPECT_EQ(uc::dump_json(preview.value), R"({"files":2,"bytes":7})");
  auto not_folder = host->call("backup_preview", {{"source", (card / "DCIM/IMG_0001.JPG").string()}});
  EXPECT_EQ(not_folder.error, (card / "DCIM/IMG_0001.JPG").string() + " is not a folder that can be read");

  auto status = host->call("backup_status");
  EXPECT_EQ(uc::dump_json(status.value), kEmpty);

  // The blank second drive is dropped, and the name " Wedding:  Card A. " must come out as the
  // folder "Wedding Card A" checked below.
  auto started = host->call("backup_start", start_args({drive.string(), "   "}, " Wedding:  Card A. "));
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(uc::dump_json(started.value), kRunning);
  uc::Json fin = wait_final();
  // The report gives the drive as its canonical path, so the expected path is resolved the same
  // way.
  const std::string dest = fs::canonical(drive).string() + "/Wedding Card A";
  EXPECT_EQ(uc::dump_json(fin),
            R"({"running":false,"progress":{"done_files":2,"total_files":2,"done_bytes":7,"total_bytes":7},)"
            R"("report":{"files":2,"bytes":7,"copies":1,"verified":2,"already_there":0,"failures":[],)"
            R"("destinations":[")" + dest + R"("],"manifest_failures":[]},"stopped":false,"error":null})");
  EXPECT_EQ(support::read_file(dest + "/DCIM/IMG_0002.JPG"), "two!");
  // The report stays until it is cleared; clearing a finished backup empties it.
  EXPECT_EQ(host->call("backup_status").value, fin);
  EXPECT_EQ(uc::dump_json(host->call("backup_clear").value), kEmpty);
  EXPECT_EQ(uc::dump_json(host->call("backup_status").value), kEmpty);
}

TEST_F(BackupCommands, RefusedStartsChangeNothingAndLeaveNoFolder) {
  put("a.jpg", "a");
  struct Case {
    uc::Json args;
    std::string error;
  };
  // Two blank drives count as none and three are too many; a drive on the card and a drive that
  // does not exist are each refused with their own words.
  const Case cases[] = {
      {{{"args", {{"source", card.string()}, {"drives", {"  ", ""}}, {"name", "W"}}}}, "choose one or two places to copy to"},
      {{{"args", {{"source", card.string()}, {"drives", {"/a", "/b", "/c"}}, {"name", "W"}}}},
       "choose one or two places to copy to"},
      {{{"args", {{"source", card.string()}, {"drives", {card.string()}}, {"name", "W"}}}},
       card.string() + "/W is on the card itself; choose another drive"},
      {{{"args", {{"source", card.string()}, {"drives", {(drive / "missing").string()}}, {"name", "W"}}}},
       (drive / "missing").string() + " does not exist: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = host->call("backup_start", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
  // Without the drives field, the error comes from reading the arguments and names both the field
  // and the command.
  auto bad = host->call("backup_start", {{"args", {{"source", card.string()}, {"name", "W"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("missing field `drives`"), std::string::npos) << bad.error;
  EXPECT_NE(bad.error.find("backup_start"), std::string::npos) << bad.error;

  // After every refusal the status is still empty, the drive folder is untouched, the card file is
  // unchanged and no progress event was sent.
  EXPECT_EQ(uc::dump_json(host->call("backup_status").value), kEmpty);
  EXPECT_TRUE(fs::is_empty(drive));
  EXPECT_EQ(support::read_file(card / "a.jpg"), "a");
  EXPECT_TRUE(host->events("backup-progress").empty());
}

// A drive that cannot be written refuses the start, said once in words: no
// backup runs, so no report claims a folder or a checksum list, and the
// other drive is not written to.
TEST_F(BackupCommands, AReadOnlyDriveRefusesTheStartOnce) {
  for (int i = 1; i <= 5; ++i) put("DCIM/IMG_000" + std::to_string(i) + ".JPG", std::string(100 * i, 'x'));
  const fs::path locked = dir / "locked";
  fs::create_directories(dir / "locked-source");
  fs::create_directories(locked);
  // Mounts locked-source read-only over locked. Where that cannot be done (no root), the test is
  // skipped rather than failed.
  support::ReadOnlyBindMount ro(dir / "locked-source", locked);
  if (!ro.ok) GTEST_SKIP() << "cannot mount read-only here (needs root): " << ro.error;
  const std::string refusal = locked.string() + " cannot be written: it is read-only";
  // The read-only drive is tried alone and beside a writable one. Both give the same single
  // refusal, and the writable drive must stay empty.
  for (const auto& drives : {std::vector<std::string>{locked.string()},
                             std::vector<std::string>{drive.string(), locked.string()}}) {
    auto r = host->call("backup_start", start_args(drives));
    // If a start wrongly succeeds, the message shows its answer and waits for the run to end, so
    // no job is left running.
    ASSERT_FALSE(r.ok) << "started: " << uc::dump_json(r.value) << "; it ended as "
                       << uc::dump_json(wait_final());
    EXPECT_EQ(r.error, refusal);
  }
  EXPECT_EQ(uc::dump_json(host->call("backup_status").value), kEmpty);
  EXPECT_TRUE(host->events("backup-progress").empty());
  EXPECT_TRUE(fs::is_empty(drive));
}

TEST_F(BackupCommands, RefusalWhileRunningThenStopAndClear) {
  // 256 << 20 is 268435456 bytes, so the first copy is still running when the next calls arrive.
  sparse_card(8, 256 << 20);
  auto started = host->call("backup_start", start_args({drive.string()}));
  ASSERT_TRUE(started.ok) << started.error;

  auto again = host->call("backup_start", start_args({(dir / "other").string()}));
  EXPECT_EQ(again.error, "A card is already being backed up. Stop it first, or wait for it to finish.");
  // A clear during a run does not empty the status: its answer still says running.
  auto cleared = host->call("backup_clear");
  EXPECT_TRUE(cleared.value["running"].get<bool>());
  auto stopping = host->call("backup_stop");
  ASSERT_TRUE(stopping.ok);

  uc::Json fin = wait_final();
  EXPECT_TRUE(fin["stopped"].get<bool>());
  EXPECT_TRUE(fin["report"].is_null());
  EXPECT_TRUE(fin["error"].is_null());
  EXPECT_FALSE(fin["progress"].is_null());
  // The stop came before all 8 files were copied, and the progress so far stays in the final
  // status.
  EXPECT_LT(fin["progress"]["done_files"].get<uint64_t>(), 8u);
  // No part file stays behind.
  for (auto& e : fs::recursive_directory_iterator(drive))
    EXPECT_EQ(e.path().string().find(".tarvix-part"), std::string::npos) << e.path();

  // A stopped run's status stays until it is cleared, like a finished one.
  EXPECT_EQ(host->call("backup_status").value, fin);
  EXPECT_EQ(uc::dump_json(host->call("backup_clear").value), kEmpty);

  // A stop while nothing runs changes nothing; the next start clears the flag.
  EXPECT_EQ(uc::dump_json(host->call("backup_stop").value), kEmpty);
  // The card is replaced by one small file, so the next backup ends quickly.
  fs::remove_all(card);
  put("b.jpg", "b");
  // Counting the events first lets wait_final skip the stopped run's final event.
  const size_t seen = host->events("backup-progress").size();
  ASSERT_TRUE(host->call("backup_start", start_args({drive.string()})).ok);
  uc::Json next = wait_final(seen);
  EXPECT_FALSE(next["stopped"].get<bool>());
  // A full run after the stop: the stopped flag is not carried over, and the one file is verified.
  EXPECT_EQ(next["report"]["verified"], 1);
}

TEST_F(BackupCommands, AJobFailureStaysInTheStatus) {
  auto started = host->call("backup_start", start_args({drive.string()}));
  ASSERT_TRUE(started.ok) << started.error;
  uc::Json fin = wait_final();
  // An empty card is accepted at start; the job itself then fails. Its text sits in the final
  // status, with no report and no progress.
  EXPECT_EQ(fin["error"], "there are no files on " + card.string());
  EXPECT_TRUE(fin["report"].is_null());
  EXPECT_FALSE(fin["stopped"].get<bool>());
  EXPECT_TRUE(fin["progress"].is_null());
}

TEST_F(BackupCommands, ProgressEventsAreThrottledButTheLastFileAndTheEndAlwaysGoOut) {
  // 300 files of 20000 bytes each, 6000000 bytes in all, enough to give many progress steps.
  for (int i = 0; i < 300; ++i) put("DCIM/IMG_" + std::to_string(1000 + i) + ".JPG", std::string(20000, char('a' + i % 26)));
  // t0 is taken before the start, so elapsed covers the whole run that the throttle saw.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(host->call("backup_start", start_args({drive.string()})).ok);
  uc::Json fin = wait_final();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_FALSE(fin["report"].is_null());
  auto ev = host->events("backup-progress");
  ASSERT_GE(ev.size(), 2u);
  // The last two: the last file's report, then the final status.
  const uc::Json& last_file = ev[ev.size() - 2];
  EXPECT_TRUE(last_file["running"].get<bool>());
  EXPECT_EQ(last_file["progress"]["done_files"], 300);
  EXPECT_FALSE(ev.back()["running"].get<bool>());
  // Everything before them was sent at most every 200 ms from the start.
  const size_t throttled = ev.size() - 2;
  // For example, a 1000 ms run may send at most 1000 / 200 = 5 throttled events before the last
  // two.
  EXPECT_LE(throttled, size_t(elapsed.count() / 200)) << ev.size() << " events in " << elapsed.count() << " ms";
  // done_bytes never goes down from one event to the next.
  for (size_t i = 1; i < ev.size(); ++i)
    EXPECT_GE(ev[i]["progress"]["done_bytes"].get<uint64_t>(), ev[i - 1]["progress"]["done_bytes"].get<uint64_t>());
}

// The throttle's rule on a clock of its own.
TEST(BackupEventThrottle, AtMostOneEvery200MsBesidesTheLastFile) {
  using Clock = std::chrono::steady_clock;
  // A default time_point serves as the start of the throttle's own clock, so no real time passes.
  const Clock::time_point t0{};
  app::BackupEventThrottle th(t0);
  // Progress with done and total files only; the byte counts are zero.
  auto p = [](uint64_t done, uint64_t total) { return uc::backup::BackupProgress{done, total, 0, 0}; };
  EXPECT_FALSE(th.should_send(p(0, 5), t0));              // the first only after 200 ms
  EXPECT_FALSE(th.should_send(p(1, 5), t0 + 199ms));
  EXPECT_TRUE(th.should_send(p(1, 5), t0 + 200ms));
  // 399 ms is only 199 ms after the event sent at 200 ms.
  EXPECT_FALSE(th.should_send(p(2, 5), t0 + 399ms));
  EXPECT_FALSE(th.should_send(p(2, 5), t0 + 399ms + 999us));  // whole milliseconds
  EXPECT_TRUE(th.should_send(p(5, 5), t0 + 401ms - 200us));   // the last file always
  EXPECT_FALSE(th.should_send(p(4, 5), t0 + 500ms));          // counted from the last event sent
  // The last event went out at 400.8 ms. 500 ms is 99.2 ms after it; 601 ms is 200.2 ms after it,
  // a whole 200 ms.
  EXPECT_TRUE(th.should_send(p(4, 5), t0 + 601ms));
}

}  // namespace
