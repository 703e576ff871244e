// Every writer of the settings on a full data folder, through the test
// command host against the fake studio service: the save fails, and what
// `session` shows of the settings is what the settings file holds, as the
// next start shows it, not a value that lives in memory only until then.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/state/settings.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kNoSpace = "No space left on device";
constexpr const char* kPairingCode = "PAIR-1234";  // the fake's code for function f1 of wedding w1
// The heartbeat stays out of the way but where a case asks for it.
const std::vector<std::string> kQuiet = {"--heartbeat-period-ms", "600000"};
const std::vector<std::string> kBeating = {"--heartbeat-period-ms", "100"};

// What `session` shows of the settings (not of the queue, the workers or
// the camera's last problem).
uc::Json shown_settings(const uc::Json& session) {
  uc::Json out = uc::Json::object();
  for (const char* key : {"api_base", "logged_in", "user_name", "company_name", "role", "job", "camera"})
    out[key] = session.at(key);
  return out;
}

class FailedSave : public ::testing::Test {
 protected:
  void TearDown() override {
    host.reset();
    full.reset();
    fake.reset();
    disk.reset();
  }

  // A new service, and a new data folder on a small file system of its own
  // holding `settings`. False, with the reason, when mounting is refused.
  std::string next_case(app::Settings settings) {
    host.reset();
    full.reset();
    disk.reset();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string at = root + "/disk" + std::to_string(++cases);
    fs::create_directories(at);
    disk = std::make_unique<support::TmpfsMount>(at, "8m");
    if (!disk->ok) return "cannot mount a file system here: " + disk->error;
    data = std::make_unique<support::DataHome>(at);
    settings.api_base = fake->http_base();
    data->save(settings);
    return "";
  }
  host::CommandHost& start_host(const std::vector<std::string>& args) {
    host.reset();
    host = std::make_unique<host::CommandHost>(data->home, root + "/host.log", args);
    return *host;
  }
  uc::Json session() {
    auto r = host->call("session");
    EXPECT_TRUE(r.ok) << r.error;
    return shown_settings(r.value);
  }
  size_t log_count(const std::string& text) {
    const std::string log = support::read_file(root + "/host.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void pair() {
    auto r = host->call("camera_pair", {{"code", kPairingCode}, {"deviceName", "Studio Mac"}});
    ASSERT_TRUE(r.ok) << r.error;
  }

  support::TempDir tmp{"tarvix-failed-save-"};
  const std::string root = tmp.path();
  int cases = 0;
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<support::TmpfsMount> disk;
  std::unique_ptr<support::DataHome> data;
  std::unique_ptr<host::CommandHost> host;
  std::unique_ptr<support::Filler> full;
};

// Each writer saves on a full data folder and answers the save's error (the
// heartbeat logs it). Memory goes back with the file: `session` shows what
// it showed before, and the next start, from the file, shows the same.
TEST_F(FailedSave, MemoryAndFileAgree) {
  const std::string photos = root + "/photos";
  fs::create_directories(photos);
  for (const char* name : {"a.jpg", "b.jpg"}) support::write_file(photos + "/" + name, std::string(2000, 'p') + name);
  app::Settings signed_in = support::signed_in("");
  signed_in.user_name = "Asha Rao";
  app::Settings with_job = signed_in;
  with_job.job = support::wedding_job(photos);
  app::Settings paired = signed_in;
  paired.camera = support::paired_camera();
  paired.job = support::wedding_job(photos);

  struct Case {
    std::string name;
    app::Settings before;
    std::vector<std::string> host_args;
    bool pair_first;                         // a camera paired with room on the disk
    std::string command;                     // run on the full disk; empty: the heartbeat's store
    uc::Json args;
  };
  const std::vector<Case> cases = {
      {"set_api_base", support::signed_out(""), kQuiet, false, "set_api_base", {{"url", "https://api.example.com"}}},
      {"login_verify (the sign-in's store)", support::signed_out(""), kQuiet, false, "login_verify",
       {{"phone", "+911234567890"}, {"code", "123456"}}},
      {"cancel_job", with_job, kQuiet, false, "cancel_job", uc::Json::object()},
      {"sign_out", with_job, kQuiet, false, "sign_out", uc::Json::object()},
      {"camera_disconnect", paired, kQuiet, false, "camera_disconnect", uc::Json::object()},
      {"camera_pair (the credential's store)", signed_in, kQuiet, false, "camera_pair",
       {{"code", kPairingCode}, {"deviceName", "Studio Mac"}}},
      {"the heartbeat's store of its session", signed_in, kBeating, true, "",
       uc::Json::object()},
      // These two put the job from before back already.
      {"start", signed_in, kQuiet, false, "start", support::start_args(photos)},
      {"camera_start", signed_in, kQuiet, true, "camera_start",
       {{"folder", photos}}},
  };
  const std::string heartbeat_failed = std::string("camera heartbeat unavailable: write private settings: ") + kNoSpace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = next_case(c.before); !why.empty()) GTEST_SKIP() << why;
    start_host(c.host_args);
    if (c.pair_first) {
      ASSERT_NO_FATAL_FAILURE(pair());
    }

    if (!c.command.empty()) {
      const uc::Json before = session();
      full = std::make_unique<support::Filler>(data->dir, 0);
      auto r = host->call(c.command, c.args);
      ASSERT_FALSE(r.ok) << "saved on a full disk: " << r.value.dump();
      EXPECT_NE(r.error.find(kNoSpace), std::string::npos) << r.error;
      EXPECT_EQ(session(), before) << "a failed save changed what the session shows";
    } else {
      // The heartbeats store every answer: once two stores have failed on
      // the full disk, the file holds what it will hold.
      size_t failures = log_count(heartbeat_failed);
      full = std::make_unique<support::Filler>(data->dir, 0);
      ASSERT_TRUE(support::wait_until([&] { return log_count(heartbeat_failed) >= failures + 2; }, 30s))
          << "no heartbeat's store failed";
      const uc::Json before = session();
      // The service's record of the pairing changes; each heartbeat's answer
      // then carries it, and its store fails. The second failure after the
      // change is a heartbeat sent after it.
      failures = log_count(heartbeat_failed);
      uc::Json sessions = fake->control("GET", "/__control/state")["camera_sessions"];
      ASSERT_EQ(sessions.size(), 1u);
      for (auto& [id, s] : sessions.items()) s["label"] = "Second body";
      fake->set_state({{"camera_sessions", sessions}});
      ASSERT_TRUE(support::wait_until([&] { return log_count(heartbeat_failed) >= failures + 2; }, 30s))
          << "no heartbeat's store failed";
      EXPECT_EQ(session(), before) << "a failed store changed what the session shows";
    }
    const uc::Json shown = session();

    // The next start reads the file.
    host.reset();
    full.reset();
    start_host(kQuiet);
    EXPECT_EQ(session(), shown) << "memory and file were apart";
  }
}

}  // namespace
