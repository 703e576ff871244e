// `session` and `me` through the real dispatcher in the test command host,
// against the fake studio service over loopback HTTP.
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary root; the data folder is created under the xdg folder handed to
// the host, so every file the host reads or writes there is the test's own.
class SessionTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = root_ + "/xdg/com.tarvix.uploader";
    fs::create_directories(data_);
  }

  // Replaces the whole settings file, so each loop case in WithoutAUsableToken starts from only
  // the keys it writes.
  void write_settings(const uc::Json& j) { std::ofstream(data_ + "/settings.json") << uc::dump_json(j); }
  std::string read_settings() { return support::read_file(data_ + "/settings.json"); }
  std::unique_ptr<host::CommandHost> start_host() {
    return std::make_unique<host::CommandHost>(root_ + "/xdg", root_ + "/host.log");
  }
  std::string host_log() { return support::read_file(root_ + "/host.log"); }

  // One row in each of the given statuses.
  void seed_queue(const std::vector<std::string>& statuses) {
    // Each file is enqueued and then its status overwritten in SQL, matched by path; the paths
    // /photos/0.jpg, /photos/1.jpg, … differ, so each update touches one row.
    auto q = uc::open_queue(data_ + "/queue.sqlite");
    ASSERT_TRUE(q.ok());
    for (size_t i = 0; i < statuses.size(); ++i) {
      // Size and modification time are fixed; only the path varies between rows.
      std::vector<uc::ScannedFile> f = {{"/photos/" + std::to_string(i) + ".jpg", 100, 1700000000}};
      ASSERT_TRUE((*q)->enqueue(f, "f1", "w1").ok());
      (*q)->with_db([&](uc::sql::Db& db) {
        auto st = uc::sql::Stmt::prepare(db, "UPDATE files SET status=?1 WHERE path=?2");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, std::string_view(statuses[i])).ok());
        ASSERT_TRUE(st->bind(2, std::string_view(f[0].path)).ok());
        ASSERT_TRUE(st->run().ok());
      });
    }
  }

  support::TempDir tmp_{"state-int-"};
  const std::string root_ = tmp_.path();
  std::string data_;
};

// The camera session stored in settings; the session command must hand it back unchanged under
// "camera".
const uc::Json kSession = {
    {"id", "cs1"},          {"function_id", "f1"},         {"wedding_id", "w1"},
    {"function_name", "Haldi"}, {"wedding_title", "Asha & Vikram"}, {"label", "Cam A"},
    {"status", "active"},   {"expires_at", "2030-01-01T00:00:00Z"}, {"pairing_expires_at", "2030-01-01T00:00:00Z"},
    {"device_name", nullptr}, {"last_seen_at", nullptr},   {"folder_ready", true},
    {"queued", 2},          {"ready", 0},                  {"processing", 0},
    {"failed", 1},          {"last_error", nullptr}};

}  // namespace

TEST_F(SessionTest, SnapshotAndProfileOfASignedInUser) {
  fake::FakeStudio studio({"--no-tls"});
  const uc::Json job = {{"folder", "/photos"},        {"wedding_id", "w1"},     {"wedding_title", "Asha & Vikram"},
                        {"function_id", "f1"},        {"function_name", "Haldi"}, {"include_raw", false},
                        {"watch_exports", true}};
  write_settings({{"api_base", studio.http_base()},
                  {"token", "test-token"},
                  {"user_name", "Stored Name"},
                  {"company_name", "Stored Co"},
                  {"role", "crew"},
                  {"job", job},
                  {"camera", {{"upload_token", "camera-upload-secret"}, {"session", kSession}}}});
  const std::string settings_before = read_settings();
  // Five rows, of which "pending" counts three: queued, uploading and failed; the two completed
  // rows are left out.
  seed_queue({"queued", "uploading", "completed", "completed", "failed"});

  auto h = start_host();
  auto session = h->call("session");
  ASSERT_TRUE(session.ok) << session.error;
  const uc::Json expected = {{"api_base", studio.http_base()},
                             {"logged_in", true},
                             {"user_name", "Stored Name"},
                             {"company_name", "Stored Co"},
                             {"role", "crew"},
                             {"job", job},
                             {"pending", 3},
                             {"engine_running", false},
                             {"camera", kSession},
                             {"camera_error", nullptr}};
  EXPECT_EQ(uc::dump_json(session.value), uc::dump_json(expected));
  // Neither the camera's upload token nor the user's token may appear anywhere in the reply.
  EXPECT_EQ(uc::dump_json(session.value).find("secret"), std::string::npos);
  EXPECT_EQ(uc::dump_json(session.value).find("test-token"), std::string::npos);

  // The profile comes from the fake service, so its name and role differ from the stored ones that
  // `session` reports.
  auto me = h->call("me");
  ASSERT_TRUE(me.ok) << me.error;
  EXPECT_EQ(uc::dump_json(me.value),
            R"({"user":{"id":"u1","company_id":"c1","name":"Asha Rao","phone":"+911234567890","role":"owner"},)"
            R"("company":{"id":"c1","name":"Lumbra Weddings"}})");

  // The profile changes nothing that is stored.
  auto again = h->call("session");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value["user_name"], "Stored Name");
  EXPECT_EQ(again.value["role"], "crew");
  // The host is stopped before the settings are read again, so anything written while stopping is
  // included in the comparison.
  h.reset();
  EXPECT_EQ(read_settings(), settings_before);
  EXPECT_EQ(host_log().find("test-token"), std::string::npos);
}

