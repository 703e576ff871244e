// The upload engine with the real client against the fake studio service
// over loopback, and the queue control commands through the test command
// host. Files are real, the queue is a real SQLite file, and what arrives
// at the service is checked by its SHA-256.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/api/client.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "core/engine/stats.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/state/settings.hpp"
#include "src/state/app_state.hpp"
#include "src/app/setup.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/error_text.hpp"
#include "tests/support/sha256.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using support::sha256_hex;

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  return support::wait_until(pred, limit);
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Row {
  int64_t id;
  std::string path, status, error, key, photo_id;
  int64_t attempts, put_completed;
};

std::vector<Row> read_rows(uc::UploadQueue& q) {
  return q.with_db([](uc::sql::Db& db) {
    auto st = uc::sql::Stmt::prepare(db, "SELECT id, path, status, COALESCE(error,''), COALESCE(key,''), "
                                         "COALESCE(photo_id,''), attempts, put_completed FROM files ORDER BY id");
    std::vector<Row> out;
    while (*st->step())
      out.push_back({st->i64(0), st->text(1), st->text(2), st->text(3), st->text(4), st->text(5), st->i64(6),
                     st->i64(7)});
    return out;
  });
}

class EngineAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    auto q = uc::open_queue(root + "/data/queue.sqlite");
    ASSERT_TRUE(q.ok()) << q.error().text();
    queue = *q;
    auto c = uc::ApiClient::create(fake->http_base(), std::string("test-token"));
    ASSERT_TRUE(c.ok()) << c.error().text();
    api = *c;
    cfg.retry_base = 10ms;
    cfg.idle_wait = 20ms;
    cfg.failed_pass_wait = 20ms;
    cfg.on_nap = [this](uc::NapKind k, uc::Nanos d) {
      if (k != uc::NapKind::Retry) return;
      std::lock_guard lk(mu);
      retry_naps.push_back(d);
    };
  }
  void TearDown() override {
    engine.reset();
    fake.reset();
  }

  std::string write(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(root) / "photos" / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    files[p.string()] = bytes;
    return p.string();
  }
  void enqueue_all(const std::vector<std::string>& paths) {
    std::vector<uc::NewRow> rows;
    for (auto& p : paths) rows.push_back({p, files[p].size(), 1700000000});
    ASSERT_EQ(*queue->enqueue_rows(rows, "f1", "w1"), paths.size());
  }
  void start() {
    auto h = uc::spawn_engine(queue, api, cfg);
    ASSERT_TRUE(h.ok()) << h.error().text();
    engine = *h;
  }
  // Every row has left the states the engine still works on.
  bool settled() {
    return wait_until([&] {
      auto rows = read_rows(*queue);
      for (auto& r : rows)
        if (r.status != "completed" && r.status != "failed") return false;
      return !engine->engine().busy();
    });
  }
  size_t requests_to(const std::string& endpoint) {
    size_t n = 0;
    for (auto& r : fake->requests()) n += r.value("endpoint", "") == endpoint;
    return n;
  }

  support::TempDir tmp{"engine-it-"};
  const std::string root = tmp.path();
  std::unique_ptr<fake::FakeStudio> fake;
  std::shared_ptr<uc::UploadQueue> queue;
  std::shared_ptr<uc::ApiClient> api;
  std::shared_ptr<uc::EngineHandle> engine;
  uc::EngineConfig cfg;
  std::map<std::string, std::string> files;  // path -> bytes
  std::mutex mu;
  std::vector<uc::Nanos> retry_naps;
};

