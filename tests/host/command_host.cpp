// Test-only command host: the real dispatcher and setup step over standard
// input and output, one JSON object per line, without a display.
//
//   in:  {"id":N,"cmd":"name","args":{...}}      (or "bytes":"..." for a raw body)
//   out: {"id":N,"ok":VALUE} | {"id":N,"error":"text"} | {"event":"name","payload":VALUE}
//
// Dialogs are answered from the command line, in order: --dialog PATH or
// --dialog cancel (a dialog with no answer left is cancelled). Opened
// addresses and revealed paths are reported as events "host:open" and
// "host:reveal" so tests can see them.
//
// --heartbeat-period-ms N shortens the 20 s period of the camera heartbeat
// thread and --heartbeat-limit-ms N the 15 s limit of one heartbeat request,
// so camera tests need not wait for the real figures. --stall-after-ms N
// shortens the 3 s after which a photo's drive whose read has not come back
// counts as not answering.
//
// --list-commands prints the native command table, one name a line, and ends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "src/app/setup.hpp"
#include "src/commands/table.hpp"
#include "src/dispatch/dispatch.hpp"

namespace {

std::mutex g_out_mu;

void write_line(const uc::Json& j) {
  std::string s = uc::dump_json(j);
  s += '\n';
  std::lock_guard lk(g_out_mu);
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

class HostShell final : public app::ShellServices {
 public:
  std::deque<std::string> dialog_answers;

  std::optional<std::string> next_dialog(const std::string& title) {
    std::string answer;
    {
      std::lock_guard lk(mu_);
      if (dialog_answers.empty()) {
        answer = "cancel";
      } else {
        answer = dialog_answers.front();
        dialog_answers.pop_front();
      }
    }
    write_line({{"event", "host:dialog"}, {"payload", {{"title", title}}}});
    if (answer == "cancel") return std::nullopt;
    return answer;
  }
  std::optional<std::string> choose_folder(const std::string& title) override { return next_dialog(title); }
  std::optional<std::string> choose_file(const std::string& title, const std::string&,
                                         const std::vector<std::string>&) override {
    return next_dialog(title);
  }
  uc::Status open_uri(const std::string& uri) override {
    write_line({{"event", "host:open"}, {"payload", uri}});
    return {};
  }
  uc::Status show_in_folder(const std::string& path) override {
    write_line({{"event", "host:reveal"}, {"payload", path}});
    return {};
  }
  void emit(const std::string& event, const uc::Json& payload) override {
    write_line({{"event", event}, {"payload", payload}});
  }

 private:
  std::mutex mu_;
};

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  uc::log::init_from_env();
  // As the program does at start-up (src/shell/shell.cpp).
  if (auto limit = uc::process::raise_open_file_limit(); !limit.ok())
    std::fprintf(stderr, "the open-file limit could not be raised: %s\n", limit.error().text().c_str());
  static HostShell shell;
  app::Timings timings;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--list-commands") {
      // The native command table (the one setup hands to the dispatcher),
      // one name a line in table order, for the check against the page's
      // list; nothing is set up.
      for (const auto& e : app::command_table()) std::printf("%.*s\n", static_cast<int>(e.name.size()), e.name.data());
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (a == "--dialog" && i + 1 < argc) {
      shell.dialog_answers.push_back(argv[++i]);
    } else if (a == "--heartbeat-period-ms" && i + 1 < argc) {
      timings.heartbeat_period = std::chrono::milliseconds(std::atol(argv[++i]));
    } else if (a == "--stall-after-ms" && i + 1 < argc) {
      const long ms = std::atol(argv[++i]);
      if (ms > 0) timings.stall_after = std::chrono::milliseconds(ms);
    } else if (a == "--heartbeat-limit-ms" && i + 1 < argc) {
      const long ms = std::atol(argv[++i]);
      if (ms > 0) timings.heartbeat_limit = std::chrono::milliseconds(ms);
    } else {
      std::fprintf(stderr, "usage: %s [--dialog PATH|cancel]... [--heartbeat-period-ms N] [--heartbeat-limit-ms N] [--stall-after-ms N] | --list-commands\n", argv[0]);
      return 2;
    }
  }
  static app::App application(shell, timings);
  if (auto st = app::setup(application); !st.ok()) {
    std::fprintf(stderr, "setup failed: %s\n", st.error().text().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  write_line({{"event", "host:ready"}, {"payload", nullptr}});

  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = app::parse_call_text(line);
    if (!req.ok() || !req->is_object()) {
      write_line({{"id", nullptr}, {"error", "host: bad request line"}});
      continue;
    }
    uc::Json id = nullptr;
    if (auto it = req->find("id"); it != req->end()) id = uc::strip_repeat_marks(*it);
    auto decoded = app::decode_call(std::move(req).value(), app::BytesForm::Text);
    if (!decoded.ok()) {
      write_line({{"id", id}, {"error", "invalid IPC message: " + decoded.error().text()}});
      continue;
    }
    app::Call call;
    call.name = std::move(decoded->name);
    call.args = std::move(decoded->args);
    {
      std::lock_guard lk(mu);
      ++pending;
    }
    call.reply = [id, &mu, &cv, &pending](app::Answer a) {
      if (a.ok) {
        write_line({{"id", id}, {"ok", std::move(a.value)}});
      } else {
        write_line({{"id", id}, {"error", a.error}});
      }
      std::lock_guard lk(mu);
      --pending;
      cv.notify_all();
    };
    app::dispatch_page_call(application, std::move(call));
  }
  // Standard input closed: wait for the answers still on their way, then end
  // without unwinding the worker threads.
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return pending == 0; });
  std::fflush(stdout);
  _exit(0);
}
