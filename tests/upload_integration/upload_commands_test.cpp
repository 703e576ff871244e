// The upload job commands through the real dispatcher in the test command
// host, against the fake studio service on loopback: start, preview_folder,
// resume_pending, cancel_job, sign_out and set_api_base.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"
#include "core/engine/queue.hpp"
#include "src/commands/api_base.hpp"
#include "src/commands/upload.hpp"
#include "src/state/settings.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/read_gate.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

using support::read_file;
using support::write_file;

// Each look reads the host's queue file or asks the fake: 20 a second will do.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return support::wait_until(pred, limit, 50ms);
}

class UploadCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_data_home();
    photos = root + "/photos";
    fs::create_directories(photos);
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
  }
  void TearDown() override {
    host.reset();
    fake.reset();
    data_disk.reset();
    data_drive.reset();
  }

  // A new, empty data folder (each case of a table gets one).
  void fresh_data_home() {
    host.reset();
    data = std::make_unique<support::DataHome>(root + "/data" + std::to_string(++homes));
    data_home = data->home;
    data_dir = data->dir;
  }

  app::Settings signed_out() { return support::signed_out(fake->http_base()); }

  // A new data folder on a file system of its own of `size` (as mount
  // takes it: "32m"), unmounted with the fixture. Mounting needs root:
  // false, with the reason in `data_disk->error`, when it is refused.
  bool data_on_own_disk(const std::string& size) {
    host.reset();
    const std::string at = root + "/data-disk";
    fs::create_directories(at);
    data_disk = std::make_unique<support::TmpfsMount>(at, size);
    if (!data_disk->ok) return false;
    data = std::make_unique<support::DataHome>(at);
    data_home = data->home;
    data_dir = data->dir;
    return true;
  }
  // The same on an exFAT drive through FUSE of `size` (as truncate takes
  // it: "12M"), which cannot swap two names; it needs root, loop devices
  // and /dev/fuse: false, with the reason in `data_drive->error`, when any
  // is refused.
  bool data_on_exfat(const std::string& size) {
    host.reset();
    data_drive.reset();
    data_drive = std::make_unique<support::ExfatMount>(root + "/data.img", root + "/data-drive", size);
    if (!data_drive->ok) return false;
    data = std::make_unique<support::DataHome>(root + "/data-drive");
    data_home = data->home;
    data_dir = data->dir;
    return true;
  }

  app::Settings signed_in() {
    app::Settings s = support::signed_in(fake->http_base());
    s.user_name = "Asha Rao";
    return s;
  }
  static app::CameraCredential camera() { return support::paired_camera(); }
  static app::JobInfo job(const std::string& folder, bool watch_exports) {
    app::JobInfo j = support::wedding_job(folder);
    j.watch_exports = watch_exports;
    return j;
  }
  void save_settings(const app::Settings& s) { data->save(s); }
  app::Settings saved() { return data->saved(); }

  host::CommandHost& start_host() {
    host.reset();
    host = std::make_unique<host::CommandHost>(data_home, root + "/host.log");
    return *host;
  }

  uc::Json start_args(const std::string& folder, bool include_raw = false, bool watch_exports = false) {
    return {{"args",
             {{"folder", folder},
              {"wedding_id", "w1"},
              {"wedding_title", "Asha & Vikram"},
              {"function_id", "f1"},
              {"function_name", "Haldi"},
              {"include_raw", include_raw},
              {"watch_exports", watch_exports}}}};
  }

  // Row counts by status, read from the host's queue file.
  std::map<std::string, int> statuses() {
    std::map<std::string, int> out;
    sqlite3* db = nullptr;
    std::string path = data_dir + "/queue.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT status, COUNT(*) FROM files GROUP BY status", -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] = sqlite3_column_int(st, 1);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  int rows() {
    int n = 0;
    for (auto& [s, c] : statuses()) n += c;
    return n;
  }
  std::set<std::string> row_paths() {
    std::set<std::string> out;
    sqlite3* db = nullptr;
    std::string path = data_dir + "/queue.sqlite";
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path FROM files", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // File names the fake has received whole.
  std::set<std::string> uploaded_names() {
    std::set<std::string> out;
    const uc::Json uploads = fake->uploads();
    for (auto& [key, u] : uploads.items()) out.insert(u["filename"].get<std::string>());
    return out;
  }
  size_t put_requests() {
    size_t n = 0;
    const uc::Json requests = fake->requests();
    for (auto& r : requests)
      if (r.value("endpoint", "") == "put") ++n;
    return n;
  }

  void make_photos(const std::string& folder, int n, size_t bytes = 1000, const std::string& prefix = "p") {
    fs::create_directories(folder);
    for (int i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof name, "%s%02d.jpg", prefix.c_str(), i);
      write_file(folder + "/" + name, std::string(bytes, char('a' + i % 26)) + name);
    }
  }

  support::TempDir tmp{"tarvix-upload-it-"};
  const std::string root = tmp.path();
  std::unique_ptr<support::DataHome> data;
  std::string data_home, data_dir, photos;
  int homes = 0;
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<host::CommandHost> host;
  std::unique_ptr<support::TmpfsMount> data_disk;
  std::unique_ptr<support::ExfatMount> data_drive;
};

// Each refusal wins over every later one, and a refusal changes nothing.
TEST_F(UploadCommands, StartRefusesInOrderAndChangesNothing) {
  make_photos(photos, 2);
  const std::string raw_only = root + "/raw-only";
  fs::create_directories(raw_only);
  write_file(raw_only + "/a.CR2", "raw");
  const std::string a_file = photos + "/p00.jpg";
  const std::string oversized = root + "/oversized";
  fs::create_directories(oversized);
  {
    int fd = ::open((oversized + "/big.jpg").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(ftruncate(fd, 209715201), 0);
    ::close(fd);
  }
  const std::string missing = root + "/missing";

  struct Case {
    std::string name;
    std::function<app::Settings()> settings;
    uc::Json args;
    std::string error;
  };
  auto camera_no_token = [&] {
    app::Settings s = signed_out();
    s.camera = camera();
    return s;
  };
  auto no_token_watching = [&] {
    app::Settings s = signed_out();
    s.job = job(photos, true);
    return s;
  };
  auto empty_token = [&] {
    app::Settings s = signed_in();
    s.token = "";
    return s;
  };
  auto watching = [&] {
    app::Settings s = signed_in();
    s.job = job(photos, true);
    return s;
  };
  auto plain = [&] { return signed_in(); };
  uc::Json no_function_name = start_args(photos);
  no_function_name["args"].erase("function_name");

  const std::vector<Case> cases = {
      {"camera first", camera_no_token, start_args(missing), app::kEndCameraFirst},
      {"sign-in before watching", no_token_watching, start_args(missing), app::kSignInFirst},
      {"empty token", empty_token, start_args(photos), app::kSignInFirst},
      {"watching exports", watching, start_args(missing), app::kStopWatchingFirst},
      {"missing folder", plain, start_args(missing), missing + " is not a folder"},
      {"a file", plain, start_args(a_file), a_file + " is not a folder"},
      {"raw only", plain, start_args(raw_only, false),
       "No supported photos found for the chosen format option in " + raw_only},
      {"oversized, watching exports too", plain, start_args(oversized, true, true),
       oversized + "/big.jpg exceeds the 200 MiB photo limit; choose a folder without oversized files."},
      {"argument record", plain, no_function_name,
       "invalid args `args` for command `start`: missing field `function_name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data_home();
    const app::Settings before = c.settings();
    save_settings(before);
    auto& h = start_host();
    auto r = h.call("start", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(saved(), before);
  }

  // With RAW asked for, the RAW-only folder is accepted.
  fresh_data_home();
  save_settings(signed_in());
  auto r = start_host().call("start", start_args(raw_only, true));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, (uc::Json{{"enqueued", 1}, {"already_known", 0}}));
}

// start queues the photos, knows the ones already queued, stores the job,
// and the engine it starts uploads them; completed rows of earlier jobs are
// deleted and queued anew.
TEST_F(UploadCommands, StartQueuesStoresTheJobAndUploads) {
  make_photos(photos, 12);
  write_file(photos + "/x1.CR2", "raw one");
  write_file(photos + "/x2.nef", "raw two");
  write_file(photos + "/.hidden.jpg", "hidden");
  save_settings(signed_in());
  auto& h = start_host();
  // The first reservation is held, so the rows stay queued for the second start.
  fake->hold("reserve", 1);

  auto r1 = h.call("start", start_args(photos));
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(r1.value.dump(), R"({"enqueued":12,"already_known":0})");
  auto r2 = h.call("start", start_args(photos));
  ASSERT_TRUE(r2.ok) << r2.error;
  EXPECT_EQ(r2.value.dump(), R"({"enqueued":0,"already_known":12})");
  fake->release_holds();

  auto s = saved();
  ASSERT_TRUE(s.job.has_value());
  EXPECT_EQ(*s.job, job(photos, false));
  EXPECT_EQ(s.token, "test-token");

  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 12; }, 60s)) << rows();
  EXPECT_EQ(uploaded_names().size(), 12u);

  // Completed rows go, and everything found is queued again; RAW now too.
  auto r3 = h.call("start", start_args(photos, true));
  ASSERT_TRUE(r3.ok) << r3.error;
  EXPECT_EQ(r3.value.dump(), R"({"enqueued":14,"already_known":0})");
  EXPECT_TRUE(saved().job->include_raw);
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 14; }, 60s));
  EXPECT_EQ(rows(), 14);
  auto names = uploaded_names();
  EXPECT_TRUE(names.count("x1.CR2") && names.count("x2.nef"));
}

