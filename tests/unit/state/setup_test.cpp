// The setup step on temporary data folders: folder, settings, queue repair
// and the move of the former default API origin.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "src/upload/session_snapshot.hpp"
#include "src/state/app_state.hpp"
#include "src/app/setup.hpp"
#include "src/commands/table.hpp"
#include "src/jobs/backup_state.hpp"
#include "src/jobs/footage_state.hpp"
#include "src/jobs/look_state.hpp"
#include "tests/support/files.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using app::Settings;

namespace {

// Each test gets its own XDG_DATA_HOME. The application handles are never
// freed: the tickers that setup starts run until the process ends.
class SetupTest : public testing::Test {
 protected:
  // Creates a fresh temporary folder, points XDG_DATA_HOME at it so setup derives data_ beneath
  // it, and sets logging to the info level. Tests that need a clean slate partway through call
  // TearDown then SetUp, which swaps the folder and the environment together.
  void SetUp() override {
    tmp_.emplace("state-test-");
    xdg_ = tmp_->path();
    setenv("XDG_DATA_HOME", xdg_.c_str(), 1);
    data_ = xdg_ + "/" + app::kAppIdentifier;
    uc::log::init("info", false);
  }
  // Resetting the optional ends the TempDir, but XDG_DATA_HOME keeps naming its path until SetUp
  // runs again.
  void TearDown() override { tmp_.reset(); }

  // The shell is static because each App is heap-allocated and never freed, so whatever an App
  // keeps of the shell stays valid for the whole process.
  app::App& new_app() {
    static support::QuietShell shell;
    return *new app::App(shell);
  }

  // Runs setup and returns its outcome and what it logged.
  std::pair<uc::Status, std::string> run_setup(app::App& a) {
    // Capture must begin before setup runs so its log lines on stderr land in the returned string;
    // an empty string means setup logged nothing.
    testing::internal::CaptureStderr();
    uc::Status st = app::setup(a);
    return {st, testing::internal::GetCapturedStderr()};
  }

  void write_settings(const std::string& text) {
    // The folder is created here because setup has not run yet. Binary mode writes the text byte
    // for byte, so a later check can compare the file verbatim.
    fs::create_directories(data_);
    std::ofstream(data_ + "/settings.json", std::ios::binary) << text;
  }

  // A queue file holding one row per given status.
  void seed_queue(const std::vector<std::string>& statuses) {
    // Opening the queue here creates the database before setup opens it. enqueue inserts one row
    // per status, and each row is then forced to its given status with direct SQL.
    auto q = uc::open_queue(data_ + "/queue.sqlite");
    ASSERT_TRUE(q.ok()) << q.error().text();
    std::vector<uc::ScannedFile> files;
    for (size_t i = 0; i < statuses.size(); ++i)
      files.push_back({"/photos/" + std::to_string(i) + ".jpg", 10 + i, 1700000000});
    ASSERT_TRUE((*q)->enqueue(files, "f1", "w1").ok());
    for (size_t i = 0; i < statuses.size(); ++i) {
      (*q)->with_db([&](uc::sql::Db& db) {
        // Besides the status, each row gets a photo id, key and upload URL and is marked as having
        // finished its PUT, so the repair test can check those fields are cleared when a row is
        // queued again.
        auto st = uc::sql::Stmt::prepare(
            db, "UPDATE files SET status=?1, photo_id='p', key='k', upload_url='u', put_completed=1 WHERE path=?2");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, std::string_view(statuses[i])).ok());
        std::string path = files[i].path;
        ASSERT_TRUE(st->bind(2, std::string_view(path)).ok());
        ASSERT_TRUE(st->run().ok());
      });
    }
  }

  std::optional<support::TempDir> tmp_;
  std::string xdg_, data_;
};