// A null and an empty token both count as signed out and `me` is refused with "not signed in"; a
// token the service refuses still reads as signed in, and `me` then fails with the service's 401.
TEST_F(SessionTest, WithoutAUsableToken) {
  fake::FakeStudio studio({"--no-tls"});
  struct Case {
    const char* name;
    uc::Json token;
    bool logged_in;
    std::string me_error_prefix;
  };
  const Case cases[] = {
      {"no token", nullptr, false, "not signed in"},
      {"empty token", "", false, "not signed in"},
      {"token the service refuses", "expired-token", true, "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_settings({{"api_base", studio.http_base()}, {"token", c.token}});
    auto h = start_host();
    auto session = h->call("session");
    ASSERT_TRUE(session.ok) << session.error;
    EXPECT_EQ(session.value["logged_in"], c.logged_in);
    EXPECT_EQ(session.value["pending"], 0);
    auto me = h->call("me");
    ASSERT_FALSE(me.ok);
    // `rfind(prefix, 0) == 0` is a starts-with test.
    EXPECT_EQ(me.error.rfind(c.me_error_prefix, 0), 0u) << me.error;
  }
}

TEST_F(SessionTest, BrokenQueueEndsStartUp) {
  std::ofstream(data_ + "/queue.sqlite") << "plain text, not a database\n";
  // The host's own process: it must end during start-up with status 1.
  std::vector<std::string> env_store;
  // The environment is copied with XDG_DATA_HOME replaced, so the spawned host finds the broken
  // queue file under the test root.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_DATA_HOME=", 0) != 0) env_store.push_back(*e);
  env_store.push_back("XDG_DATA_HOME=" + root_ + "/xdg");
  std::vector<char*> envp;
  for (auto& v : env_store) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input and output go to /dev/null; stderr goes to host.log so the start-up message can
  // be searched afterwards.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = root_ + "/host.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string bin = COMMAND_HOST;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  int status = 0;
  // Polls without blocking every 20 ms for up to 30 s; a host still running then is killed and
  // reaped before the test fails, so no process is left behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the host kept running with a broken queue";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(host_log().find("setup failed: open queue: "), std::string::npos) << host_log();
}

// Lines the page could never send: the host answers each and keeps serving.
TEST_F(SessionTest, OddCallEnvelopesAreAnsweredNotFatal) {
  // Writing to a host that has died raises SIGPIPE, which would otherwise end the test program.
  std::signal(SIGPIPE, SIG_IGN);  // a host that died fails the test instead of ending it
  auto h = start_host();
  // 100000 levels of nesting; the two lines that carry it are expected to get no reply with an id.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  h->send_line(R"({"id":1,"cmd":5,"args":{}})");
  h->send_line(R"({"id":2,"cmd":["session"]})");
  h->send_line(R"({"id":3,"cmd":"session","args":{"k":)" + deep + "}}");
  h->send_line(R"({"id":4,"cmd":"session","args":)" + deep + "}");
  // A duplicate `cmd` is refused at the envelope; duplicates in an unknown top-level field (id 6)
  // or inside args (id 8) are answered normally, but a duplicate of `folder`, an argument
  // preview_folder reads, is refused with the field named (id 7).
  h->send_line(R"({"id":5,"cmd":"session","cmd":"me"})");
  h->send_line(R"({"id":6,"cmd":"session","x":1,"x":{"y":1,"y":2}})");
  h->send_line(R"({"id":7,"cmd":"preview_folder","args":{"folder":"/a","folder":"/b"}})");
  h->send_line(R"({"id":8,"cmd":"session","args":{"z":1,"z":2}})");
  struct Expect {
    int id;
    const char* error;  // nullptr: answered with a value
  } expected[] = {
      {1, "invalid IPC message: not a command call"},
      {2, "invalid IPC message: not a command call"},
      {5, "invalid IPC message: duplicate field `cmd`"},
      {6, nullptr},
      {7, "invalid args `folder` for command `preview_folder`: duplicate field `folder`"},
      {8, nullptr},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    auto r = h->wait_reply(e.id, std::chrono::seconds(30));
    if (e.error) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, e.error);
    } else {
      EXPECT_TRUE(r.ok) << r.error;
    }
  }
  // The two nested lines cannot be read at all, their ids included.
  auto unread = h->wait_errors_without_id(2, std::chrono::seconds(30));
  EXPECT_EQ(unread, (std::vector<std::string>{"host: bad request line", "host: bad request line"}));
  // After all the odd lines the host still serves a normal call.
  auto after = h->call("session");
  EXPECT_TRUE(after.ok) << after.error;
}

// The data folder holds the token and every path queued: nobody else reads it.
TEST_F(SessionTest, EveryFileInTheDataFolderIsPrivate) {
  ::umask(022);
  auto h = start_host();
  ASSERT_TRUE(h->call("session").ok);
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(data_)) {
    if (!entry.is_regular_file()) continue;
    ++seen;
    auto perms = entry.status().permissions();
    EXPECT_EQ(static_cast<unsigned>(perms & (fs::perms::group_all | fs::perms::others_all)), 0u)
        << entry.path() << " " << std::oct << static_cast<unsigned>(perms);
  }
  // At least three regular files: queue.sqlite with its -wal and -shm files.
  EXPECT_GE(seen, 3u);  // queue.sqlite and its -wal and -shm files at least
}