// An export folder: nothing is queued at start, the job never keeps RAW,
// and the watcher queues each photo once it has settled, telling the page.
TEST_F(UploadCommands, WatchingAnExportFolder) {
  save_settings(signed_in());
  auto& h = start_host();
  auto r = h.call("start", start_args(photos, true, true));  // an empty folder is accepted
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), R"({"enqueued":0,"already_known":0})");
  auto s = saved();
  ASSERT_TRUE(s.job.has_value());
  EXPECT_TRUE(s.job->watch_exports);
  EXPECT_FALSE(s.job->include_raw);

  make_photos(photos, 2);
  write_file(photos + "/raw.CR2", "raw");
  ASSERT_TRUE(wait_until([&] {
    uint64_t n = 0;
    for (auto& e : h.events("files-enqueued")) n += e.get<uint64_t>();
    return n >= 2;
  }, 15s));
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 30s));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(row_paths(), (std::set<std::string>{photos + "/p00.jpg", photos + "/p01.jpg"}));

  auto again = h.call("start", start_args(photos));
  EXPECT_EQ(again.error, app::kStopWatchingFirst);
}

TEST_F(UploadCommands, PreviewCountsWithoutChangingAnything) {
  make_photos(photos, 3, 100);  // 3 × 107 bytes
  write_file(photos + "/r.ARW", std::string(50, 'r'));
  const std::string empty = root + "/empty";
  fs::create_directories(empty);
  save_settings(signed_in());
  auto& h = start_host();

  struct Case {
    uc::Json args;
    bool ok;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"folder", empty}}, true, R"({"files":0,"bytes":0})"},
      {{{"folder", photos}}, true, R"({"files":3,"bytes":321})"},
      {{{"folder", photos}, {"includeRaw", nullptr}}, true, R"({"files":3,"bytes":321})"},
      {{{"folder", photos}, {"includeRaw", false}}, true, R"({"files":3,"bytes":321})"},
      {{{"folder", photos}, {"includeRaw", true}}, true, R"({"files":4,"bytes":371})"},
      {{{"folder", photos + "/p00.jpg"}}, false, "Not a directory (os error 20)"},
      {{{"folder", root + "/nope"}}, false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = h.call("preview_folder", c.args);
    ASSERT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(c.ok ? r.value.dump() : r.error, c.answer);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(saved().job.has_value());

  // A paired camera never uploads RAW files, so they are not counted.
  fresh_data_home();
  app::Settings s = signed_out();
  s.camera = camera();
  save_settings(s);
  auto r = start_host().call("preview_folder", {{"folder", photos}, {"includeRaw", true}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"files":3,"bytes":321})");
}

// A job cut short by the end of the process goes on after resume_pending in
// a new process, and its watcher keeps queueing.
TEST_F(UploadCommands, ResumeAfterRestartContinuesTheUpload) {
  make_photos(photos, 20, 64 * 1024);
  save_settings(signed_in());
  // Three PUTs go through; the rest are held until the process is gone.
  fake->hold("put", 0, 3);
  {
    auto& h = start_host();
    auto r = h.call("start", start_args(photos));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(wait_until([&] { return uploaded_names().size() >= 3; }, 30s));
    h.kill_now();
  }
  ASSERT_LT(statuses()["completed"], 20);
  fake->clear_faults();

  auto& h = start_host();
  auto r = h.call("resume_pending");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["engine_running"], true);
  EXPECT_EQ(r.value["job"]["folder"], photos);
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 20; }, 60s)) << rows();
  for (int i = 0; i < 20; ++i) {
    char name[16];
    snprintf(name, sizeof name, "p%02d.jpg", i);
    EXPECT_TRUE(uploaded_names().count(name)) << name;
  }

  // The resumed job's watcher tells the page about new photos, and the
  // engine finds them on its own.
  write_file(photos + "/new.jpg", "a new photo");
  ASSERT_TRUE(h.wait_event("files-enqueued", 15s));
  EXPECT_EQ(h.events("files-enqueued").front(), 1);
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 21; }, 30s));
}

// resume_pending refuses without a sign-in or camera, and in camera mode
// only after the service still knows the pairing; a refusal starts nothing.
TEST_F(UploadCommands, ResumePendingRefusals) {
  struct Case {
    std::string name;
    std::function<app::Settings()> settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty token, no camera",
       [&] {
         app::Settings s = signed_in();
         s.token = "";
         s.job = job(photos, false);
         return s;
       },
       "sign in to resume the pending uploads"},
      {"camera the service no longer knows",
       [&] {
         app::Settings s = signed_in();
         s.camera = camera();
         s.job = job(photos, false);
         return s;
       },
       "401 Unauthorized: Invalid camera token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data_home();
    save_settings(c.settings());
    auto& h = start_host();
    auto r = h.call("resume_pending");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    auto session = h.call("session");
    ASSERT_TRUE(session.ok);
    EXPECT_EQ(session.value["engine_running"], false);
  }

  // Signed in with no job: the engine runs, nothing else is needed.
  fresh_data_home();
  save_settings(signed_in());
  auto r = start_host().call("resume_pending");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["engine_running"], true);
  EXPECT_EQ(r.value["job"], nullptr);
}

// cancel_job stops the workers mid-upload, empties the queue, forgets the
// job, and answers without waiting for more than the uploads in flight.
TEST_F(UploadCommands, CancelDuringUploadStopsAndEmpties) {
  make_photos(photos, 30, 16 * 1024);
  save_settings(signed_in());
  // Held PUTs: the cancel always comes mid-upload.
  fake->hold("put");
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos)).ok);
  ASSERT_TRUE(wait_until([&] { return put_requests() >= 1; }, 30s));

  auto t0 = Clock::now();
  auto r = h.call("cancel_job");
  auto took = Clock::now() - t0;
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(r.value["job"], nullptr);
  EXPECT_EQ(r.value["pending"], 0);
  EXPECT_EQ(r.value["engine_running"], false);
  EXPECT_EQ(r.value["logged_in"], true);
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(saved().job.has_value());
  EXPECT_EQ(saved().token, "test-token");

  size_t puts = put_requests();
  write_file(photos + "/after-cancel.jpg", "not watched any more");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(put_requests(), puts);
  EXPECT_EQ(rows(), 0);

  auto again = h.call("cancel_job");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, r.value);
}

// sign_out stops the work, empties the queue and forgets the sign-in, the
// job and the camera, but keeps the API origin; the studio token goes too.
TEST_F(UploadCommands, SignOutStopsEmptiesAndKeepsTheOrigin) {
  make_photos(photos, 10, 16 * 1024);
  app::Settings s = signed_in();
  s.company_name = "Lumbra Weddings";
  s.role = "owner";
  save_settings(s);
  // Held PUTs: the sign-out always comes mid-upload.
  fake->hold("put");
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos)).ok);
  ASSERT_TRUE(wait_until([&] { return put_requests() >= 1; }, 30s));

  auto r = h.call("sign_out");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["logged_in"], false);
  EXPECT_EQ(r.value["job"], nullptr);
  EXPECT_EQ(r.value["camera"], nullptr);
  EXPECT_EQ(r.value["pending"], 0);
  EXPECT_EQ(r.value["engine_running"], false);
  EXPECT_EQ(r.value["api_base"], fake->http_base());
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(saved(), signed_out());
  EXPECT_TRUE(h.wait_event("host:studio-forget", 5s));

  size_t puts = put_requests();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(put_requests(), puts);

  auto again = h.call("sign_out");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value, r.value);
  auto resume = h.call("resume_pending");
  EXPECT_EQ(resume.error, "sign in to resume the pending uploads");
}

