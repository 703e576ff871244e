// Reliability of the upload road: the process that runs the engine (the
// test command host, with the real setup step and commands) is killed with
// SIGKILL at random moments during a real upload to the fake studio
// service, started again and resumed, several times over. In the end every
// file must be at the service with its exact bytes, confirmed, and no row
// may be left "reserved" or "uploading". The second run does the same while
// the service answers 5% of calls with 503 and drops 2% of connections
// mid-body; everything must complete after the engine's own retries plus at
// most one retry_failed.
//
// Size: RELIABILITY_FILES (default 60: more than one batch of 50, so kills
// also land while the next batch is reserved ahead and stored files are
// confirmed beside the uploads) files, RELIABILITY_ROUNDS (default 5) kills
// per run; RELIABILITY_SEED fixes the random moments (it is printed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "core/engine/queue.hpp"
#include "src/state/settings.hpp"
#include "src/app/setup.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : dflt;
}

using support::sha256_hex;

struct Row {
  std::string path, status, key, error;
};

// How long the slowed service holds every PUT (kSlowPuts).
constexpr int kPutDelayMs = 150;

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    n_files = env_int("RELIABILITY_FILES", 60);
    rounds = env_int("RELIABILITY_ROUNDS", 5);
    seed = static_cast<uint32_t>(env_int("RELIABILITY_SEED", static_cast<int>(std::random_device{}() & 0x7fffffff)));
    std::printf("RELIABILITY_SEED=%u files=%d rounds=%d\n", seed, n_files, rounds);
    rng.seed(seed);
  }
  void TearDown() override {
    host.reset();
    fake.reset();
    if (HasFailure()) {
      tmp.keep();
      std::printf("kept %s for inspection\n", root.c_str());
    }
  }

  void prepare(std::vector<std::string> fake_args) {
    fake_args.push_back("--no-tls");
    fake = std::make_unique<fake::FakeStudio>(fake_args, 1800);
    data.save(support::signed_in(fake->http_base()));
    fs::create_directories(root + "/photos");
    std::uniform_int_distribution<size_t> size(64 << 10, 1536 << 10);
    std::vector<uc::NewRow> rows;
    std::vector<std::string> paths;
    for (int i = 0; i < n_files; ++i) {
      std::string bytes(size(rng), '\0');
      for (size_t k = 0; k < bytes.size(); k += 8) bytes[k] = static_cast<char>(rng());
      std::string p = root + "/photos/IMG_" + std::to_string(1000 + i) + ".JPG";
      std::ofstream(p, std::ios::binary) << bytes;
      files[p] = bytes;
      paths.push_back(p);
    }
    for (auto& p : paths) rows.push_back({p, files[p].size(), 1700000000});
    auto q = uc::open_queue(data.queue_path());
    ASSERT_TRUE(q.ok());
    ASSERT_EQ(*(*q)->enqueue_rows(rows, "f1", "w1"), rows.size());
  }

  uc::Json stats() {
    auto r = host->call("stats");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
  // Starts the host (its setup step repairs the queue) and the engine.
  void start_and_resume() {
    host = std::make_unique<host::CommandHost>(data.home, root + "/host.log");
    auto r = host->call("resume");
    ASSERT_TRUE(r.ok) << r.error;
  }
  // Kills the process at random moments while it uploads.
  // Answers how many kills hit the process while files were still on
  // their way (rows left mid-flight or waiting).
  int kill_rounds() {
    // Every other round runs longer (up to 3 s, and at most four fifths of
    // a whole pass of slowed PUTs, three at a time), so kills also come once
    // the next batch is reserved ahead and stored files are being confirmed
    // beside the uploads; the first, short one lands before any transfer
    // could end.
    const int longest = std::max(700, std::min(3000, n_files * kPutDelayMs * 4 / (3 * 5)));
    std::printf("kills 30 to 700 ms after each start, every other round up to %d ms\n", longest);
    std::uniform_int_distribution<int> short_ms(30, 700), long_ms(30, longest);
    int mid_upload = 0;
    for (int i = 0; i < rounds; ++i) {
      start_and_resume();
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 ? long_ms(rng) : short_ms(rng)));
      host->kill_now();
      host.reset();
      std::map<std::string, int> by_status;
      for (auto& r : rows()) ++by_status[r.status];
      std::printf("kill %d: %d completed, %d in flight (reserved/uploading/uploaded), %d queued, %d failed\n", i + 1,
                  by_status["completed"], by_status["reserved"] + by_status["uploading"] + by_status["uploaded"],
                  by_status["queued"], by_status["failed"]);
      if (by_status["completed"] < n_files) ++mid_upload;
    }
    return mid_upload;
  }
  // The engine has nothing left to do but what failed for good.
  bool settled() {
    return support::wait_until(
        [&] {
          auto s = stats();
          return s["queued"] == 0 && s["uploading"] == 0 && s["uploaded"] == 0 && s["running"] == false;
        },
        600s, 100ms);
  }
  std::vector<Row> rows() {
    auto q = uc::open_queue(data.queue_path());
    EXPECT_TRUE(q.ok());
    return (*q)->with_db([](uc::sql::Db& db) {
      auto st = uc::sql::Stmt::prepare(
          db, "SELECT path, status, COALESCE(key,''), COALESCE(error,'') FROM files ORDER BY id");
      std::vector<Row> out;
      while (*st->step()) out.push_back({st->text(0), st->text(1), st->text(2), st->text(3)});
      return out;
    });
  }
  void check_everything_arrived() {
    host->kill_now();
    host.reset();
    uc::Json control = fake->control("GET", "/__control/uploads");
    auto rs = rows();
    ASSERT_EQ(rs.size(), files.size());
    for (auto& r : rs) {
      EXPECT_EQ(r.status, "completed") << r.path << ": " << r.error;
      ASSERT_TRUE(control["uploads"].contains(r.key)) << r.path;
      EXPECT_EQ(control["uploads"][r.key]["sha256"], sha256_hex(files[r.path])) << r.path;
      EXPECT_GE(control["slots"][r.key]["completed"].get<int>(), 1) << r.path;
    }
  }

  support::TempDir tmp{"reliability-"};
  const std::string root = tmp.path();
  support::DataHome data{root + "/data"};
  int n_files = 0, rounds = 0;
  uint32_t seed = 0;
  std::mt19937 rng;
  std::map<std::string, std::string> files;
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<host::CommandHost> host;
};