// Same names from two cards, slots answered in a shuffled order: a batch
// never holds one name twice (30 + 30), so every file arrives whole under a
// slot reserved for its own size and type (the fake refuses any other).
TEST_F(EngineAgainstFake, FullPassDeliversExactBytes) {
  fake->set_options({{"slot_order", "shuffle"}});
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    char name[32];
    snprintf(name, sizeof name, "IMG_%04d.JPG", i % 30);  // each name twice: card1 and card2
    paths.push_back(write(std::string(i < 30 ? "card1/" : "card2/") + name,
                          random_bytes(1000 + i * 997 + (i == 7 ? 3 << 20 : 0), i)));
  }
  enqueue_all(paths);
  start();
  ASSERT_TRUE(settled());
  auto uploads = fake->uploads();
  auto rows = read_rows(*queue);
  ASSERT_EQ(rows.size(), 60u);
  std::set<std::string> keys;
  for (auto& r : rows) {
    EXPECT_EQ(r.status, "completed") << r.path << " " << r.error;
    EXPECT_EQ(r.attempts, 1);
    ASSERT_TRUE(uploads.contains(r.key)) << r.path;
    EXPECT_EQ(uploads[r.key]["sha256"], sha256_hex(files[r.path])) << r.path;
    EXPECT_EQ(uploads[r.key]["count"], 1);
    EXPECT_EQ(uploads[r.key]["content_type"], "image/jpeg");
    keys.insert(r.key);
  }
  EXPECT_EQ(keys.size(), 60u);
  EXPECT_EQ(requests_to("reserve"), 2u);  // 30 + 30
  // Confirmations run beside the uploads, so how the photos are split
  // among them depends on timing: each is confirmed once, none left out.
  auto slots = fake->control("GET", "/__control/uploads")["slots"];
  for (const auto& key : keys) EXPECT_EQ(slots[key]["completed"], 1) << key;
  EXPECT_GE(requests_to("complete"), 1u);
  EXPECT_EQ(fake->violations(), uc::Json::array());
  auto st = uc::engine_stats(engine->engine());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->completed, 60u);
  EXPECT_EQ(st->bytes_done, st->bytes_total);
  EXPECT_FALSE(st->eta_s.has_value());
  EXPECT_FALSE(st->last_error.has_value());
}

// Faults of the service, one table: what the row and the last error say.
TEST_F(EngineAgainstFake, RetriesAndErrorTexts) {
  struct Case {
    std::string name;
    uc::Json fault;
    std::string status;
    int64_t attempts;
    std::string error;  // the row's error (exact)
    bool last_error;    // the same text is the engine's last error
    size_t retry_naps;
    size_t reserve_calls;
  } cases[] = {
      {"reserve 503 twice", {{"endpoint", "reserve"}, {"status", 503}, {"count", 2}}, "completed", 1, "", false, 2, 3},
      // The answer is cut after its head (a dropped connection before any
      // answer may be retried by the HTTP library on its own).
      {"reserve answer cut off", {{"endpoint", "reserve"}, {"action", "cut_answer"}}, "completed", 1, "", false, 1, 2},
      {"reserve 400 is final",
       {{"endpoint", "reserve"}, {"status", 400}, {"body", {{"detail", "bad batch"}}}},
       "failed", 0, "reserve: 400 Bad Request: bad batch", true, 0, 1},
      {"reserve 429 every time", {{"endpoint", "reserve"}, {"status", 429}, {"count", 3}}, "failed", 0,
       "reserve: 429 Too Many Requests: injected 429", true, 2, 3},
      {"put dropped mid-body", {{"endpoint", "put"}, {"action", "drop"}}, "completed", 2, "", false, 1, 1},
      {"put 500 three times",
       {{"endpoint", "put"}, {"status", 500}, {"count", 3}, {"body", "disk full"}},
       "failed", 3, "upload: 500 Internal Server Error: disk full", false, 2, 1},
      {"put 403 is final", {{"endpoint", "put"}, {"status", 403}, {"body", "denied"}}, "failed", 1,
       "upload: 403 Forbidden: denied", false, 0, 1},
      {"complete 502 three times", {{"endpoint", "complete"}, {"status", 502}, {"count", 3}}, "failed", 1,
       "complete: 502 Bad Gateway: injected 502", true, 2, 1},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.reset();
    ASSERT_TRUE(queue->clear().ok());
    fake->clear_faults();
    fake->clear_requests();
    retry_naps.clear();
    fake->add_fault(c.fault);
    ++n;
    std::string p = write("case" + std::to_string(n) + ".jpg", random_bytes(200000, n));
    enqueue_all({p});
    start();
    ASSERT_TRUE(settled());
    auto rows = read_rows(*queue);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, c.status);
    EXPECT_EQ(rows[0].attempts, c.attempts);
    EXPECT_EQ(rows[0].error, c.error);
    auto last = engine->engine().last_error();
    if (c.last_error) {
      EXPECT_EQ(last.value_or("<none>"), c.error);
    } else {
      EXPECT_FALSE(last.has_value()) << *last;
    }
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(retry_naps.size(), c.retry_naps);
      for (size_t i = 0; i < retry_naps.size(); ++i) EXPECT_EQ(retry_naps[i], uc::Nanos(10ms) * (1 << i));
    }
    EXPECT_EQ(requests_to("reserve"), c.reserve_calls);
    if (c.status == "completed") {
      EXPECT_EQ(fake->uploads()[rows[0].key]["sha256"], sha256_hex(files[p]));
    }
    if (c.error.rfind("complete:", 0) == 0) {
      EXPECT_EQ(rows[0].put_completed, 1);
    }
    if (c.error.rfind("upload:", 0) == 0) {
      EXPECT_EQ(rows[0].put_completed, 0);
    }
  }
}