// set_api_base trims, strips "/", validates, changes nothing for the same
// origin, and refuses while a sign-in, a camera or pending rows depend on
// the origin.
TEST_F(UploadCommands, SetApiBase) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string url;
    std::string error;     // empty: success
    std::string api_base;  // after the call
  };
  auto signed_in_state = [&] { save_settings(signed_in()); };
  auto signed_out_state = [&] { save_settings(signed_out()); };
  auto camera_no_token = [&] {
    app::Settings s = signed_out();
    s.camera = camera();
    save_settings(s);
  };
  auto with_row = [&](uc::UploadStatus status) {
    return [&, status] {
      signed_out_state();
      auto q = uc::open_queue(data_dir + "/queue.sqlite");
      ASSERT_TRUE(q.ok());
      write_file(photos + "/row.jpg", "row");
      struct F {
        std::string path;
        uint64_t size;
        int64_t mtime;
      };
      ASSERT_TRUE((*q)->enqueue(std::vector<F>{{photos + "/row.jpg", 3, 1}}, "f1", "w1").ok());
      if (status == uc::UploadStatus::Failed) {
        ASSERT_TRUE((*q)->mark_failed(1, "upload: boom").ok());
      } else {
        ASSERT_TRUE((*q)->mark_completed({1}).ok());
      }
    };
  };
  const std::string other = "http://localhost:1";
  const std::vector<Case> cases = {
      {"same origin, blanks and slashes", signed_in_state, "  \t" + fake->http_base() + "///  ", "",
       fake->http_base()},
      {"signed in", signed_in_state, other, app::kOriginInUse, fake->http_base()},
      {"camera paired", camera_no_token, other, app::kOriginInUse, fake->http_base()},
      {"a failed row", with_row(uc::UploadStatus::Failed), other, app::kOriginInUse, fake->http_base()},
      {"completed rows only", with_row(uc::UploadStatus::Completed), " " + other + "// ", "", other},
      {"nothing depends", signed_out_state, "\u00a0https://api.example.com/\u2003", "", "https://api.example.com"},
      {"plain http elsewhere", signed_out_state, "http://example.com",
       "Use an HTTPS API origin. HTTP is allowed only on localhost for development.", fake->http_base()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_data_home();
    c.prepare();
    const std::string file_before = read_file(data_dir + "/settings.json");
    struct stat st_before;
    ASSERT_EQ(stat((data_dir + "/settings.json").c_str(), &st_before), 0);
    auto& h = start_host();
    auto r = h.call("set_api_base", {{"url", c.url}});
    EXPECT_EQ(r.ok, c.error.empty()) << r.error;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
    }
    if (r.ok) {
      EXPECT_EQ(r.value["api_base"], c.api_base);
    }
    EXPECT_EQ(saved().api_base, c.api_base);
    if (c.api_base == fake->http_base()) {
      // Refused or the same origin: the file is not rewritten.
      struct stat st_after;
      ASSERT_EQ(stat((data_dir + "/settings.json").c_str(), &st_after), 0);
      EXPECT_EQ(read_file(data_dir + "/settings.json"), file_before);
      EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    }
    // The studio window forgets its token after every success, and only then.
    if (r.ok) {
      EXPECT_TRUE(h.wait_event("host:studio-forget", 5s));
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(h.events("host:studio-forget").empty());
    }
  }

  // An address of only blanks and slashes is empty after trimming.
  fresh_data_home();
  signed_out_state();
  auto r = start_host().call("set_api_base", {{"url", "  ///  "}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(saved().api_base, fake->http_base());
}

}  // namespace

namespace {

// Stops, statistics and a failed file's retry against a slow or changing
// world: each of these hung or failed for good before.
TEST_F(UploadCommands, StopsAnswerAtOnceWhileTheServiceHoldsUploadsOpen) {
  make_photos(photos, 6, 256 * 1024);
  save_settings(signed_in());
  // Every PUT is held unanswered: only an aborted transfer lets a stop
  // answer.
  fake->hold("put");
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos)).ok);
  ASSERT_TRUE(wait_until([&] { return put_requests() >= 3; }, 30s));

  int cancel = h.send("cancel_job", uc::Json::object());
  int stats = h.send("stats", uc::Json::object());
  auto s = h.wait_reply(stats, 10s);
  auto c = h.wait_reply(cancel, 10s);
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.value["engine_running"], false);
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(uploaded_names().empty());
}

// A file that failed because it changed after it was queued is retried as
// it is now, and arrives whole.
TEST_F(UploadCommands, RetryOfAChangedFileSendsItAsItIsNow) {
  make_photos(photos, 1, 2000);
  const std::string path = photos + "/p00.jpg";
  save_settings(signed_in());
  // Held until the test has changed the file, so the PUT reads it changed.
  fake->hold("reserve", 1);
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos)).ok);
  support::append_file(path, "a longer file now");
  fake->release_holds();
  ASSERT_TRUE(wait_until([&] { return statuses()["failed"] == 1; }, 30s)) << rows();
  auto failed = h.call("failed_list");
  ASSERT_TRUE(failed.ok);
  ASSERT_EQ(failed.value.size(), 1u);
  EXPECT_EQ(failed.value[0]["error"].get<std::string>().rfind("upload: Source file changed", 0), 0u)
      << failed.value[0]["error"];

  // The watcher may queue the changed file under a row of its own first;
  // either way the failed row must not stay behind failing.
  auto retried = h.call("retry_failed");
  ASSERT_TRUE(retried.ok) << retried.error;
  ASSERT_TRUE(wait_until([&] {
    auto st = statuses();
    return st["completed"] == 1 && st["failed"] == 0 && rows() == 1;
  }, 30s)) << rows();
  const uc::Json uploads = fake->uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads.begin().value()["sha256"], support::sha256_file_hex(path));
}

// A watched folder whose rescans fail says so in the statistics the page
// shows, not only in the log.
TEST_F(UploadCommands, AWatchedFolderThatCannotBeRescannedShowsWhy) {
  fs::create_directories(photos);
  save_settings(signed_in());
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos, false, true)).ok);
  const std::string big = photos + "/huge.jpg";
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t(200) << 20) + 1), 0);  // sparse
    ::close(fd);
  }
  std::string last;
  ASSERT_TRUE(wait_until([&] {
    auto s = h.call("stats");
    last = s.ok && s.value["last_error"].is_string() ? s.value["last_error"].get<std::string>() : "";
    return last.find("are not being queued") != std::string::npos;
  }, 30s)) << last;
  EXPECT_NE(last.find(big), std::string::npos) << last;
  fs::remove(big);
  ASSERT_TRUE(wait_until([&] {
    auto s = h.call("stats");
    return s.ok && s.value["last_error"].is_null();
  }, 30s));
}

}  // namespace

namespace {

// Two processes on one data folder would reserve and upload every file
// twice: the second refuses to start and says why; the first goes on.
TEST_F(UploadCommands, ASecondInstanceOnTheSameDataFolderRefusesToStart) {
  save_settings(signed_in());
  auto& h = start_host();
  ASSERT_TRUE(h.call("stats").ok);
  uc::process::Options limited;
  limited.time_limit = std::chrono::seconds(60);
  auto second = uc::process::run({"/usr/bin/env", "XDG_DATA_HOME=" + data_home, COMMAND_HOST}, limited);
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->exit_code, 1);
  EXPECT_NE(second->err.find("setup failed: Tarvix Studio is already running with the data folder " + data_dir +
                             ". Use the window that is open, or close it first."),
            std::string::npos)
      << second->err;
  EXPECT_TRUE(h.call("stats").ok);
}

}  // namespace

namespace {

// Fills the file system of `folder` with one file until nothing more fits,
// then gives back `spare` bytes of it; removed when the guard ends.
class Filler {
 public:
  Filler(const std::string& folder, off_t spare) : path_(folder + "/filler") {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string block(64 * 1024, 'x');
    off_t size = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) size += n;
    for (ssize_t n; (n = ::write(fd, block.data(), 1)) > 0;) size += n;
    if (spare > 0) (void)::ftruncate(fd, size > spare ? size - spare : 0);
    ::close(fd);
  }
  ~Filler() { ::unlink(path_.c_str()); }

 private:
  std::string path_;
};

class FailedStart : public UploadCommands {
 protected:
  // Where a case's data folder lies.
  enum class Disk {
    shared,  // beside the test's other folders
    tmpfs,   // on a small file system of its own
    exfat,   // on a small exFAT drive through FUSE of its own
  };
  // Each case of a table starts alone: no host yet, a new service, and a
  // new data folder on `disk`. Empty, or why that disk cannot be had here.
  std::string next_case(Disk disk) {
    host.reset();
    data_disk.reset();
    data_drive.reset();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    switch (disk) {
      case Disk::shared:
        fresh_data_home();
        return "";
      case Disk::tmpfs:
        return data_on_own_disk("32m") ? "" : "cannot mount a file system here: " + data_disk->error;
      case Disk::exfat:
        return data_on_exfat("12M") ? "" : "no exFAT drive through FUSE here: " + data_drive->error;
    }
    return "";
  }

