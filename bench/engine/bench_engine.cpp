// Upload benchmark: the application against `curl --parallel
// --parallel-immediate --parallel-max 3 -H 'Expect:'` PUTting the same files
// to the same storage server on loopback, in interleaved pairs, plus the progress ticker's cost.
//
// Storage is nginx with WebDAV PUT into a RAM folder (much faster than the
// test fixture's Python service, so the clients are what is measured); the
// reservations and confirmations go to bench_service.py, which hands out
// slots on that nginx. Both clients read the same files from the page cache.
// For HTTPS runs each side's TLS connections are counted (nginx's log for
// the storage, the service's own count), with how many resumed a session.
//
//   bench_engine [--full] [--reps N] [--only NAME] [--no-tls]
//
// Plain HTTP, end to end: the `start` command's work (scan, queue, job saved,
// engine and watcher started) until the queue shows every row completed,
// against curl from its start to its exit. HTTPS (nginx and the service with
// a test certificate): the engine on a queue filled beforehand, with a client
// that trusts the test certificate (the shipped client trusts only the public
// roots, so `start` cannot reach a test server), against curl --cacert.
// After every run of either side every stored file is checked: the right
// count, each file's SHA-256 equal to its source.
//
// Scenarios (full size / default size):
//   big     48 x 16 MiB        / 12 x 16 MiB     goal: median <= 1.0x
//   small   1000 x 256 KiB     / 200 x 256 KiB   goal: median <= 1.2x
//   mixed   1 x 200 MiB + 49 small / 1 x 50 MiB + 49 small   goal: median <= 1.2x
// and the ticker: one pass (statistics + event) on a 100,000-row queue
// (10,000 by default) with an idle engine, as CPU per second at 2 passes/s.
//
// Each ratio is printed as min / median / max over the pairs. Figures are
// reported, not judged (a busy machine must not fail a build); a wrong or
// missing byte at the store ends the run with status 1.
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
#include <map>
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
#include "bench/spread.hpp"
#include "src/commands/upload.hpp"
#include "src/dispatch/app.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/tickers.hpp"
#include "src/upload/watcher_slot.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/sha256.hpp"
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