// Keeps the permission bits plus setuid, setgid and sticky. It returns 0 when stat fails, so a
// missing path fails a mode comparison instead of raising an error.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST_F(SetupTest, FirstStartCreatesFolderAndQueueAndWritesNoSettings) {
  app::App& a = new_app();
  auto [st, log] = run_setup(a);
  ASSERT_TRUE(st.ok()) << st.error().text();
  // A first start has nothing to repair or move, so setup logs nothing.
  EXPECT_EQ(log, "");
  // 0700 lets only the owner read, write or enter the data folder.
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_TRUE(fs::exists(data_ + "/queue.sqlite"));
  // Default settings live only in memory after setup; the file appears at the first save, as the
  // block at the end of this test shows.
  EXPECT_FALSE(fs::exists(data_ + "/settings.json"));
  ASSERT_TRUE(a.state);
  EXPECT_EQ(app::settings_snapshot(*a.state), Settings());
  // The dispatcher is handed the joined table of the command files.
  EXPECT_EQ(a.commands.data(), app::command_table().data());
  EXPECT_EQ(a.commands.size(), app::command_table().size());
  // The three jobs are registered, each with its empty status.
  auto footage = a.managed.find<app::FootageState>();
  auto backup = a.managed.find<app::BackupState>();
  auto look = a.managed.find<app::LookState>();
  ASSERT_TRUE(footage && backup && look);
  EXPECT_EQ(uc::dump_json(footage->to_json(footage->snapshot())),
            R"({"running":false,"progress":null,"outcome":null,"stopped":false,"error":null,"undated":[],)"
            R"("same_day_without_times":[]})");
  EXPECT_EQ(uc::dump_json(backup->to_json(backup->snapshot())),
            R"({"running":false,"progress":null,"report":null,"stopped":false,"error":null})");
  EXPECT_EQ(uc::dump_json(look->to_json(look->snapshot())),
            R"({"running":false,"progress":null,"outcome":null,"stopped":false,"error":null})");

  // With defaults, the snapshot reports the default origin and no session: not signed in, no
  // pending rows, no engine and no camera.
  auto snap = app::session_snapshot_json(*a.state);
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(uc::dump_json(*snap),
            R"({"api_base":"https://api.tarvix.app","logged_in":false,"user_name":null,"company_name":null,)"
            R"("role":null,"job":null,"pending":0,"engine_running":false,"camera":null,"camera_error":null})");
  auto client = app::signed_in_client(*a.state);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text(), "not signed in");

  // The state saves to the data folder's settings file.
  {
    // A settings change takes a JobChangeLock and a JobChange tagged with its event, and the same
    // change value is passed to both the setter and save.
    app::JobChangeLock held(*a.state);
    const app::JobChange change(held, app::JobEvent::ApiBaseChanged);
    app::Guard settings(a.state->settings);
    settings->set_api_base(change, "https://api.example.com");
    ASSERT_TRUE(settings->save(change).ok());
  }
  // Loading straight from data_'s path proves the state was built on that settings file and not on
  // another location.
  EXPECT_EQ(Settings::load(data_ + "/settings.json").api_base, "https://api.example.com");
}