  struct Folders {
    std::string last;    // the last job's, before the start that fails
    std::string failed;  // the failed start's
  };
  // A case's own two folders: `last_n` photos of `last_bytes` for the last
  // job, `failed_n` small ones for the start that fails.
  Folders case_folders(int last_n, size_t last_bytes, int failed_n) {
    const std::string dir = root + "/case" + std::to_string(++cases);
    Folders f{dir + "/last", dir + "/failed"};
    make_photos(f.last, last_n, last_bytes, "last");
    make_photos(f.failed, failed_n, 100, "failed");
    return f;
  }

  // What makes a start fail, for as long as the guard it returns is held.
  using Trouble = std::function<std::shared_ptr<void>()>;
  // A folder stands where the settings' temporary file is written: the job
  // cannot be saved.
  Trouble settings_in_the_way() {
    return [this]() -> std::shared_ptr<void> {
      const std::string in_the_way = data_dir + "/settings.json.tmp";
      fs::create_directories(in_the_way);
      return std::shared_ptr<void>(nullptr, [in_the_way](void*) { fs::remove_all(in_the_way); });
    };
  }
  // The data folder's file system is full but for `spare` bytes.
  Trouble full_but(off_t spare) {
    return [this, spare]() -> std::shared_ptr<void> { return std::make_shared<Filler>(data_dir, spare); };
  }

  uc::Json start_for(const std::string& folder, const std::string& function_id) {
    uc::Json a = start_args(folder);
    a["args"]["function_id"] = function_id;
    a["args"]["function_name"] = function_id == "f1" ? "Haldi" : "Mehendi";
    return a;
  }
  // `start` of `folder` for f2 answers an error that says `error`.
  void start_fails(host::CommandHost& h, const std::string& folder, bool watch_exports, const std::string& error) {
    uc::Json a = start_for(folder, "f2");
    a["args"]["watch_exports"] = watch_exports;
    auto r = h.call("start", a);
    ASSERT_FALSE(r.ok) << "the start succeeded: " << r.value.dump();
    EXPECT_NE(r.error.find(error), std::string::npos) << r.error;
  }

  // Each photo name the service stored, with the function of each copy.
  std::map<std::string, std::multiset<std::string>> sent_by_name() {
    std::map<std::string, std::multiset<std::string>> out;
    const uc::Json uploads = fake->uploads();
    for (auto& [key, u] : uploads.items()) {
      // Keys are "uploads/{function}/{photo}".
      out[u["filename"].get<std::string>()].insert(key.substr(8, key.find('/', 8) - 8));
    }
    return out;
  }
  // Photo names and the functions the service stored them under.
  std::map<std::string, std::set<std::string>> functions_by_name() {
    std::map<std::string, std::set<std::string>> out;
    for (auto& [name, functions] : sent_by_name()) out[name] = {functions.begin(), functions.end()};
    return out;
  }
  // `start` for f1 fails while `trouble` lasts and queues nothing; once it
  // is over, `start` of the same folder for f2 queues every photo, and the
  // service gets each of them under f2.
  void check(int photos_n, const Trouble& trouble) {
    make_photos(photos, photos_n, 100);
    save_settings(signed_in());
    auto& h = start_host();
    {
      auto during = trouble();
      auto r = h.call("start", start_for(photos, "f1"));
      ASSERT_FALSE(r.ok) << "the start succeeded: " << r.value.dump();
      std::printf("the start failed with: %s\n", r.error.c_str());
      EXPECT_EQ(rows(), 0) << "rows left by the failed start";
    }
    auto r = h.call("start", start_for(photos, "f2"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["enqueued"], photos_n);
    EXPECT_EQ(r.value["already_known"], 0);
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == photos_n; }, 120s))
        << statuses()["completed"] << " of " << photos_n << " completed";
    auto stored = functions_by_name();
    EXPECT_EQ(stored.size(), size_t(photos_n));
    for (auto& [name, functions] : stored) EXPECT_EQ(functions, std::set<std::string>{"f2"}) << name;
  }

  int cases = 0;
};

// The data folder is full: the start's rows do not all fit in the room
// left, and none stays (each row committed alone would have fitted a few
// times over). The file system is large enough for the uploads that follow.
TEST_F(FailedStart, AFullDataFolderLeavesNoRow) {
  if (!data_on_own_disk("128m")) GTEST_SKIP() << "cannot mount a file system here: " << data_disk->error;
  check(1000, full_but(64 * 1024));
}


// A start that answers an error leaves the job from before it: in the
// session, in the settings file and after a restart, where resume_pending
// watches that job's folder and queues nothing of the failed start's. A job
// whose folder was watched is watched again at once, and its photos are not
// sent again. A job saved before the failure leaves no file beside the
// settings file, also on a drive that cannot swap two names. The queue keeps
// no row the start had inserted and loses none it had, so that once the
// trouble is over a start of the same folder finds none of its photos known.
TEST_F(FailedStart, TheJobFromBeforeItStays) {
  struct Case {
    std::string name;
    Disk disk;
    Trouble trouble;
    bool watch_exports;
    int photos;     // in the failed start's folder
    bool watching;  // the last job runs, its folder watched
    std::string error;
    bool saved_first;  // the job was saved before the rows failed
  };
  const std::string no_space = "write private settings: No space left on device (os error 28)";
  const std::vector<Case> cases = {
      // The start's rows are inserted before the save fails, and go again.
      {"the job cannot be saved while the last job is watched", Disk::shared, settings_in_the_way(), false, 6, true,
       "open private settings: Is a directory (os error 21)", false},
      {"the job cannot be saved on a full data folder", Disk::tmpfs, full_but(0), false, 6, false, no_space, false},
      {"an export folder's job cannot be saved on a full data folder", Disk::tmpfs, full_but(0), true, 6, false,
       no_space, false},
      // The settings file fits in what is left, the rows do not.
      {"the rows cannot be committed once the job is saved", Disk::tmpfs, full_but(8 * 1024), false, 400, false,
       "database or disk is full", true},
      // There the job from before can only be put back by a rename.
      {"the rows cannot be committed once the job is saved, on exFAT", Disk::exfat, full_but(8 * 1024), false, 400,
       false, "database or disk is full", true},
  };
  const std::string put_back = "could not be committed";
  auto log_lines = [&](const std::string& text) {
    const std::string log = read_file(root + "/host.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = next_case(c.disk); !why.empty()) GTEST_SKIP() << why;
    const Folders f = case_folders(2, 1000, c.photos);
    app::Settings before = signed_in();
    before.job = job(f.last, false);
    save_settings(before);
    const uc::Json job_before = app::job_to_json(*before.job);
    auto& h = start_host();
    if (c.watching) {
      ASSERT_TRUE(h.call("resume_pending").ok);
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << rows();
    }
    auto of_failed = [&] {
      size_t n = 0;
      for (const auto& p : row_paths()) n += p.rfind(f.failed + "/", 0) == 0;
      return n;
    };

    const size_t put_back_before = log_lines(put_back);
    const auto queue_before = statuses();
    {
      auto during = c.trouble();
      ASSERT_NO_FATAL_FAILURE(start_fails(h, f.failed, c.watch_exports, c.error));
      auto session = h.call("session");
      ASSERT_TRUE(session.ok) << session.error;
      EXPECT_EQ(session.value["job"], job_before);
      EXPECT_EQ(saved().job, before.job);
      EXPECT_EQ(of_failed(), 0u);
      EXPECT_EQ(statuses(), queue_before) << "the failed start left rows or removed some";
      if (c.saved_first) {
        for (const auto& e : fs::directory_iterator(data_dir)) {
          const std::string name = e.path().filename().string();
          EXPECT_TRUE(name.rfind("settings", 0) != 0 || name == "settings.json") << name << " was left";
        }
      }
    }
    EXPECT_EQ(log_lines(put_back), put_back_before + (c.saved_first ? 1 : 0))
        << "the job was " << (c.saved_first ? "not " : "") << "saved before the failure";
    if (c.watching) {
      // Watched again, and the photos it had sent stay known.
      write_file(f.last + "/last-new.jpg", "a new photo");
      ASSERT_TRUE(wait_until([&] { return row_paths().count(f.last + "/last-new.jpg") == 1; }, 30s));
      EXPECT_EQ(rows(), 3);
      // Sent before the restart below, which would cut its transfer off.
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 3; }, 60s)) << rows();
    }

    // A restart: resume_pending takes up the job from before the start.
    auto& again = start_host();
    auto resumed = again.call("resume_pending");
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_EQ(resumed.value["job"], job_before);
    const int last_photos = c.watching ? 3 : 2;
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == last_photos && rows() == last_photos; }, 60s))
        << rows() << " rows, " << of_failed() << " of the failed start";
    EXPECT_EQ(of_failed(), 0u);
    // What the service got: each of the last job's photos once, under its
    // function, and nothing of the failed start's.
    std::map<std::string, std::multiset<std::string>> expected;
    for (const auto& name : {"last00.jpg", "last01.jpg"}) expected[name] = {"f1"};
    if (c.watching) expected["last-new.jpg"] = {"f1"};
    EXPECT_EQ(sent_by_name(), expected);

    // The trouble is over: a start of the failed start's folder queues every
    // photo of it, and the service gets each once, under that start's
    // function (f1: a row left by the failed start would carry f2).
    auto retried = again.call("start", start_for(f.failed, "f1"));
    ASSERT_TRUE(retried.ok) << retried.error;
    EXPECT_EQ(retried.value["enqueued"], c.photos);
    EXPECT_EQ(retried.value["already_known"], 0);
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == c.photos && rows() == c.photos; }, 120s))
        << statuses()["completed"] << " of " << c.photos << " completed, " << rows() << " rows";
    for (const auto& e : fs::directory_iterator(f.failed)) expected[e.path().filename().string()] = {"f1"};
    EXPECT_EQ(sent_by_name(), expected);
  }
}