// A certificate the client refuses, at the service (the reservation) or at
// the storage (the PUT): the row and the last error say what is wrong with
// it, once, and nothing is stored.
TEST_F(EngineAgainstFake, RowsNameTheRefusedCertificate) {
  std::set<std::string> texts;
  int n = 0;
  for (const auto& c : support::kRefusedCertificates) {
    for (const std::string step : {"reserve", "upload"}) {
      SCOPED_TRACE(std::string(c.cert) + " at " + step);
      engine.reset();
      ASSERT_TRUE(queue->clear().ok());
      const std::string tls_dir = root + "/tls-" + std::to_string(++n);
      fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--tls-cert", c.cert, "--tls-dir", tls_dir});
      if (step == "upload") fake->set_options({{"put_scheme", "https"}});
      uc::HttpTestOptions o;
      o.extra_ca_file = fake->ca_file();
      auto client = uc::ApiClient::create_for_tests(step == "reserve" ? fake->https_base() : fake->http_base(),
                                                    std::string("test-token"), o);
      ASSERT_TRUE(client.ok()) << client.error().text();
      api = *client;
      enqueue_all({write("cert" + std::to_string(n) + ".jpg", random_bytes(5000, n))});
      start();
      ASSERT_TRUE(settled());
      auto rows = read_rows(*queue);
      ASSERT_EQ(rows.size(), 1u);
      const std::string& text = rows[0].error;
      EXPECT_EQ(rows[0].status, "failed");
      EXPECT_EQ(text, step + ": network error: " + c.problem);
      EXPECT_EQ(support::repeated_part(text), "") << text;
      EXPECT_EQ(text.find("sig="), std::string::npos) << text;
      if (step == "reserve") {
        EXPECT_EQ(engine->engine().last_error().value_or("<none>"), text);
      }
      EXPECT_EQ(fake->uploads().size(), 0u);
      texts.insert(text);
    }
  }
  EXPECT_EQ(texts.size(), 6u);
}