bool run_quiet(const std::vector<std::string>& args) {
  Child c = spawn(args, false);
  int st = 0;
  waitpid(c.pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct Servers {
  fs::path dir;    // nginx prefix and config
  fs::path store;  // RAM folder the PUTs land in
  fs::path cert, key;
  Child nginx, service;
  int nginx_port = 0, nginx_tls_port = 0;
  int service_port = 0, service_tls_port = 0;
  bool tls = true;

  void start(const fs::path& work) {
    dir = work / "nginx";
    store = fs::path("/dev/shm") / work.filename();
    fs::create_directories(dir);
    fs::create_directories(store / "store");
    fs::create_directories(store / "body");
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    if (tls && !run_quiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}))
      die("openssl could not make the test certificate");
    nginx_port = free_port();
    nginx_tls_port = free_port();
    std::ofstream conf(dir / "nginx.conf");
    const std::string location = "    location /store/ { root " + store.string() +
                                 "; dav_methods PUT; create_full_put_path on; }\n";
    // Each request's port, connection and whether its TLS session was
    // resumed: the bench counts each side's connections and handshakes.
    conf << "user root;\nworker_processes 4;\ndaemon off;\npid " << (dir / "nginx.pid").string()
         << ";\nerror_log " << (dir / "error.log").string()
         << ";\nevents { worker_connections 1024; }\nhttp {\n"
            "  log_format conns '$server_port $connection $ssl_session_reused';\n  access_log "
         << access_log().string() << " conns;\n  client_body_temp_path " << (store / "body").string()
         << ";\n  client_max_body_size 0;\n  client_body_buffer_size 1m;\n  keepalive_requests 100000;\n"
            "  server {\n    listen 127.0.0.1:"
         << nginx_port << ";\n" << location << "  }\n";
    if (tls)
      conf << "  server {\n    listen 127.0.0.1:" << nginx_tls_port << " ssl;\n    ssl_certificate " << cert.string()
           << ";\n    ssl_certificate_key " << key.string() << ";\n" << location << "  }\n";
    conf << "}\n";
    conf.close();
    nginx = spawn({"nginx", "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                   (dir / "error.log").string()},
                  false, (dir / "stderr.log").string());
    auto end = Clock::now() + std::chrono::seconds(10);
    while (!port_open(nginx_port) || (tls && !port_open(nginx_tls_port)))
      if (Clock::now() > end) die("nginx did not start (see " + (dir / "error.log").string() + ")");
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> args{"python3", std::string(BENCH_DIR) + "/bench_service.py", "--store",
                                  url("engine"), "--parent-pid", std::to_string(getpid())};
    if (tls)
      for (const std::string& a : {std::string("--tls-cert"), cert.string(), std::string("--tls-key"), key.string(),
                                    std::string("--store-tls"), url("engine", true)})
        args.push_back(a);
    service = spawn(args, true);
    std::string line = read_line(service.out);
    auto pos = line.find("\"port\":");
    if (pos == std::string::npos) die("bench service did not start: " + line);
    service_port = std::stoi(line.substr(pos + 7));
    pos = line.find("\"tls_port\":");
    if (tls && pos != std::string::npos) service_tls_port = std::atoi(line.c_str() + pos + 11);
  }
  fs::path access_log() const { return dir / "access.log"; }
  std::string url(const std::string& rel, bool over_tls = false) const {
    return std::string(over_tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(over_tls ? nginx_tls_port : nginx_port) + "/store/" + rel;
  }
  std::string api(bool over_tls) const {
    return std::string(over_tls ? "https" : "http") + "://127.0.0.1:" +
           std::to_string(over_tls ? service_tls_port : service_port);
  }
  void clear_store() {
    for (auto& e : fs::directory_iterator(store / "store")) fs::remove_all(e.path());
  }
  // The TLS connections made since the last look, to the storage (each once
  // in nginx's log, by its number) and to the service (as it counts them),
  // and how many of them resumed a session instead of a full handshake.
  struct Connections {
    int storage = 0, storage_resumed = 0, service = 0, service_resumed = 0;
  };
  Connections take_connections() const {
    Connections c;
    std::map<long, bool> storage_seen;  // connection -> resumed
    {
      std::ifstream in(access_log());
      int port;
      long connection;
      std::string reused;
      while (in >> port >> connection >> reused)
        if (port == nginx_tls_port) storage_seen[connection] = reused == "r";
    }
    std::error_code ec;
    fs::resize_file(access_log(), 0, ec);
    for (const auto& [connection, resumed] : storage_seen) {
      ++c.storage;
      c.storage_resumed += resumed;
    }
    if (!tls) return c;
    auto plain = uc::ApiClient::create(api(false), std::nullopt);
    if (!plain.ok()) die(plain.error().text());
    auto answer = (*plain)->send_json("GET", "/__tls_connections", nullptr);
    if (!answer.ok() || answer->status != 200) die("the bench service did not count its connections");
    auto seen = uc::parse_json_strict(answer->body);
    if (!seen.ok()) die("the bench service's count: " + seen.error().text());
    c.service = (*seen).value("connections", -1);
    c.service_resumed = (*seen).value("resumed", -1);
    return c;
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
  fs::path folder;
  std::vector<std::string> paths;
  std::vector<uint64_t> sizes;
  std::map<std::string, std::string> sha;  // file name -> SHA-256 of its bytes
  uint64_t total = 0;
  const char* goal;
};

Scenario make_files(const fs::path& dir, const std::string& name, const std::vector<uint64_t>& sizes,
                    const char* goal) {
  Scenario s{name, dir / name, {}, sizes, {}, 0, goal};
  fs::create_directories(s.folder);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < sizes.size(); ++i) {
    char fname[64];
    std::snprintf(fname, sizeof fname, "IMG_%05zu.JPG", i);
    fs::path p = s.folder / fname;
    std::ofstream f(p, std::ios::binary);
    uint64_t left = sizes[i];
    while (left > 0) {
      for (size_t k = 0; k < block.size(); k += 8) *reinterpret_cast<uint64_t*>(&block[k]) = rng();
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      f.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    f.close();
    s.paths.push_back(p.string());
    s.sha[fname] = support::sha256_file_hex(p.string());
    s.total += sizes[i];
  }
  return s;
}

// Every file of the scenario arrived once under `sub` of the store, whole:
// stored names are "{n}-{file name}", each file's SHA-256 equal to its source's.
void check_store(const Servers& srv, const Scenario& s, const std::string& sub, const char* who) {
  std::map<std::string, int> seen;
  uint64_t bytes = 0;
  fs::path folder = srv.store / "store" / sub;
  if (fs::exists(folder))
    for (auto& e : fs::directory_iterator(folder)) {
      std::string stored = e.path().filename().string();
      std::string name = stored.substr(stored.find('-') + 1);
      auto it = s.sha.find(name);
      if (it == s.sha.end()) die(std::string(who) + ": unexpected file at the store: " + stored);
      if (support::sha256_file_hex(e.path().string()) != it->second)
        die(std::string(who) + ": wrong bytes at the store for " + name);
      ++seen[name];
      bytes += fs::file_size(e.path());
    }
  if (seen.size() != s.sha.size() || bytes != s.total)
    die(std::string(who) + ": " + std::to_string(seen.size()) + " of " + std::to_string(s.sha.size()) +
        " files, " + std::to_string(bytes) + " of " + std::to_string(s.total) + " bytes arrived");
  for (auto& [name, n] : seen)
    if (n != 1) die(std::string(who) + ": " + name + " arrived " + std::to_string(n) + " times");
}

struct Run {
  double wall = 0, cpu = 0;
  double service = 0;  // engine only (HTTPS runs): time in reservation and confirmation calls
  double answer = 0;   // `start` only: until the command answered (scan, queue, job, engine and watcher started)
  double put_phase = 0;  // engine only (HTTPS runs): from the first PUT's start to the last PUT's end
  int service_calls = 0;  // engine only (HTTPS runs)
  Servers::Connections tls;  // HTTPS runs
};

// The one-minute load average now.
double load_now() {
  std::ifstream in("/proc/loadavg");
  double a = 0;
  in >> a;
  return a;
}

Run run_curl(const Scenario& s, Servers& srv, const fs::path& work, bool over_tls) {
  fs::path cfg = work / ("curl-" + s.name + ".cfg");
  {
    std::ofstream f(cfg);
    for (size_t i = 0; i < s.paths.size(); ++i)
      f << "upload-file = \"" << s.paths[i] << "\"\nurl = \""
        << srv.url("curl/" + std::to_string(i) + "-" + fs::path(s.paths[i]).filename().string(), over_tls)
        << "\"\noutput = \"/dev/null\"\n";
  }
  // --parallel-immediate: without it curl holds each new transfer back to
  // see whether it could share a connection (never, over HTTP/1.1), which
  // cost it about twice the CPU and up to 2.5 times the time here.
  std::vector<std::string> args{"curl", "--parallel", "--parallel-immediate", "--parallel-max", "3", "-H", "Expect:", "-H",
                                "Content-Type: image/jpeg", "--fail", "-s", "-S", "-K", cfg.string()};
  if (over_tls) {
    args.push_back("--cacert");
    args.push_back(srv.cert.string());
  }
  (void)srv.take_connections();
  auto t0 = Clock::now();
  Child c = spawn(args, false, (work / "curl.err").string());
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  Run r;
  r.wall = to_seconds(Clock::now() - t0);
  r.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed (see " + (work / "curl.err").string() + ")");
  check_store(srv, s, "curl", "curl");
  r.tls = srv.take_connections();
  return r;
}

class SinkShell final : public support::QuietShell {
 public:
  size_t bytes = 0;
  // What the shell does with an event before handing it to the page.
  void emit(const std::string& event, const uc::Json& payload) override { bytes += uc::dump_json(payload).size(); }
};


// Waits until the queue shows every row completed; dies on a failed row.
void wait_completed(uc::UploadQueue& q, uint64_t n) {
  auto end = Clock::now() + std::chrono::minutes(10);
  while (true) {
    auto c = q.counts();
    if (!c.ok()) die(c.error().text());
    if (c->failed) die(std::to_string(c->failed) + " upload(s) failed");
    if (c->completed >= n) return;
    if (Clock::now() > end) die("the uploads did not finish within 10 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Plain HTTP, end to end: `start` from its first step until every row of the
// queue is completed (polled every millisecond on the queue's counts).
Run run_start(const Scenario& s, Servers& srv, const fs::path& work, int rep) {
  fs::path data = work / ("app-" + s.name + "-" + std::to_string(rep));
  fs::create_directories(data);
  auto q = uc::open_queue((data / "queue.sqlite").string());
  if (!q.ok()) die(q.error().text());
  app::Settings settings;
  settings.api_base = srv.api(false);
  settings.token = "bench";
  SinkShell shell;
  app::App application(shell);
  application.state = std::make_shared<app::AppState>((data / "settings.json").string(), *q, settings);
  app::StartArgs args{s.folder.string(), "w1", "Wedding", "f1", "Function", false, false};
  srv.clear_store();
  double c0 = process_cpu_seconds();
  auto t0 = Clock::now();
  auto started = app::start_upload(application, args);
  const double answered = to_seconds(Clock::now() - t0);
  if (!started.ok()) die("start: " + started.error().text());
  if (started->enqueued != s.paths.size()) die("start queued " + std::to_string(started->enqueued) + " files");
  wait_completed(**q, s.paths.size());
  Run r;
  r.wall = to_seconds(Clock::now() - t0);
  r.cpu = process_cpu_seconds() - c0;
  r.answer = answered;
  (void)support::stop_workers(*application.state);
  check_store(srv, s, "engine", "engine");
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
    ++service_calls_;
    return r;
  }
  uc::Status put(const std::string& url, const std::string& path, const std::string& ct, uint64_t size,
                 std::shared_ptr<std::atomic<uint64_t>> counter) override {
    const auto t0 = Clock::now();
    auto r = inner_->put(url, path, ct, size, std::move(counter));
    const auto t1 = Clock::now();
    if (!r.ok()) failed_ = true;
    std::lock_guard lk(mu_);
    if (!puts_) first_put_ = t0;
    first_put_ = std::min(first_put_, t0);
    last_put_ = std::max(last_put_, t1);
    ++puts_;
    return r;
  }
  // From the first PUT's start to the last PUT's end.
  double put_phase() {
    std::lock_guard lk(mu_);
    return puts_ ? to_seconds(last_put_ - first_put_) : 0;
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>& ids) override {
    auto t0 = Clock::now();
    auto r = inner_->complete(ids);
    service_s_ += to_seconds(Clock::now() - t0);
    ++service_calls_;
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
  size_t puts_ = 0;
  Clock::time_point first_put_, last_put_;

 public:
  // Time the engine thread spent waiting for reservations and confirmations,
  // and how many it made.
  double service_s_ = 0;
  int service_calls_ = 0;
};

// Where the engine's time goes (plain HTTP, queue filled beforehand): the
// PUTs themselves, the reservation and confirmation calls, the queue's
// commits per file, and what is left: workers idle between files, waiting
// for the last upload of their batch, and the steps between batches.
class TimingApi final : public uc::UploadApi {
 public:
  explicit TimingApi(std::shared_ptr<uc::UploadApi> inner) : inner_(std::move(inner)) {}
  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string& f,
                                                  const std::vector<uc::ReserveItem>& items) override {
    auto t0 = Clock::now();
    auto r = inner_->reserve(f, items);
    add(service_ns, t0);
    ++reserves;
    return r;
  }
  uc::Status put(const std::string& url, const std::string& path, const std::string& ct, uint64_t size,
                 std::shared_ptr<std::atomic<uint64_t>> counter) override {
    auto t0 = Clock::now();
    auto r = inner_->put(url, path, ct, size, std::move(counter));
    add(put_ns, t0);
    return r;
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>& ids) override {
    auto t0 = Clock::now();
    auto r = inner_->complete(ids);
    add(service_ns, t0);
    ++completes;
    return r;
  }
  std::atomic<int64_t> put_ns{0}, service_ns{0};
  std::atomic<int> reserves{0}, completes{0};

 private:
  static void add(std::atomic<int64_t>& to, Clock::time_point t0) {
    to += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
  }
  std::shared_ptr<uc::UploadApi> inner_;
};

void breakdown(const Scenario& s, Servers& srv, const fs::path& work) {
  std::vector<uc::NewRow> rows;
  for (size_t i = 0; i < s.paths.size(); ++i) rows.push_back({s.paths[i], s.sizes[i], 1700000000});
  // The commit one file costs on its worker: its "uploaded" together with
  // the next file's "uploading".
  double commit_s = 0;
  {
    auto q = uc::open_queue((work / ("commits-" + s.name + ".sqlite")).string());
    if (!q.ok() || !(*q)->enqueue_rows(rows, "f1", "w1").ok()) die("queue for the commit figure");
    auto t0 = Clock::now();
    if (!(*q)->mark_uploading(1).ok()) die("commit");
    for (int64_t id = 1; id < static_cast<int64_t>(rows.size()); ++id)
      if (!(*q)->mark_uploaded_then_uploading(id, id + 1).ok()) die("commit");
    if (!(*q)->mark_uploaded(static_cast<int64_t>(rows.size())).ok()) die("commit");
    commit_s = to_seconds(Clock::now() - t0);
  }
  auto q = uc::open_queue((work / ("breakdown-" + s.name + ".sqlite")).string());
  if (!q.ok() || !(*q)->enqueue_rows(rows, "f1", "w1").ok()) die("queue for the breakdown");
  auto client = uc::ApiClient::create(srv.api(false), std::string("bench"));
  if (!client.ok()) die(client.error().text());
  auto api = std::make_shared<TimingApi>(*client);
  srv.clear_store();
  auto t0 = Clock::now();
  auto h = uc::spawn_engine(*q, api);
  if (!h.ok()) die(h.error().text());
  wait_completed(**q, rows.size());
  const double wall = to_seconds(Clock::now() - t0);
  (*h)->stop();
  check_store(srv, s, "engine", "engine (breakdown)");
  const double put = api->put_ns.load() / 1e9, service = api->service_ns.load() / 1e9;
  const double worker_time = 3 * wall;  // three workers' share of the run
  std::printf("       where the engine's time goes (%zu files, queue filled beforehand, %.3f s):\n"
              "         PUTs %.3f s of the 3 workers' %.3f s (%.0f%%); %d reservations + %d confirmations %.3f s "
              "on the engine thread (%.1f ms each)\n"
              "         one commit per file (\"uploaded\" with the next file's \"uploading\") %.1f us per file, %.3f s in all "
              "(%.0f%% of the workers' time); workers idle otherwise: %.0f%%\n",
              rows.size(), wall, put, worker_time, 100 * put / worker_time, api->reserves.load(),
              api->completes.load(), service, 1e3 * service / std::max(1, api->reserves + api->completes),
              1e6 * commit_s / rows.size(), commit_s, 100 * commit_s / worker_time,
              100 * std::max(0.0, worker_time - put - commit_s) / worker_time);
}

// HTTPS: the engine on a queue filled beforehand, with a client that
// trusts the test certificate.
Run run_engine_tls(const Scenario& s, Servers& srv, const fs::path& work, int rep) {
  fs::path db = work / ("queue-tls-" + s.name + "-" + std::to_string(rep) + ".sqlite");
  auto q = uc::open_queue(db.string());
  if (!q.ok()) die(q.error().text());
  std::vector<uc::NewRow> rows;
  for (size_t i = 0; i < s.paths.size(); ++i) rows.push_back({s.paths[i], s.sizes[i], 1700000000});
  if (!(*q)->enqueue_rows(rows, "f1", "w1").ok()) die("enqueue");
  uc::HttpTestOptions options;
  options.extra_ca_file = srv.cert.string();
  auto client = uc::ApiClient::create_for_tests(srv.api(true), std::string("bench"), options);
  if (!client.ok()) die(client.error().text());
  auto api = std::make_shared<CountingApi>(*client);
  srv.clear_store();
  (void)srv.take_connections();
  double c0 = process_cpu_seconds();
  auto t0 = Clock::now();
  auto h = uc::spawn_engine(*q, api);
  if (!h.ok()) die(h.error().text());
  if (!api->wait_for(rows.size())) die("an upload failed: " + (*h)->engine().last_error().value_or("(see the rows)"));
  wait_completed(**q, rows.size());  // the confirmation's own commit follows the answer
  Run r;
  r.wall = to_seconds(Clock::now() - t0);
  r.cpu = process_cpu_seconds() - c0;
  (*h)->stop();
  r.service = api->service_s_;
  r.put_phase = api->put_phase();
  r.service_calls = api->service_calls_;
  check_store(srv, s, "engine", "engine (https)");
  r.tls = srv.take_connections();
  return r;
}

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
  if (!support::start_engine_with(*application.state, *api).ok()) die("engine");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach its idle nap
  measure("idle engine");
  application.state->engine.set(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  uc::http_global_init();
  uc::log::init("warn", false);
  bool full = false, tls = true;
  int reps = 5;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--full") full = true;
    else if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else if (a == "--no-tls") tls = false;
    else {
      std::fprintf(stderr, "usage: %s [--full] [--reps N] [--only big|small|mixed|ticker] [--no-tls]\n", argv[0]);
      return 2;
    }
  }
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  support::TempDir work_dir("bench-engine-");
  const fs::path work = work_dir.path();
  const uint64_t MiB = 1 << 20, KiB = 1 << 10;

  if (only.empty() || only != "ticker") {
    Servers srv;
    srv.tls = tls;
    srv.start(work);
    std::vector<Scenario> scenarios;
    auto want = [&](const char* n) { return only.empty() || only == n; };
    if (want("big"))
      scenarios.push_back(make_files(work, "big", std::vector<uint64_t>(full ? 48 : 12, 16 * MiB), "median <= 1.0x"));
    if (want("small"))
      scenarios.push_back(make_files(work, "small", std::vector<uint64_t>(full ? 1000 : 200, 256 * KiB),
                                     "median <= 1.2x"));
    if (want("mixed")) {
      std::vector<uint64_t> sizes{(full ? 200 : 50) * MiB};
      for (int i = 0; i < 49; ++i) sizes.push_back(256 * KiB + i * 4096);
      scenarios.push_back(make_files(work, "mixed", sizes, "median <= 1.2x"));
    }
    std::printf("load average at start: %s; %d interleaved pairs per figure\n", bench::load_average().c_str(), reps);
    for (auto& s : scenarios) {
      for (bool over_tls : {false, true}) {
        if (over_tls && !tls) continue;
        bench::Spread curl_s, app_s, ratio, service_s, answer_s, load_s, phase_ratio, per_call_ms;
        bench::Spread curl_conns, curl_resumed, engine_conns, engine_resumed, service_conns, service_resumed;
        double curl_cpu = 0, app_cpu = 0;
        for (int r = 0; r < reps; ++r) {
          // Alternate the order so neither client always runs on a warmer machine.
          Run c, e;
          for (int k = 0; k < 2; ++k) {
            if ((r + k) % 2 == 0) {
              srv.clear_store();
              c = run_curl(s, srv, work, over_tls);
            } else {
              e = over_tls ? run_engine_tls(s, srv, work, r) : run_start(s, srv, work, r);
            }
          }
          curl_s.add(c.wall);
          app_s.add(e.wall);
          load_s.add(load_now());
          if (!over_tls) answer_s.add(e.answer);
          ratio.add(e.wall / c.wall);
          if (over_tls) {
            service_s.add(e.service);
            per_call_ms.add(1e3 * e.service / std::max(1, e.service_calls));
            phase_ratio.add(e.put_phase / c.wall);
            curl_conns.add(c.tls.storage);
            curl_resumed.add(c.tls.storage_resumed);
            engine_conns.add(e.tls.storage);
            engine_resumed.add(e.tls.storage_resumed);
            service_conns.add(e.tls.service);
            service_resumed.add(e.tls.service_resumed);
          }
          curl_cpu += c.cpu;
          app_cpu += e.cpu;
        }
        const double gib = double(s.total) / double(1ull << 30) * reps;
        std::printf("%-6s %-5s %5zu files %7.1f MiB | curl %s | %s %s\n", s.name.c_str(), over_tls ? "https" : "http",
                    s.paths.size(), double(s.total) / MiB, curl_s.text(" s", "%.3f").c_str(),
                    over_tls ? "engine" : "start ", app_s.text(" s", "%.3f").c_str());
        std::printf("       ratio %s (goal %s)%s; CPU s/GiB curl %.2f, ours %.2f\n", ratio.text("x").c_str(), s.goal,
                    over_tls ? " [engine, queue filled beforehand]" : " [start, end to end]", curl_cpu / gib,
                    app_cpu / gib);
        std::printf("       load (1 min) after each pair %s\n", load_s.text("", "%.1f").c_str());
        if (!over_tls)
          std::printf("       of which `start` answered in %s\n", answer_s.text(" s", "%.3f").c_str());
        if (over_tls) {
          std::printf("       the engine thread spent %s in reservations and confirmations (%s each); its PUTs "
                      "alone (first start to last end) beside curl %s\n",
                      service_s.text(" s", "%.3f").c_str(), per_call_ms.text(" ms", "%.1f").c_str(),
                      phase_ratio.text("x").c_str());
          std::printf("       TLS connections per run, median (of which resumed): curl %.0f (%.0f) to the storage; "
                      "engine %.0f (%.0f) to the storage, %.0f (%.0f) to the service\n",
                      curl_conns.median(), curl_resumed.median(), engine_conns.median(), engine_resumed.median(),
                      service_conns.median(), service_resumed.median());
        }
        std::printf("       every run checked: all %zu files at the store, SHA-256 equal to the sources\n",
                    s.paths.size());
        if (!over_tls) breakdown(s, srv, work);
        std::fflush(stdout);
      }
    }
    std::printf("load average at end: %s\n", bench::load_average().c_str());
    srv.stop();
  }
  if (only.empty() || only == "ticker") ticker_cost(work, full ? 100000 : 10000);
  return 0;
}