// A start that answers an error leaves the last job's engine as it was: a
// paused one stays paused, a running one goes on, and the transfers in
// flight are not cut off. Each of the last job's photos is reserved once
// and sent once, whether the job could not be saved or its rows could not
// be committed.
TEST_F(FailedStart, TheEngineGoesOnAsItWas) {
  struct Case {
    std::string name;
    bool paused;
    off_t spare;    // room left on the data folder's file system
    int photos;     // in the failed start's folder
    std::string error;
  };
  const std::vector<Case> cases = {
      {"paused, the job cannot be saved", true, 0, 6, "No space left on device"},
      {"running, the job cannot be saved", false, 0, 6, "No space left on device"},
      // The settings file fits in what is left, the rows do not.
      {"paused, the rows cannot be committed", true, 8 * 1024, 400, "database or disk is full"},
      {"running, the rows cannot be committed", false, 8 * 1024, 400, "database or disk is full"},
  };
  auto reserved_names = [&] {
    std::map<std::string, int> out;
    const uc::Json requests = fake->requests();
    for (auto& q : requests) {
      if (q.value("endpoint", "") != "reserve") continue;
      auto body = uc::parse_json_strict(q["body"].get<std::string>());
      if (!body.ok()) continue;
      for (auto& f : (*body)["files"]) ++out[f["filename"].get<std::string>()];
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto why = next_case(Disk::tmpfs); !why.empty()) GTEST_SKIP() << why;
    const Folders f = case_folders(6, 4000, c.photos);
    save_settings(signed_in());
    // Every PUT is held: the three workers' transfers are in flight, and
    // the other three photos reserved, when the start fails.
    fake->hold("put");
    auto& h = start_host();
    ASSERT_TRUE(h.call("start", start_for(f.last, "f1")).ok);
    ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << fake->held("put") << " PUTs held";
    if (c.paused) {
      ASSERT_TRUE(h.call("pause").ok);
    }
    {
      auto during = full_but(c.spare)();
      ASSERT_NO_FATAL_FAILURE(start_fails(h, f.failed, false, c.error));
      auto stats = h.call("stats");
      ASSERT_TRUE(stats.ok) << stats.error;
      EXPECT_EQ(stats.value["paused"], c.paused);
    }
    fake->release_holds();
    if (c.paused) {
      // The transfers that were in flight end; no other file starts.
      ASSERT_TRUE(wait_until([&] { return uploaded_names().size() >= 3; }, 30s));
      EXPECT_EQ(uploaded_names().size(), 3u);
      auto stats = h.call("stats");
      ASSERT_TRUE(stats.ok) << stats.error;
      EXPECT_EQ(stats.value["paused"], true);
      ASSERT_TRUE(h.call("resume").ok);
    }
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 6; }, 60s)) << rows() << " rows";
    EXPECT_EQ(rows(), 6) << "rows of the failed start";
    const auto reserved = reserved_names();
    EXPECT_EQ(reserved.size(), 6u);
    for (auto& [name, times] : reserved) EXPECT_EQ(times, 1) << name << " reserved " << times << " times";
    EXPECT_EQ(put_requests(), 6u);
    const auto stored = sent_by_name();
    EXPECT_EQ(stored.size(), 6u);
    for (auto& [name, functions] : stored) EXPECT_EQ(functions, std::multiset<std::string>{"f1"}) << name;
  }
}

}  // namespace

namespace {

// Slots the service confirmed, by file name.
std::map<std::string, std::vector<std::string>> confirmed_slots(fake::FakeStudio& fake) {
  std::map<std::string, std::vector<std::string>> out;
  const uc::Json all = fake.control("GET", "/__control/uploads");
  for (auto& [key, slot] : all["slots"].items())
    if (slot["completed"].get<int>() > 0) out[slot["filename"].get<std::string>()].push_back(key);
  return out;
}

// A cancel on a full data folder: the stop cannot put the rows reserved
// ahead back to "queued", and the cancel itself fails. Once space is back,
// one resume is enough: no row stays "reserved" or "uploading" once the
// engine is idle, and every photo is confirmed once, with its bytes.
TEST_F(UploadCommands, ACancelOnAFullDataFolderStrandsNoRow) {
  if (!data_on_own_disk("32m")) GTEST_SKIP() << "cannot mount a file system here: " << data_disk->error;
  const int n = 200;
  make_photos(photos, n, 2000);
  save_settings(signed_in());
  // Twenty PUTs go through, the rest are held: the cancel comes with
  // uploads in flight and rows reserved ahead.
  fake->hold("put", 0, 20);
  auto& h = start_host();
  ASSERT_TRUE(h.call("start", start_args(photos)).ok);
  ASSERT_TRUE(wait_until([&] { return uploaded_names().size() >= 20; }, 60s));
  {
    Filler full(data_dir, 0);
    auto c = h.call("cancel_job");
    ASSERT_FALSE(c.ok) << "the cancel succeeded on a full disk";
    EXPECT_NE(c.error.find("disk is full"), std::string::npos) << c.error;
  }
  fake->clear_faults();
  auto r = h.call("resume");
  ASSERT_TRUE(r.ok) << r.error;
  uc::Json last;
  ASSERT_TRUE(wait_until([&] {
    auto s = h.call("stats");
    last = s.value;
    return s.ok && last["queued"] == 0 && last["uploaded"] == 0 && last["running"] == false;
  }, 120s)) << last.dump();
  auto st = statuses();
  EXPECT_EQ(st["reserved"], 0);
  EXPECT_EQ(st["uploading"], 0);
  EXPECT_EQ(st["completed"], n);
  EXPECT_TRUE(last["last_error"].is_null()) << last.dump();
  const auto confirmed = confirmed_slots(*fake);
  const uc::Json uploads = fake->uploads();
  EXPECT_EQ(confirmed.size(), size_t(n));
  for (auto& [name, keys] : confirmed) {
    ASSERT_EQ(keys.size(), 1u) << name << " confirmed under " << keys.size() << " slots";
    EXPECT_EQ(uploads[keys[0]]["sha256"], support::sha256_file_hex(photos + "/" + name)) << name;
  }
}

// `start` beside `resume` and `retry_failed`, round after round. Neither
// may start an engine between the start's stop of the last engine and its
// start of the next: the start would cut that engine's reservation or
// transfers off, and the files would be reserved again. With every round
// begun on an idle engine, each photo is reserved exactly once.
TEST_F(UploadCommands, StartBesideResumeAndRetryReservesEachPhotoOnce) {
  save_settings(signed_in());
  {
    // A row whose file is gone: retry_failed always puts one row back (and
    // the engine fails it again without reserving it).
    auto q = uc::open_queue(data_dir + "/queue.sqlite");
    ASSERT_TRUE(q.ok());
    struct F {
      std::string path;
      uint64_t size;
      int64_t mtime;
    };
    ASSERT_TRUE((*q)->enqueue(std::vector<F>{{root + "/gone.jpg", 3, 1}}, "f1", "w1").ok());
  }
  // A reservation takes long enough for an engine to be cut off in it.
  fake->add_fault({{"endpoint", "reserve"}, {"delay_ms", 100}, {"count", 0}});
  auto& h = start_host();
  ASSERT_TRUE(h.call("resume").ok);
  auto idle = [&](int completed) {
    return wait_until([&] {
      auto s = h.call("stats");
      return s.ok && s.value["queued"] == 0 && s.value["uploaded"] == 0 && s.value["running"] == false &&
             s.value["failed"] == 1 && s.value["completed"] == completed;
    }, 30s);
  };
  ASSERT_TRUE(idle(0));

  const uint32_t seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 rng(seed);
  const int rounds = 25;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = root + "/round" + std::to_string(round);
    make_photos(folder, 2, 100, "r" + std::to_string(round) + "_");
    const int start = h.send("start", start_args(folder));
    // A few answers waited for first, a different number each round, so
    // the other two land before, inside and after the start's step.
    for (int k = std::uniform_int_distribution<int>(0, 10)(rng); k > 0; --k) h.call("stats");
    const bool resume_first = rng() % 2;
    const int a = h.send(resume_first ? "resume" : "retry_failed", uc::Json::object());
    const int b = h.send(resume_first ? "retry_failed" : "resume", uc::Json::object());
    for (int id : {start, a, b}) {
      auto r = h.wait_reply(id, 30s);
      ASSERT_TRUE(r.ok) << r.error;
    }
    ASSERT_TRUE(idle(2)) << rows();
  }