TEST_F(EngineAgainstFake, MissingAndChangedFiles) {
  std::string gone = write("gone.jpg", "soon removed");
  std::string grew = write("grew.jpg", random_bytes(5000, 1));
  std::string fine = write("fine.jpg", random_bytes(5000, 2));
  enqueue_all({gone, grew, fine});
  fs::remove(gone);
  std::ofstream(grew, std::ios::binary | std::ios::app) << "more bytes from a camera still writing";
  start();
  ASSERT_TRUE(settled());
  auto rows = read_rows(*queue);
  EXPECT_EQ(rows[0].status + "|" + rows[0].error, "failed|file not found (card removed?)");
  EXPECT_EQ(rows[0].photo_id, "");  // no slot was reserved for it
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_EQ(rows[1].error,
            "upload: Source file changed after it was queued. Wait for the camera copy to finish and retry.");
  EXPECT_EQ(rows[1].attempts, 1);
  EXPECT_EQ(rows[2].status, "completed");
  // The changed file was refused before any byte was sent.
  EXPECT_EQ(requests_to("put"), 1u);
  auto reserves = fake->requests();
  for (auto& r : reserves) {
    if (r["endpoint"] == "reserve") {
      EXPECT_EQ(r["body"].get<std::string>().find("gone.jpg"), std::string::npos);
    }
  }
}

// The application's start_engine in camera mode: the camera's token and
// function, the camera endpoints.
TEST_F(EngineAgainstFake, CameraModeUsesTheCameraEndpoints) {
  auto paired = api->pair_camera("PAIR-1234", "test rig");
  ASSERT_TRUE(paired.ok()) << paired.error().text();
  app::Settings s;
  s.api_base = fake->http_base();
  app::CameraCredential cam;
  cam.upload_token = paired->upload_token;
  cam.session = paired->session;
  s.camera = cam;
  app::AppState state(root + "/settings.json", queue, s);
  std::string p = write("tether/cam.jpg", random_bytes(3000, 9));
  enqueue_all({p});
  ASSERT_TRUE(support::start_engine(state).ok());
  ASSERT_TRUE(wait_until([&] { return read_rows(*queue)[0].status == "completed"; }));
  EXPECT_EQ(requests_to("reserve"), 1u);
  bool camera_path = false;
  for (auto& r : fake->requests())
    if (r["endpoint"] == "reserve") camera_path = r["path"] == "/camera/uploads";
  EXPECT_TRUE(camera_path);
  EXPECT_TRUE(app::engine_running(state));
  // The stats hold the engine lock while they read; the engine stays
  // replaceable afterwards.
  auto st = app::upload_stats(state);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->completed, 1u);
  state.engine.set(nullptr);  // dropping the handle stops and joins the engine
}

