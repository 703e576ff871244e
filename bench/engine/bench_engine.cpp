// Upload benchmark: the engine against `curl --parallel --parallel-max 3
// -H 'Expect:'` PUTting the same files to the same storage server on
// loopback, side by side in one run, plus the progress ticker's cost.
//
// Storage is nginx with WebDAV PUT into a RAM folder (much faster than the
// test fixture's Python service, so the clients are what is measured); the
// reservations and confirmations go to bench_service.py, which hands out
// slots on that nginx. Both clients read the same files from the page cache.
//
//   bench_engine [--full] [--reps N] [--only NAME]
//
// Scenarios (full size / default size):
//   big     48 x 16 MiB        / 12 x 16 MiB     target: engine within 1.05x of curl
//   small   1000 x 256 KiB     / 200 x 256 KiB   target: within 1.25x
//   mixed   1 x 200 MiB + 49 small / 1 x 50 MiB + 49 small   reported
// and the ticker: one pass (statistics + event) on a 100,000-row queue
// (10,000 by default) with an idle engine, as CPU per second at 2 passes/s.
//
// Figures are printed, not asserted (a busy machine must not fail a build).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/api/client.hpp"
#include "common/log.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/dispatch/app.hpp"
#include "src/upload/tickers.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef BENCH_DIR
#error "BENCH_DIR must name this folder"
#endif

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using support::process_cpu_seconds;
using support::to_seconds;
using support::thread_cpu_seconds;

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_engine: %s\n", msg.c_str());
  std::exit(1);
}

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args, bool pipe_out, const std::string& err_file = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int fds[2] = {-1, -1};
  if (pipe_out) {
    if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  Child c;
  if (posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&fa);
  if (pipe_out) {
    close(fds[1]);
    c.out = fds[0];
  }
  return c;
}

std::string read_line(int fd) {
  std::string line;
  auto end = Clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  return line.substr(0, line.find('\n'));
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

struct Servers {
  fs::path dir;    // nginx prefix and config
  fs::path store;  // RAM folder the PUTs land in
  Child nginx, service;
  int nginx_port = 0;
  int service_port = 0;

  void start(const fs::path& work) {
    dir = work / "nginx";
    store = fs::path("/dev/shm") / work.filename();
    fs::create_directories(dir);
    fs::create_directories(store / "store");
    fs::create_directories(store / "body");
    nginx_port = free_port();
    std::ofstream conf(dir / "nginx.conf");
    conf << "user root;\nworker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "error.log").string()
         << ";\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n  client_body_temp_path "
         << (store / "body").string()
         << ";\n  client_max_body_size 0;\n  client_body_buffer_size 1m;\n  keepalive_requests 100000;\n"
            "  server {\n    listen 127.0.0.1:"
         << nginx_port << ";\n    location /store/ { root " << store.string()
         << "; dav_methods PUT; create_full_put_path on; }\n  }\n}\n";
    conf.close();
    nginx = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                   (dir / "error.log").string()},
                  false, (dir / "stderr.log").string());
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!port_open(nginx_port))
      if (Clock::now() > end) die("nginx did not start (see " + (dir / "error.log").string() + ")");
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service = spawn({"python3", std::string(BENCH_DIR) + "/bench_service.py", "--store",
                     "http://127.0.0.1:" + std::to_string(nginx_port) + "/store/engine", "--parent-pid",
                     std::to_string(getpid())},
                    true);
    std::string line = read_line(service.out);
    auto pos = line.find("\"port\":");
    if (pos == std::string::npos) die("bench service did not start: " + line);
    service_port = std::stoi(line.substr(pos + 7));
  }
  std::string url(const std::string& rel) const {
    return "http://127.0.0.1:" + std::to_string(nginx_port) + "/store/" + rel;
  }
  void clear_store() {
    for (auto& e : fs::directory_iterator(store / "store")) fs::remove_all(e.path());
  }
  uint64_t stored_bytes() {
    uint64_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(store / "store"))
      if (e.is_regular_file()) n += e.file_size();
    return n;
  }
  void stop() {
    for (Child* c : {&service, &nginx}) {
      if (c->pid > 0) {
        kill(c->pid, SIGTERM);
        int st;
        waitpid(c->pid, &st, 0);
        c->pid = -1;
      }
    }
    std::error_code ec;
    fs::remove_all(store, ec);
  }
};

struct Scenario {
  std::string name;
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  uint64_t total = 0;
  double target;  // 0: report only
};

Scenario make_files(const fs::path& dir, const std::string& name, const std::vector<uint64_t>& sizes, double target) {
  Scenario s{name, {}, sizes, 0, target};
  fs::create_directories(dir / name);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < sizes.size(); ++i) {
    char fname[64];
    std::snprintf(fname, sizeof fname, "IMG_%05zu.JPG", i);
    fs::path p = dir / name / fname;
    std::ofstream f(p, std::ios::binary);
    uint64_t left = sizes[i];
    while (left > 0) {
      for (size_t k = 0; k < block.size(); k += 8) *reinterpret_cast<uint64_t*>(&block[k]) = rng();
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      f.write(block.data(), n);
      left -= n;
    }
    s.paths.push_back(p.string());
    s.total += sizes[i];
  }
  return s;
}