// Every PUT waits before the service reads its body: a whole pass over the
// files then takes longer than the latest kill moment, so the first kill
// always lands in the middle of transfers, however fast the machine.
const std::string kSlowPuts = R"({"endpoint":"put","delay_ms":)" + std::to_string(kPutDelayMs) + R"(,"count":0})";

TEST_F(Reliability, KilledAtRandomMomentsAndResumed) {
  prepare({"--fault", kSlowPuts});
  EXPECT_GT(kill_rounds(), 0) << "no kill came before the upload had finished";
  start_and_resume();
  ASSERT_TRUE(settled());
  auto s = stats();
  EXPECT_EQ(s["completed"], n_files) << s.dump();
  EXPECT_EQ(s["failed"], 0) << s.dump();
  check_everything_arrived();
}

TEST_F(Reliability, KilledWhileTheServiceFails) {
  prepare({"--fault", kSlowPuts, "--random-503", "5", "--random-drop", "2", "--random-seed", std::to_string(seed)});
  EXPECT_GT(kill_rounds(), 0) << "no kill came before the upload had finished";
  start_and_resume();
  ASSERT_TRUE(settled());
  int failed = stats()["failed"].get<int>();
  std::printf("failed after the engine's own retries: %d\n", failed);
  if (failed > 0) {
    auto r = host->call("retry_failed");
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(settled());
  }
  auto s = stats();
  EXPECT_EQ(s["completed"], n_files) << s.dump();
  check_everything_arrived();
}

// The service stalls every upload: the stop answers at once, with the
// statistics alongside, and a new start afterwards brings every file whole.
TEST_F(Reliability, StalledThenCancelledThenStartedAgain) {
  prepare({});
  fake->hold("put");
  start_and_resume();
  ASSERT_TRUE(support::wait_until(
      [&] {
        const uc::Json r = fake->requests();
        for (auto& q : r)
          if (q.value("endpoint", "") == "put") return true;
        return false;
      },
      60s, 50ms));
  int cancel = host->send("cancel_job", uc::Json::object());
  int st = host->send("stats", uc::Json::object());
  auto s = host->wait_reply(st, 10s);
  auto c = host->wait_reply(cancel, 10s);
  ASSERT_TRUE(s.ok) << s.error;
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(rows().empty());

  fake->control("DELETE", "/__control/faults");
  auto started = host->call("start", support::start_args(root + "/photos"));
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_EQ(started.value["enqueued"], n_files);
  ASSERT_TRUE(settled());
  EXPECT_EQ(stats()["completed"], n_files);
  check_everything_arrived();
}

}  // namespace