// The commands through the real dispatcher in the test command host.
class QueueCommands : public ::testing::Test {
 protected:
  void SetUp() override { fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"}); }
  void TearDown() override {
    host.reset();
    fake.reset();
  }
  void save_settings(bool signed_in) {
    data.save(signed_in ? support::signed_in(fake->http_base()) : support::signed_out(fake->http_base()));
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = root + "/photos/" + name;
    fs::create_directories(root + "/photos");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::shared_ptr<uc::UploadQueue> queue() {
    auto q = uc::open_queue(data.queue_path());
    EXPECT_TRUE(q.ok());
    return *q;
  }
  uc::Json stats() {
    auto r = host->call("stats");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }

  support::TempDir tmp{"queue-cmd-it-"};
  const std::string root = tmp.path();
  support::DataHome data{root + "/data"};
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<host::CommandHost> host;
};

TEST_F(QueueCommands, FailRetryPauseAndStats) {
  save_settings(true);
  std::map<std::string, std::string> files = {
      {"a.jpg", random_bytes(70000, 1)}, {"b.jpg", random_bytes(80000, 2)}, {"c.jpg", random_bytes(90000, 3)}};
  std::vector<std::string> paths;
  for (auto& [n, b] : files) paths.push_back(write(n, b));
  {
    auto q = queue();
    std::vector<uc::NewRow> rows;
    for (auto& p : paths) rows.push_back({p, files[fs::path(p).filename()].size(), 1});
    ASSERT_EQ(*q->enqueue_rows(rows, "f1", "w1"), 3u);
  }
  // Every confirmation fails for good; c.jpg is gone when the engine looks.
  fake->add_fault({{"endpoint", "complete"}, {"status", 500}, {"count", 3}});
  fs::remove(paths[2]);
  host = std::make_unique<host::CommandHost>(data.home, root + "/host.log");

  // No engine: the ticker still reports the queue twice a second.
  ASSERT_TRUE(host->wait_event("upload-progress", 5s, 2));
  auto idle = host->events("upload-progress").back();
  EXPECT_EQ(idle["queued"], 3);
  EXPECT_EQ(idle["running"], false);
  auto s0 = stats();
  EXPECT_EQ(s0["total"], 3);
  EXPECT_EQ(s0["speed_bps"], 0.0);
  EXPECT_TRUE(s0["eta_s"].is_null());
  EXPECT_TRUE(s0["last_error"].is_null());

  auto r = host->call("resume");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.value.is_null());
  ASSERT_TRUE(wait_until([&] { return stats()["failed"] == 3; }));
  EXPECT_EQ(stats()["last_error"], "complete: 500 Internal Server Error: injected 500");

  auto failed = host->call("failed_list");
  ASSERT_TRUE(failed.ok) << failed.error;
  ASSERT_EQ(failed.value.size(), 3u);
  EXPECT_EQ(failed.value[0]["filename"], "a.jpg");
  EXPECT_EQ(failed.value[0]["path"], paths[0]);
  EXPECT_EQ(failed.value[0]["size"], 70000);
  EXPECT_EQ(failed.value[0]["attempts"], 1);
  EXPECT_EQ(failed.value[0]["error"], "complete: 500 Internal Server Error: injected 500");
  EXPECT_EQ(failed.value[2]["error"], "file not found (card removed?)");
  EXPECT_EQ(failed.value[2]["attempts"], 0);

  // Put c.jpg back and retry: a and b only need confirming again, c starts
  // over.
  write("c.jpg", files["c.jpg"]);
  fake->clear_requests();
  auto retried = host->call("retry_failed");
  ASSERT_TRUE(retried.ok) << retried.error;
  EXPECT_EQ(retried.value, 3);
  ASSERT_TRUE(wait_until([&] { return stats()["completed"] == 3; }));
  size_t puts = 0;
  for (auto& q : fake->requests()) puts += q["endpoint"] == "put";
  EXPECT_EQ(puts, 1u);  // only c.jpg was sent again
  auto uploads = fake->uploads();
  for (auto& row : read_rows(*queue())) {
    auto name = fs::path(row.path).filename().string();
    EXPECT_EQ(uploads[row.key]["sha256"], sha256_hex(files[name])) << name;
    EXPECT_EQ(uploads[row.key]["count"], 1) << name;
  }
  auto done = stats();
  EXPECT_TRUE(done["last_error"].is_null());
  EXPECT_EQ(done["bytes_done"], 240000);

  // Pause and resume act on the running engine.
  ASSERT_TRUE(host->call("pause").ok);
  EXPECT_EQ(stats()["paused"], true);
  ASSERT_TRUE(host->call("resume").ok);
  EXPECT_EQ(stats()["paused"], false);
  auto empty = host->call("failed_list");
  EXPECT_EQ(empty.value, uc::Json::array());
  EXPECT_EQ(host->call("retry_failed").value, 0);
}

TEST_F(QueueCommands, ResumeAndRetryWithoutSignIn) {
  save_settings(false);
  {
    auto q = queue();
    std::vector<uc::NewRow> rows{{write("x.jpg", "x"), 1, 1}};
    ASSERT_EQ(*q->enqueue_rows(rows, "f1", "w1"), 1u);
    ASSERT_TRUE(q->mark_failed(1, "upload: earlier").ok());
  }
  host = std::make_unique<host::CommandHost>(data.home, root + "/host.log");
  ASSERT_TRUE(host->call("pause").ok);  // nothing to pause: still null
  auto r = host->call("resume");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not signed in");
  // The row is changed even though no engine can be started.
  auto retried = host->call("retry_failed");
  EXPECT_FALSE(retried.ok);
  EXPECT_EQ(retried.error, "not signed in");
  EXPECT_EQ(stats()["queued"], 1);
  EXPECT_EQ(stats()["running"], false);
}

}  // namespace