struct Run {
  double wall = 0, cpu = 0;
  double service = 0;  // engine only: reserve and complete calls
};

Run run_curl(const Scenario& s, Servers& srv, const fs::path& work) {
  fs::path cfg = work / ("curl-" + s.name + ".cfg");
  {
    std::ofstream f(cfg);
    for (size_t i = 0; i < s.paths.size(); ++i)
      f << "upload-file = \"" << s.paths[i] << "\"\nurl = \"" << srv.url("curl/" + std::to_string(i) + "-" +
                                                                         fs::path(s.paths[i]).filename().string())
        << "\"\noutput = \"/dev/null\"\n";
  }
  auto t0 = Clock::now();
  Child c = spawn({"curl", "--parallel", "--parallel-max", "3", "-H", "Expect:", "-H", "Content-Type: image/jpeg",
                   "--fail", "-s", "-S", "-K", cfg.string()},
                  false, (work / "curl.err").string());
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  Run r;
  r.wall = to_seconds(Clock::now() - t0);
  r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed (see " + (work / "curl.err").string() + ")");
  return r;
}

// Forwards to the real client and counts the confirmed photos, so the
// benchmark learns the end without polling the queue (which would compete
// with the engine for the queue's lock).
class CountingApi final : public uc::UploadApi {
 public:
  explicit CountingApi(std::shared_ptr<uc::UploadApi> inner) : inner_(std::move(inner)) {}
  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string& f,
                                                  const std::vector<uc::ReserveItem>& items) override {
    auto t0 = Clock::now();
    auto r = inner_->reserve(f, items);
    service_s_ += to_seconds(Clock::now() - t0);
    return r;
  }
  uc::Status put(const std::string& url, const std::string& path, const std::string& ct, uint64_t size,
                 std::shared_ptr<std::atomic<uint64_t>> counter) override {
    auto r = inner_->put(url, path, ct, size, std::move(counter));
    if (!r.ok()) failed_ = true;
    return r;
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>& ids) override {
    auto t0 = Clock::now();
    auto r = inner_->complete(ids);
    service_s_ += to_seconds(Clock::now() - t0);
    std::lock_guard lk(mu_);
    if (r.ok()) confirmed_ += ids.size();
    else failed_ = true;
    cv_.notify_all();
    return r;
  }
  // Waits until `n` photos are confirmed; false on a failure.
  bool wait_for(size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::minutes(10), [&] { return confirmed_ >= n || failed_; });
    return confirmed_ >= n;
  }

 private:
  std::shared_ptr<uc::UploadApi> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t confirmed_ = 0;
  std::atomic<bool> failed_{false};

 public:
  // Time the engine thread spent waiting for reservations and confirmations.
  double service_s_ = 0;
};