  std::map<std::string, int> reserved;
  const uc::Json requests = fake->requests();
  for (auto& q : requests) {
    if (q.value("endpoint", "") != "reserve") continue;
    auto body = uc::parse_json_strict(q["body"].get<std::string>());
    ASSERT_TRUE(body.ok());
    for (auto& f : (*body)["files"]) ++reserved[f["filename"].get<std::string>()];
  }
  EXPECT_EQ(reserved.size(), size_t(2 * rounds));
  for (auto& [name, times] : reserved) EXPECT_EQ(times, 1) << name << " reserved " << times << " times";
}

}  // namespace

namespace {

// A start whose folder listing hangs (a network mount that stops
// answering) holds up no other job command: each of these answers while
// the listing is held. What came meanwhile stands: after a sign-out or a
// pairing the start refuses as it would have had it come after them, after
// a cancel or another start (asked for later than this one) it refuses with
// what happened, and so it does when a sign-out was followed by a sign-in,
// or a pairing by a disconnect; it leaves nothing behind.
TEST_F(UploadCommands, AStartListingAHeldFolderHoldsUpNoOtherJobCommand) {
  struct Case {
    std::vector<std::pair<std::string, uc::Json>> commands;  // in order; a null start: the other folder's
    std::string start_error;                                 // "{}" stands for the held folder
  };
  const uc::Json none = uc::Json::object();
  const uc::Json pairing = {{"code", "PAIR-1234"}, {"deviceName", "Studio"}};
  const uc::Json phone = {{"phone", "+911234567890"}};
  const uc::Json code = {{"phone", "+911234567890"}, {"code", "123456"}};
  const std::vector<Case> cases = {
      {{{"cancel_job", none}}, "The upload job was cancelled while {} was being read; this upload was not started."},
      {{{"start", uc::Json()}}, "Another upload was started while {} was being read; this upload was not started."},
      {{{"sign_out", none}}, "Sign in before starting an upload."},
      {{{"camera_pair", pairing}}, "End camera pairing before starting a normal upload."},
      {{{"sign_out", none}, {"login_request", phone}, {"login_verify", code}},
       "You signed out while {} was being read; this upload was not started."},
      {{{"camera_pair", pairing}, {"camera_disconnect", none}},
       "A camera was paired while {} was being read; this upload was not started."},
  };
  int round = 0;
  for (Case c : cases) {
    const std::string& command = c.commands.front().first;
    SCOPED_TRACE(c.commands.back().first);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/held" + std::to_string(++round);
    const std::string last = dir + "/last", folder = dir + "/slow", other_folder = dir + "/later";
    make_photos(last, 1, 1000, "last");
    make_photos(folder, 5, 1000, "slow");
    make_photos(other_folder, 2, 1000, "later");
    for (auto& [name, args] : c.commands)
      if (name == "start") args = start_args(other_folder);
    if (auto at = c.start_error.find("{}"); at != std::string::npos) c.start_error.replace(at, 2, folder);
    app::Settings before = signed_in();
    before.job = job(last, false);
    save_settings(before);
    auto& h = start_host();

    support::ReadGate gate({folder});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    const int start = h.send("start", start_args(folder));
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the start never listed its folder";
    for (const auto& [name, args] : c.commands) {
      const int other = h.send(name, args);
      // Waited for while the listing is held; the limit only ends a wait
      // that would otherwise last as long as the gate does.
      const auto held_answer = h.reply_within(other, 30s);
      ASSERT_TRUE(held_answer) << name << " waited for the start's listing";
      EXPECT_TRUE(held_answer->ok) << name << ": " << held_answer->error;
    }
    EXPECT_TRUE(gate.reached()) << "the listing was not held";
    EXPECT_FALSE(h.has_reply(start)) << "the start answered with its listing held";
    gate.release();

    auto r = h.wait_reply(start, 60s);
    EXPECT_FALSE(r.ok) << "the start went on: " << r.value.dump();
    EXPECT_EQ(r.error, c.start_error);
    auto session = h.call("session");
    ASSERT_TRUE(session.ok) << session.error;
    if (command == "start") {
      // The later start's job goes on alone: its photos, each sent once.
      EXPECT_EQ(saved().job, job(other_folder, false));
      EXPECT_EQ(session.value["engine_running"], true);
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << rows() << " rows";
      EXPECT_EQ(rows(), 2);
      const uc::Json uploads = fake->uploads();
      EXPECT_EQ(uploads.size(), 2u);
      for (auto& [key, u] : uploads.items()) {
        EXPECT_EQ(u["count"], 1) << key;
        EXPECT_EQ(u["filename"].get<std::string>().rfind("slow", 0), std::string::npos) << key;
      }
    } else {
      EXPECT_EQ(rows(), 0);
      EXPECT_FALSE(saved().job.has_value());
      EXPECT_EQ(session.value["engine_running"], false);
      EXPECT_EQ(session.value["job"], nullptr);
    }
  }
}

// A start that waits on its folder's listing (a card that stopped
// answering) is given up: when the listing comes back it is refused, and
// queues nothing of the card. The give-up changes nothing else: the running
// job keeps its rows, its transfers and its pause; a start of another
// folder asked for after it goes on, and the old start never overtakes it.
TEST_F(UploadCommands, AStartGivenUpWhileItsFolderIsReadQueuesNothing) {
  for (const bool later_start : {true, false}) {
    SCOPED_TRACE(later_start ? "another folder started after the give-up" : "nothing started after it");
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + (later_start ? "/given-up-then-other" : "/given-up");
    const std::string last = dir + "/last", card = dir + "/card", other = dir + "/other";
    make_photos(last, 6, 4000, "last");
    make_photos(card, 5, 1000, "card");
    make_photos(other, 2, 1000, "other");
    save_settings(signed_in());
    // The running job's transfers stay in flight while the test looks.
    fake->hold("put");
    auto& h = start_host();
    ASSERT_TRUE(h.call("start", start_args(last)).ok);
    ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << fake->held("put") << " PUTs held";
    ASSERT_TRUE(h.call("pause").ok);

    support::ReadGate gate({card});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    const int held_start = h.send("start", start_args(card));
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the start never listed its folder";
    auto given_up = h.call("give_up_start", uc::Json::object(), 30s);
    ASSERT_TRUE(given_up.ok) << given_up.error;
    EXPECT_TRUE(given_up.value.is_null()) << given_up.value.dump();

    // Nothing of the running job changed.
    auto stats = h.call("stats");
    ASSERT_TRUE(stats.ok) << stats.error;
    EXPECT_EQ(stats.value["paused"], true);
    EXPECT_EQ(fake->held("put"), 3);
    auto session = h.call("session");
    EXPECT_EQ(session.value["engine_running"], true);
    EXPECT_EQ(saved().job, job(last, false));
    EXPECT_EQ(rows(), 6);

    if (later_start) {
      auto started = h.call("start", start_args(other), 30s);
      ASSERT_TRUE(started.ok) << started.error;
      EXPECT_EQ(started.value.dump(), R"({"enqueued":2,"already_known":0})");
    }
    EXPECT_FALSE(h.has_reply(held_start)) << "the start answered with its listing held";
    gate.release();
    auto r = h.wait_reply(held_start, 60s);
    EXPECT_FALSE(r.ok) << "the start given up went on: " << r.value.dump();
    EXPECT_EQ(r.error, "The start was given up while " + card + " was being read; this upload was not started.");

    for (const auto& path : row_paths()) EXPECT_EQ(path.find("/card/"), std::string::npos) << path << " was queued";
    EXPECT_EQ(saved().job, job(later_start ? other : last, false));
    fake->release_holds();
    if (!later_start) {
      EXPECT_EQ(h.call("stats").value["paused"], true);
      ASSERT_TRUE(h.call("resume").ok);
    }
    const int all = later_start ? 8 : 6;
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == all; }, 60s)) << rows() << " rows";
    EXPECT_EQ(rows(), all);
    for (const auto& name : uploaded_names()) EXPECT_EQ(name.rfind("card", 0), std::string::npos) << name;
  }
}