TEST_F(SetupTest, FormerDefaultOriginMovesForwardOnlyWhenNothingDependsOnIt) {
  const std::string former = app::kFormerDefaultApiBase;
  const std::string upper = "https://API.tarvixstudio.io";
  const std::string job =
      R"(,"job":{"folder":"/p","wedding_id":"w","wedding_title":"W","function_id":"f","function_name":"F"})";
  struct Case {
    const char* name;
    std::string settings;
    std::vector<std::string> rows;
    bool moves;
  };
  // The origin moves only when it equals kFormerDefaultApiBase apart from trailing slashes, the
  // token is absent or empty, and no job is saved. Letter case counts, so the upper-case host
  // stays. A single completed queue row is also enough to keep the old origin.
  const Case cases[] = {
      {"trailing slashes, nothing else", R"({"api_base":")" + former + R"(//"})", {}, true},
      {"empty token", R"({"api_base":")" + former + R"(","token":""})", {}, true},
      {"one completed row", R"({"api_base":")" + former + R"("})", {"completed"}, false},
      {"other letter case", R"({"api_base":")" + upper + R"("})", {}, false},
      {"signed in", R"({"api_base":")" + former + R"(","token":"t"})", {}, false},
      {"a job", R"({"api_base":")" + former + R"(")" + job + "}", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives each case a new folder and XDG_DATA_HOME, so no settings file or
    // queue carries over from the previous case.
    TearDown();
    SetUp();
    write_settings(c.settings);
    if (!c.rows.empty()) seed_queue(c.rows);
    app::App& a = new_app();
    auto [st, log] = run_setup(a);
    ASSERT_TRUE(st.ok()) << st.error().text();
    const std::string base = app::settings_snapshot(*a.state).api_base;
    const std::string file = support::read_file(data_ + "/settings.json");
    if (c.moves) {
      EXPECT_EQ(base, app::kDefaultApiBase);
      // The rewritten file is pretty-printed with a space after the colon and is given mode 0600,
      // which is owner read and write only.
      EXPECT_NE(file.find(R"("api_base": "https://api.tarvix.app")"), std::string::npos) << file;
      EXPECT_EQ(mode_of(data_ + "/settings.json"), 0600u);
    } else {
      EXPECT_NE(base, app::kDefaultApiBase);
      // When nothing moves, the file matches the written text byte for byte, which shows setup did
      // not rewrite it.
      EXPECT_EQ(file, c.settings);  // not rewritten
    }
  }
}

TEST_F(SetupTest, RowsLeftMidFlightAreQueuedAgain) {
  // Two uploading rows and one reserved row count as mid-flight; the completed and failed rows are
  // left as they are. That gives the logged 3 and the final counts of 3 queued, 1 completed and 1
  // failed.
  seed_queue({"uploading", "reserved", "uploading", "completed", "failed"});
  app::App& a = new_app();
  auto [st, log] = run_setup(a);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_NE(log.find("INFO  lumbra_uploader_lib::state] re-queued 3 file(s) left mid-flight by the previous run\n"),
            std::string::npos)
      << log;

  auto counts = uc::queue_counts(*a.state->queue);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->queued, 3u);
  EXPECT_EQ(counts->completed, 1u);
  EXPECT_EQ(counts->failed, 1u);
  auto queued = a.state->queue->list_by_status(uc::UploadStatus::Queued, 10);
  ASSERT_TRUE(queued.ok());
  for (const auto& row : *queued) {
    // Re-queued rows lose the photo id, key and upload URL that seed_queue gave them.
    EXPECT_FALSE(row.photo_id || row.key || row.upload_url) << row.path;
  }
  auto snap = app::session_snapshot(*a.state);
  ASSERT_TRUE(snap.ok());
  // Pending takes the 3 queued rows plus the failed one: 4 of the 5 rows.
  EXPECT_EQ(snap->pending, 4u);  // completed rows are not pending
}

TEST_F(SetupTest, FatalFailures) {
  {
    SCOPED_TRACE("queue.sqlite is a text file");
    fs::create_directories(data_);
    // A text file at the queue path makes opening the queue fail, and setup returns that failure
    // with the message "open queue".
    std::ofstream(data_ + "/queue.sqlite") << "this is not a database, just a text file of some length\n";
    auto [st, log] = run_setup(new_app());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "open queue");
  }
  {
    SCOPED_TRACE("data folder cannot be created");
    TearDown();
    SetUp();
    // A regular file at the data folder's path blocks creating the folder, and the error text
    // carries the operating system's message.
    std::ofstream(xdg_ + "/" + app::kAppIdentifier) << "a file in the way";
    auto [st, log] = run_setup(new_app());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "create private app data directory: File exists (os error 17)");
  }
  {
    SCOPED_TRACE("moved origin cannot be saved");
    TearDown();
    SetUp();
    write_settings(R"({"api_base":")" + std::string(app::kFormerDefaultApiBase) + R"("})");
    // A directory at settings.json.tmp, kept non-empty by a child, makes the save fail while
    // opening the temporary file. This shows the moved origin is written to that file first.
    fs::create_directories(data_ + "/settings.json.tmp/blocker");
    auto [st, log] = run_setup(new_app());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "open private settings: Is a directory (os error 21)");
  }
}

TEST_F(SetupTest, DataFolderFollowsXdgDataHome) {
  auto dir = app::private_data_folder();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, data_);
  // A relative XDG_DATA_HOME is ignored, so the folder falls back to HOME/.local/share.
  setenv("XDG_DATA_HOME", "relative/path", 1);  // ignored, as the XDG rules say
  setenv("HOME", xdg_.c_str(), 1);
  dir = app::private_data_folder();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, xdg_ + "/.local/share/" + app::kAppIdentifier);
}
