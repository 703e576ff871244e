// Runs the test command host as a child process with its own data folder,
// sends it commands and collects its answers and events.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/json.hpp"

#ifndef COMMAND_HOST
#error "COMMAND_HOST must name the command host binary"
#endif

extern char** environ;

namespace host {

using namespace std::chrono_literals;

struct Reply {
  bool ok = false;
  uc::Json value;
  std::string error;
};

class CommandHost {
 public:
  // `data_home` becomes XDG_DATA_HOME; the host's log goes to `log_file`;
  // `host_args` go on the host's command line (--dialog answers).
  CommandHost(const std::string& data_home, const std::string& log_file,
              std::vector<std::string> host_args = {}) {
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("XDG_DATA_HOME=", 0) == 0 || kv.rfind("TARVIX_LOG=", 0) == 0) continue;
      env_store.push_back(kv);
    }
    env_store.push_back("XDG_DATA_HOME=" + data_home);
    env_store.push_back("TARVIX_LOG=info");
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string bin = COMMAND_HOST;
    std::vector<char*> argv = {bin.data()};
    for (auto& a : host_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      throw std::runtime_error("cannot start the command host");
    }
    in_fd_ = in[1];
    out_fd_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
    if (!wait_event("host:ready", 30s)) throw std::runtime_error("the command host did not get ready");
  }
  ~CommandHost() { kill_now(); }
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a command and waits for its answer.
  Reply call(const std::string& cmd, uc::Json args = uc::Json::object(), std::chrono::milliseconds limit = 60s) {
    int id = send(cmd, std::move(args));
    return wait_reply(id, limit);
  }

  int send(const std::string& cmd, uc::Json args) {
    int id;
    {
      std::lock_guard lk(mu_);
      id = ++next_id_;
    }
    uc::Json req = {{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
    std::string line = uc::dump_json(req) + "\n";
    if (::write(in_fd_, line.data(), line.size()) != ssize_t(line.size()))
      throw std::runtime_error("cannot write to the command host");
    return id;
  }

  // Sends one line as it is (a request the page could never build).
  void send_line(std::string line) {
    line += "\n";
    if (::write(in_fd_, line.data(), line.size()) != ssize_t(line.size()))
      throw std::runtime_error("cannot write to the command host");
  }

  // Error answers to lines whose id could not be read, waited for until
  // there are `at_least`.
  std::vector<std::string> wait_errors_without_id(size_t at_least, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return errors_without_id_.size() >= at_least || closed_; });
    return errors_without_id_;
  }

  Reply wait_reply(int id, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return replies_.count(id) || closed_; }) || !replies_.count(id))
      throw std::runtime_error("no answer from the command host");
    Reply r = replies_[id];
    replies_.erase(id);
    return r;
  }

  // The answer to `id` if it comes within `limit`; nothing otherwise (it
  // stays to be waited for).
  std::optional<Reply> reply_within(int id, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return replies_.count(id) || closed_; }) || !replies_.count(id))
      return std::nullopt;
    Reply r = replies_[id];
    replies_.erase(id);
    return r;
  }

  // Whether the answer to `id` has come (it stays to be waited for).
  bool has_reply(int id) {
    std::lock_guard lk(mu_);
    return replies_.count(id) > 0;
  }

  // Events received so far with this name.
  std::vector<uc::Json> events(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<uc::Json> out;
    for (auto& [n, payload] : events_)
      if (n == name) out.push_back(payload);
    return out;
  }
  bool wait_event(const std::string& name, std::chrono::milliseconds limit, size_t at_least = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.first == name;
      return n >= at_least || closed_;
    }) && !closed_;
  }

  // Ends the process at once, as a crash or a closed window would.
  void kill_now() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (in_fd_ >= 0) close(in_fd_), in_fd_ = -1;
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_), out_fd_ = -1;
  }

 private:
  void read_loop() {
    std::string buf;
    char chunk[8192];
    for (;;) {
      ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        auto j = uc::parse_json_strict(line);
        if (!j.ok()) continue;
        std::lock_guard lk(mu_);
        if (j->contains("event")) {
          events_.emplace_back((*j)["event"].get<std::string>(), (*j)["payload"]);
        } else if ((*j)["id"].is_number()) {
          Reply r;
          r.ok = j->contains("ok");
          if (r.ok) r.value = (*j)["ok"];
          else r.error = (*j)["error"].get<std::string>();
          replies_[(*j)["id"].get<int>()] = r;
        } else if ((*j)["id"].is_null() && (*j)["error"].is_string()) {
          errors_without_id_.push_back((*j)["error"].get<std::string>());
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int next_id_ = 0;
  std::map<int, Reply> replies_;
  std::vector<std::pair<std::string, uc::Json>> events_;
  std::vector<std::string> errors_without_id_;
  bool closed_ = false;
};

}  // namespace host