// No job command waits for the running job's watched folder, whose listing
// hangs (a network mount that stops answering): each answers while the
// watcher's listing is held. The stopped watcher hands on nothing it finds
// once the listing answers, and its thread then ends on its own.
TEST_F(UploadCommands, NoJobCommandWaitsForTheWatchedFolder) {
  for (const std::string command : {"cancel_job", "start", "sign_out"}) {
    SCOPED_TRACE(command);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/watched-" + command;
    const std::string watched = dir + "/watched", later = dir + "/later";
    make_photos(watched, 1, 1000, "first");
    make_photos(later, 2, 1000, "later");
    save_settings(signed_in());
    auto& h = start_host();
    auto started = h.call("start", start_args(watched));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 1; }, 60s));

    support::ReadGate gate({watched});
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    // A new photo: the watcher lists its folder again, and that listing hangs.
    make_photos(watched, 1, 1000, "second");
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "the watcher never listed its folder again";

    const int sent = h.send(command, command == "start" ? start_args(later) : uc::Json::object());
    // The limit only ends a wait that would otherwise last as long as the gate.
    const auto held_answer = h.reply_within(sent, 30s);
    EXPECT_TRUE(held_answer) << command << " waited for the watched folder's listing";
    EXPECT_TRUE(gate.reached()) << "the listing was not held";
    gate.release();
    const host::Reply answer = held_answer ? *held_answer : h.wait_reply(sent, 60s);
    ASSERT_TRUE(answer.ok) << answer.error;

    const size_t watchers = command == "start" ? 1 : 0;
    EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-watch", h.pid()) == watchers; }, 30s))
        << "the stopped watcher's thread did not end once its folder answered";
    if (command == "start") {
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 2; }, 60s)) << rows() << " rows";
      for (const std::string& path : row_paths()) EXPECT_EQ(path.rfind(later + "/", 0), 0u) << path;
    }
    EXPECT_EQ(rows(), command == "start" ? 2 : 0) << "the stopped watcher queued what its listing found";
  }
}

}  // namespace

namespace {

// A worker reading a photo from a folder that stops answering (a share or a
// card reader that hangs) holds up no job command: each of these, which
// stops the engine, answers while every read of the job's photos is held.
// The stopped engine's photos go back to the queue; once its read comes
// back it sends nothing and its threads end on their own, and every photo
// that is uploaded afterwards is stored and confirmed once.
TEST_F(UploadCommands, NoJobCommandWaitsForAPhotoRead) {
  struct Case {
    std::string command;
    bool job_goes_on;  // the photos of the held job are uploaded afterwards
  };
  const std::vector<Case> cases = {
      {"cancel_job", false}, {"sign_out", false},      {"camera_disconnect", false},
      {"start", true},       {"resume_pending", true},
  };
  const int n = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fresh_data_home();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    const std::string dir = root + "/read-" + c.command;
    const std::string held_folder = dir + "/held", later = dir + "/later";
    make_photos(held_folder, n, 3000, "held");
    make_photos(later, 2, 1000, "later");
    std::vector<fs::path> held_photos;
    for (const auto& e : fs::directory_iterator(held_folder)) held_photos.push_back(e.path());
    save_settings(signed_in());
    auto& h = start_host();

    support::ReadGate gate(held_photos);
    if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
    auto started = h.call("start", start_args(held_folder));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "no worker read a photo";

    const int sent = h.send(c.command, c.command == "start" ? start_args(later) : uc::Json::object());
    // The limit only ends a wait that would otherwise last as long as the gate.
    const auto held_answer = h.reply_within(sent, 30s);
    EXPECT_TRUE(held_answer) << c.command << " waited for a read of a photo";
    EXPECT_TRUE(gate.reached()) << "the read was not held";
    // Nothing else waits behind it either.
    const auto session = h.reply_within(h.send("session", uc::Json::object()), 30s);
    EXPECT_TRUE(session && session->ok);
    gate.release();
    const host::Reply answer = held_answer ? *held_answer : h.wait_reply(sent, 60s);
    ASSERT_TRUE(answer.ok) << answer.error;

    const int expected = c.job_goes_on ? n + (c.command == "start" ? 2 : 0) : 0;
    if (c.job_goes_on) {
      ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == expected; }, 90s)) << rows() << " rows";
    }
    // One engine thread at most is left: the running one's, idle.
    EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-engine", h.pid()) <= 1; }, 30s))
        << "the stopped engine's threads did not end once the read came back";
    EXPECT_EQ(rows(), expected);
    const uc::Json uploads = fake->uploads();
    EXPECT_EQ(uploads.size(), size_t(expected)) << uploads.dump();
    for (auto& [key, u] : uploads.items()) EXPECT_EQ(u["count"], 1) << key;
    const auto confirmed = confirmed_slots(*fake);
    EXPECT_EQ(confirmed.size(), size_t(expected));
    for (auto& [name, keys] : confirmed) EXPECT_EQ(keys.size(), 1u) << name << " confirmed under " << keys.size();
    EXPECT_EQ(statuses()["reserved"] + statuses()["uploading"], 0);
  }
}

// In camera mode the heartbeat goes on while a photo's read is held and a
// cancel has stopped the engine: the camera does not look offline to the
// service.
TEST_F(UploadCommands, TheHeartbeatGoesOnWhileAPhotoReadIsHeld) {
  const std::string tether = root + "/tether";
  std::vector<fs::path> held_photos;
  make_photos(tether, 6, 3000, "cam");
  for (const auto& e : fs::directory_iterator(tether)) held_photos.push_back(e.path());
  save_settings(signed_out());
  host = std::make_unique<host::CommandHost>(data_home, root + "/host.log",
                                             std::vector<std::string>{"--heartbeat-period-ms", "100"});
  auto& h = *host;
  auto paired = h.call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;

  support::ReadGate gate(held_photos);
  if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
  auto started = h.call("camera_start", {{"folder", tether}});
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 30s)) << "no worker read a photo";

  const auto cancelled = h.reply_within(h.send("cancel_job", uc::Json::object()), 30s);
  EXPECT_TRUE(cancelled && cancelled->ok) << "the cancel waited for a read of a photo";
  auto heartbeats = [&] {
    size_t k = 0;
    for (auto& r : fake->requests())
      if (r.value("endpoint", "") == "heartbeat") ++k;
    return k;
  };
  const size_t before = heartbeats();
  EXPECT_TRUE(wait_until([&] { return heartbeats() >= before + 3; }, 30s))
      << "the heartbeat stopped while the read was held: " << heartbeats() - before << " since the cancel";
  EXPECT_TRUE(gate.reached()) << "the read was not held";
  gate.release();
  EXPECT_TRUE(wait_until([&] { return support::threads_named("uploader-engine", h.pid()) == 0; }, 30s));
  EXPECT_TRUE(fake->uploads().empty());
}

// retry_failed looks at each failed file on its drive, which may not answer
// (an exFAT drive whose FUSE daemon has stopped): no other command waits
// for that look, and what came meanwhile stands. Here the service ended the
// camera's session, and its heartbeat stopped the workers: the retry that
// answers afterwards starts no engine and retries nothing.
TEST_F(UploadCommands, ARetryWaitingForItsDriveLeavesWhatCameMeanwhile) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "16M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive here: " << drive.error;
  const std::string photo = root + "/drive/a.jpg";
  write_file(photo, std::string(2000, 'a'));

  save_settings(signed_out());
  auto paired = start_host().call("camera_pair", {{"code", "PAIR-1234"}, {"deviceName", "Studio"}});
  ASSERT_TRUE(paired.ok) << paired.error;
  const std::string session_id = paired.value["camera"]["id"];
  host.reset();
  {
    auto q = uc::open_queue(data_dir + "/queue.sqlite");
    ASSERT_TRUE(q.ok());
    ASSERT_TRUE((*q)->enqueue_rows({uc::NewRow{photo, 2000, 1}}, "f1", "w1").ok());
    auto rows = (*q)->list_by_status(uc::UploadStatus::Queued, 10);
    ASSERT_TRUE(rows.ok() && rows->size() == 1u);
    ASSERT_TRUE((*q)->mark_failed(rows->front().id, "upload: 503 Service Unavailable").ok());
  }
  host = std::make_unique<host::CommandHost>(data_home, root + "/host.log",
                                             std::vector<std::string>{"--heartbeat-period-ms", "100"});
  auto& h = *host;
  ASSERT_TRUE(wait_until([&] { return h.call("session").value["camera_error"].is_null(); }, 30s));

  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  // What the kernel remembers of the drive's names goes, so that the
  // retry's look reaches the stopped daemon.
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  const int retry = h.send("retry_failed", uc::Json::object());
  ASSERT_TRUE(wait_until([&] { return drive.waiting_calls() > 0; }, 30s)) << "the retry never looked at its file";
  // The service ends the session; a heartbeat hears it and stops the workers.
  uc::Json sessions = fake->control("GET", "/__control/state")["camera_sessions"];
  sessions[session_id]["status"] = "ended";
  fake->set_state({{"camera_sessions", sessions}});
  const std::string ended = "Session ended, expired or permission changed. Pair again from the wedding.";
  ASSERT_TRUE(wait_until([&] { return h.call("session").value["camera_error"] == ended; }, 30s))
      << "no heartbeat was refused while the retry waited for its drive";
  EXPECT_FALSE(h.has_reply(retry)) << "the retry answered with its drive stopped";
  drive.answer_again();

  auto r = h.wait_reply(retry, 60s);
  EXPECT_FALSE(r.ok) << "the retry went on: " << r.value.dump();
  EXPECT_EQ(r.error,
            "The service ended the camera session while the failed files were being checked; nothing was retried.");
  auto session = h.call("session");
  ASSERT_TRUE(session.ok) << session.error;
  EXPECT_EQ(session.value["engine_running"], false) << "the retry started an engine the session's end had stopped";
  EXPECT_EQ(statuses()["failed"], 1);
}

}  // namespace

