// Starts the fake studio service as a child process for a test and talks to
// its control endpoints. Header-only; link libcurl and uploader_core.
//
//   FakeStudio fake;                     // or FakeStudio fake({"--fault", "endpoint=me,status=500"});
//   FakeStudio pages({"--no-tls"}, 600, "studio_pages.py");   // the same service with the studio's pages
//   fake.http_base()                     // "http://127.0.0.1:PORT"
//   fake.https_base(), fake.ca_file()    // HTTPS with the fake's own test CA
//   fake.add_fault({{"endpoint","reserve"},{"status",503},{"count",2}});
//   fake.hold("put"); ...; fake.release_holds();   // PUTs wait, unanswered, until released
//   fake.requests()                      // every request received, with headers
//   fake.uploads()                       // PUT bodies: sha256 and size by key
//   fake.violations()                    // requests refused as a client's fault
//
// The child gets an argument vector (no shell), dies with the test process
// (--parent-pid) and by its own time limit.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

#ifndef TARVIX_SOURCE_DIR
#error "TARVIX_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace fake {

class FakeStudio {
 public:
  // `script` names the service's program in tests/fake_studio.
  explicit FakeStudio(std::vector<std::string> extra_args = {}, int lifetime_s = 600,
                      const std::string& script = "fake_studio.py") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<std::string> args = {"python3", std::string(TARVIX_SOURCE_DIR) + "/tests/fake_studio/" + script,
                                     "--lifetime", std::to_string(lifetime_s), "--parent-pid",
                                     std::to_string(getpid())};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start the fake studio service");
    }
    // The first line names the ports.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    out_fd_ = fds[0];
    auto j = uc::parse_json_strict(line.substr(0, line.find('\n')));
    if (!j.ok()) {
      stop();
      throw std::runtime_error("the fake studio service did not start: " + line);
    }
    http_port_ = (*j)["http_port"].get<int>();
    if ((*j)["https_port"].is_number()) https_port_ = (*j)["https_port"].get<int>();
    if ((*j)["ca_file"].is_string()) ca_file_ = (*j)["ca_file"].get<std::string>();
  }
  ~FakeStudio() { stop(); }
  FakeStudio(const FakeStudio&) = delete;
  FakeStudio& operator=(const FakeStudio&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

  // One control call over plain HTTP; throws on a transport failure.
  uc::Json control(const std::string& method, const std::string& path, const uc::Json* body = nullptr) {
    CURL* h = curl_easy_init();
    std::string url = http_base() + path, text = body ? uc::dump_json(*body) : std::string(), answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error(std::string("control call failed: ") + curl_easy_strerror(rc));
    auto j = uc::parse_json_strict(answer);
    if (!j.ok()) throw std::runtime_error("control answer is not JSON: " + answer);
    return *j;
  }

  void add_fault(const uc::Json& rule) {
    uc::Json body = {{"faults", uc::Json::array({rule})}};
    control("POST", "/__control/faults", &body);
  }
  // Clears every fault rule, holds included, and lets every held request go on.
  void clear_faults() { control("DELETE", "/__control/faults"); }
  // Holds requests to `endpoint` unanswered (the first `skip` go through;
  // `count` 0: every one after them) until release_holds() or
  // clear_faults(): a test that needs a call or an upload in progress gets
  // one for as long as it takes, however slow the machine.
  void hold(const std::string& endpoint, int count = 0, int skip = 0) {
    add_fault({{"endpoint", endpoint}, {"action", "hold"}, {"count", count}, {"skip", skip}});
  }
  // Drops the hold rules (other faults stay) and lets every held request go on.
  void release_holds() { control("DELETE", "/__control/holds"); }
  // How many requests to `endpoint` are held now.
  int held(const std::string& endpoint) { return control("GET", "/__control/holds")["held"].value(endpoint, 0); }
  void set_options(const uc::Json& options) { control("POST", "/__control/options", &options); }
  void set_state(const uc::Json& state) { control("POST", "/__control/state", &state); }
  uc::Json requests() { return control("GET", "/__control/requests")["requests"]; }
  void clear_requests() { control("DELETE", "/__control/requests"); }
  uc::Json uploads() { return control("GET", "/__control/uploads")["uploads"]; }
  // Requests no correct client sends (oversized batches, PUTs off their
  // reservation, a bearer token at an upload address), each refused loudly.
  uc::Json violations() { return control("GET", "/__control/violations")["violations"]; }
  void clear_violations() { control("DELETE", "/__control/violations"); }

 private:
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_fd_ >= 0) {
      close(out_fd_);
      out_fd_ = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int http_port_ = 0;
  int https_port_ = 0;
  std::string ca_file_;
};

}  // namespace fake