Run run_engine(const Scenario& s, Servers& srv, const fs::path& work, int rep) {
  fs::path db = work / ("queue-" + s.name + "-" + std::to_string(rep) + ".sqlite");
  auto q = uc::open_queue(db.string());
  if (!q.ok()) die(q.error().text());
  std::vector<uc::NewRow> rows;
  for (size_t i = 0; i < s.paths.size(); ++i) rows.push_back({s.paths[i], s.sizes[i], 1700000000});
  if (!(*q)->enqueue_rows(rows, "f1", "w1").ok()) die("enqueue");
  auto client = uc::ApiClient::create("http://127.0.0.1:" + std::to_string(srv.service_port), std::string("bench"));
  if (!client.ok()) die(client.error().text());
  auto api = std::make_shared<CountingApi>(*client);
  double c0 = process_cpu_seconds();
  auto t0 = Clock::now();
  auto h = uc::spawn_engine(*q, api);
  if (!h.ok()) die(h.error().text());
  if (!api->wait_for(rows.size())) die("an upload failed: " + (*h)->engine().last_error().value_or("(see the rows)"));
  // The confirmation's own commit follows the answer.
  while ((*q)->counts()->completed != rows.size()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  Run r;
  r.wall = to_seconds(Clock::now() - t0);
  r.cpu = process_cpu_seconds() - c0;
  (*h)->stop();
  r.service = api->service_s_;
  return r;
}

class SinkShell final : public support::QuietShell {
 public:
  size_t bytes = 0;
  // What the shell does with an event before handing it to the page.
  void emit(const std::string& event, const uc::Json& payload) override { bytes += uc::dump_json(payload).size(); }
};

void ticker_cost(const fs::path& work, size_t rows_n) {
  auto q = uc::open_queue((work / "ticker.sqlite").string());
  if (!q.ok()) die(q.error().text());
  std::vector<std::string> paths;
  std::vector<uc::NewRow> rows;
  for (size_t i = 0; i < rows_n; ++i) paths.push_back("/media/card/DCIM/" + std::to_string(i) + ".JPG");
  for (size_t i = 0; i < rows_n; ++i) rows.push_back({paths[i], 4'000'000 + i, 1700000000});
  (void)(*q)->with_db([](uc::sql::Db& db) { return db.exec("BEGIN"); });
  (void)(*q)->enqueue_rows(rows, "f1", "w1");
  (void)(*q)->with_db([](uc::sql::Db& db) {
    (void)db.exec("UPDATE files SET status='completed', put_completed=1, photo_id='p' WHERE id % 10 <> 0");
    (void)db.exec("UPDATE files SET status='failed', error='upload: 500 Internal Server Error' WHERE id % 10 = 0");
    return db.exec("COMMIT");
  });
  SinkShell shell;
  app::App application(shell);
  application.state = std::make_shared<app::AppState>((work / "settings.json").string(), *q, app::Settings{});
  auto measure = [&](const char* what) {
    app::progress_tick(application);  // the first pass builds the connection's tally
    const int passes = 200;
    double c0 = thread_cpu_seconds();
    for (int i = 0; i < passes; ++i) app::progress_tick(application);
    double per = (thread_cpu_seconds() - c0) / passes;
    std::printf("ticker pass on %zu rows, %s: %.3f ms CPU; at 2 passes/s %.3f%% of one core\n", rows_n, what,
                per * 1e3, per * 2 * 100);
  };
  measure("no engine");
  auto api = uc::ApiClient::create("http://127.0.0.1:9", std::string("bench"));
  if (!app::start_engine_with(*application.state, *api).ok()) die("engine");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach its idle nap
  measure("idle engine");
  application.state->engine.set(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  uc::http_global_init();
  uc::log::init("warn", false);
  bool full = false;
  int reps = 3;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--full") full = true;
    else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--full] [--reps N] [--only big|small|mixed|ticker]\n", argv[0]);
      return 2;
    }
  }
  support::TempDir work_dir("bench-engine-");
  const fs::path work = work_dir.path();
  const uint64_t MiB = 1 << 20, KiB = 1 << 10;

  if (only.empty() || only != "ticker") {
    Servers srv;
    srv.start(work);
    std::vector<Scenario> scenarios;
    auto want = [&](const char* n) { return only.empty() || only == n; };
    if (want("big")) scenarios.push_back(make_files(work, "big", std::vector<uint64_t>(full ? 48 : 12, 16 * MiB), 1.05));
    if (want("small"))
      scenarios.push_back(make_files(work, "small", std::vector<uint64_t>(full ? 1000 : 200, 256 * KiB), 1.25));
    if (want("mixed")) {
      std::vector<uint64_t> sizes{(full ? 200 : 50) * MiB};
      for (int i = 0; i < 49; ++i) sizes.push_back(256 * KiB + i * 4096);
      scenarios.push_back(make_files(work, "mixed", sizes, 0));
    }
    for (auto& s : scenarios) {
      std::vector<Run> curl_runs, engine_runs;
      for (int r = 0; r < reps; ++r) {
        // Alternate the order so neither client always runs on a warmer machine.
        if (r % 2 == 0) {
          srv.clear_store();
          curl_runs.push_back(run_curl(s, srv, work));
          srv.clear_store();
          engine_runs.push_back(run_engine(s, srv, work, r));
        } else {
          srv.clear_store();
          engine_runs.push_back(run_engine(s, srv, work, r));
          if (srv.stored_bytes() != s.total) die("the engine's bytes at the store do not add up");
          srv.clear_store();
          curl_runs.push_back(run_curl(s, srv, work));
        }
      }
      auto best = [](std::vector<Run>& v) {
        return *std::min_element(v.begin(), v.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
      };
      Run c = best(curl_runs), e = best(engine_runs);
      double gib = double(s.total) / double(1ull << 30);
      std::printf("%-6s %5zu files %8.1f MiB: curl %.3f s, engine %.3f s, ratio %.3fx%s; CPU s/GiB curl %.2f, "
                  "engine %.2f (best of %d; the engine waited %.3f s for reservations and confirmations)\n",
                  s.name.c_str(), s.paths.size(), double(s.total) / MiB, c.wall, e.wall, e.wall / c.wall,
                  s.target > 0 ? (" (target " + std::to_string(s.target).substr(0, 4) + "x)").c_str() : "",
                  c.cpu / gib, e.cpu / gib, reps, e.service);
      std::fflush(stdout);
    }
    srv.stop();
  }
  if (only.empty() || only == "ticker") ticker_cost(work, full ? 100000 : 10000);
  return 0;
}