namespace {

// Entries of a folder of /proc (the host's threads, its open descriptors).
size_t entries(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// File names the fake has stored whole, with how many times each.
std::map<std::string, int> stored_counts(fake::FakeStudio& fake) {
  std::map<std::string, int> out;
  const uc::Json uploads = fake.uploads();
  for (auto& [key, u] : uploads.items()) out[u["filename"].get<std::string>()] += u["count"].get<int>();
  return out;
}

// A drive that stops answering while its photos upload (an exFAT drive
// whose FUSE daemon is stopped, as a card reader or a network share may)
// holds up no other folder. A start of a healthy folder answers, and its
// photos are each sent once, within seconds, while the drive stays
// stopped; `stats` names the drive whose photos wait, and none of them
// failed. Once the drive answers again, its photos go on by themselves and
// every photo of both folders is confirmed once, with its bytes.
TEST_F(UploadCommands, ADriveThatStopsAnsweringHoldsUpNoOtherFolder) {
  support::ExfatMount drive(root + "/drive.img", root + "/drive", "32M");
  if (!drive.ok) GTEST_SKIP() << "no exFAT drive through FUSE here (root, loop devices, /dev/fuse): " << drive.error;
  const std::string card = root + "/drive/DCIM", healthy = root + "/healthy";
  make_photos(card, 12, 3000, "card");
  make_photos(healthy, 4, 1000, "ok");
  save_settings(signed_in());
  // A read outstanding for a second is a drive that does not answer (3 s in
  // the product).
  host = std::make_unique<host::CommandHost>(data_home, root + "/host.log",
                                             std::vector<std::string>{"--stall-after-ms", "1000"});
  auto& h = *host;

  // Three of the card's photos are on their way, held by the service, when
  // the drive stops; the workers' next reads of it wait for the daemon.
  fake->hold("put");
  auto first = h.call("start", start_args(card));
  ASSERT_TRUE(first.ok) << first.error;
  ASSERT_TRUE(wait_until([&] { return fake->held("put") == 3; }, 30s)) << "the card's uploads did not start";
  ASSERT_TRUE(drive.stop_answering()) << drive.error;
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  fake->release_holds();
  ASSERT_TRUE(wait_until([&] { return drive.waiting_calls() > 0; }, 30s)) << "nothing waited for the stopped drive";

  auto second = h.call("start", start_args(healthy));
  ASSERT_TRUE(second.ok) << second.error;
  auto healthy_sent = [&] {
    int n = 0;
    for (const auto& [name, count] : stored_counts(*fake)) n += name.rfind("ok", 0) == 0;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return healthy_sent() == 4; }, 60s))
      << healthy_sent() << " of the healthy folder's 4 photos sent; " << uc::dump_json(h.call("stats").value);
  host::Reply stats;
  EXPECT_TRUE(wait_until([&] {
    stats = h.call("stats");
    return stats.ok && stats.value["not_answering"] == uc::Json::array({root + "/drive"});
  }, 30s)) << uc::dump_json(stats.value) << stats.error;
  EXPECT_GT(drive.waiting_calls(), 0) << "the drive answered meanwhile";
  EXPECT_EQ(statuses()["failed"], 0);

  drive.answer_again();
  ASSERT_TRUE(wait_until([&] { return statuses()["completed"] == 16; }, 90s)) << uc::dump_json(uc::Json(statuses()));
  for (const auto& [name, count] : stored_counts(*fake)) {
    // The card's photos in flight when its engine was replaced go again
    // under a new slot; each is confirmed once (below).
    if (name.rfind("ok", 0) != 0) continue;
    EXPECT_EQ(count, 1) << name << " sent " << count << " times";
  }
  const auto confirmed = confirmed_slots(*fake);
  const uc::Json uploads = fake->uploads();
  EXPECT_EQ(confirmed.size(), 16u);
  for (auto& [name, keys] : confirmed) {
    ASSERT_EQ(keys.size(), 1u) << name << " confirmed under " << keys.size() << " slots";
    const std::string folder = name.rfind("ok", 0) == 0 ? healthy : card;
    EXPECT_EQ(uploads[keys[0]]["sha256"], support::sha256_file_hex(folder + "/" + name)) << name;
  }
  stats = h.call("stats");
  ASSERT_TRUE(stats.ok) << stats.error;
  EXPECT_EQ(stats.value["not_answering"], uc::Json::array());
  EXPECT_EQ(statuses()["completed"], 16);
  EXPECT_EQ(rows(), 16);
}

// The user tries again and again: a start and a cancel of a job whose
// photo reads hang (every read of its photos is held, as on a drive that
// stopped answering) leave no more threads and open descriptors behind
// than the first try did, and a folder on another drive still goes up
// afterwards while the reads stay held.
TEST_F(UploadCommands, TryingAgainAgainstReadsThatHangPilesNothingUp) {
  const std::string hung = root + "/hung", other = root + "/other";
  make_photos(hung, 6, 3000, "hung");
  std::vector<fs::path> held_photos;
  for (const auto& e : fs::directory_iterator(hung)) held_photos.push_back(e.path());
  fs::create_directories(other);
  support::TmpfsMount other_drive(other, "8m");
  if (!other_drive.ok) GTEST_SKIP() << "cannot mount a file system here: " << other_drive.error;
  make_photos(other, 3, 1000, "other");
  save_settings(signed_in());
  auto& h = start_host();
  support::ReadGate gate(held_photos);
  if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;

  // Each try is cancelled once its engine has got as far as it goes: a read
  // of another photo waits at the gate, or the statistics name the drive
  // whose reads do not come back.
  auto try_once = [&] {
    const size_t reads = gate.held_reads();
    auto started = h.call("start", start_args(hung));
    ASSERT_TRUE(started.ok) << started.error;
    ASSERT_TRUE(wait_until([&] {
      if (gate.held_reads() > reads) return true;
      auto stats = h.call("stats");
      return stats.ok && stats.value["not_answering"].is_array() && !stats.value["not_answering"].empty();
    }, 30s)) << "the try neither read a photo nor found its drive not answering";
    auto cancelled = h.call("cancel_job");
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
  };
  // The first try: a worker's read of a photo hangs.
  auto started = h.call("start", start_args(hung));
  ASSERT_TRUE(started.ok) << started.error;
  ASSERT_TRUE(wait_until([&] { return gate.held_reads() > 0; }, 30s)) << "no worker read a photo";
  ASSERT_TRUE(h.call("cancel_job").ok);
  for (int i = 0; i < 3; ++i) {
    try_once();
    if (HasFatalFailure()) return;
  }
  const std::string proc = "/proc/" + std::to_string(h.pid());
  const size_t threads = entries(proc + "/task"), descriptors = entries(proc + "/fd");

  for (int i = 0; i < 40; ++i) {
    try_once();
    if (HasFatalFailure()) return;
  }
  // A thread or two of the last try may still be ending.
  EXPECT_TRUE(wait_until([&] { return entries(proc + "/task") <= threads + 4 && entries(proc + "/fd") <= descriptors + 4; },
                         30s))
      << "threads " << threads << " -> " << entries(proc + "/task") << ", descriptors " << descriptors << " -> "
      << entries(proc + "/fd");

  auto elsewhere = h.call("start", start_args(other));
  ASSERT_TRUE(elsewhere.ok) << elsewhere.error;
  EXPECT_TRUE(wait_until([&] { return statuses()["completed"] == 3; }, 60s)) << uc::dump_json(uc::Json(statuses()));
  EXPECT_GT(gate.held_reads(), 0u) << "the reads were not held";
  gate.release();
}

// The program raises its soft limit of open files to the hard limit at
// start-up: a start that finds the limit reached fails, whatever it was for.
TEST_F(UploadCommands, TheOpenFileLimitIsRaisedAtStartUp) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit is " << mine.rlim_max;
  save_settings(signed_out());
  {
    rlimit low = mine;
    low.rlim_cur = 256;  // the host inherits it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    start_host();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  }
  std::ifstream in("/proc/" + std::to_string(host->pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line))
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      fields >> soft >> hard;
    }
  EXPECT_EQ(soft, std::to_string(mine.rlim_max));
  EXPECT_EQ(hard, std::to_string(mine.rlim_max));
}

}  // namespace
