// The fixture of the upload job command suites: a data folder of its own,
// the fake studio service on loopback and the test command host, with what
// the cases read back (the host's queue rows, what the fake received).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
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

namespace upload_it {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using support::read_file;
using support::start_args;
using support::write_file;


// Each look reads the host's queue file or asks the fake: 20 a second will do.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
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

  host::CommandHost& start_host(std::vector<std::string> host_args = {}) {
    host.reset();
    host = std::make_unique<host::CommandHost>(data_home, root + "/host.log", std::move(host_args));
    return *host;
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

// Slots the service confirmed, by file name.
inline std::map<std::string, std::vector<std::string>> confirmed_slots(fake::FakeStudio& fake) {
  std::map<std::string, std::vector<std::string>> out;
  const uc::Json all = fake.control("GET", "/__control/uploads");
  for (auto& [key, slot] : all["slots"].items())
    if (slot["completed"].get<int>() > 0) out[slot["filename"].get<std::string>()].push_back(key);
  return out;
}

}  // namespace upload_it
