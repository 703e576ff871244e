// Test-only in-process driver of the real window `main`: runs script in the
// page through call_async_javascript_function (which awaits promises) from a
// test thread while the GTK main loop keeps running. Never linked into the
// shipped program.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "common/json.hpp"
#include "src/shell/main_window.hpp"

namespace e2e {

using namespace std::chrono_literals;

struct JsOutcome {
  bool ok = false;
  uc::Json value;     // the script's result as JSON (null for undefined)
  std::string error;  // the script's exception text
};

class PageDriver {
 public:
  explicit PageDriver(app::shell::MainWindow& w) : window_(w) {}

  // Runs `body` as an async function body in the page; `args` is available
  // to it as the parsed value `args`.
  std::future<JsOutcome> call_async(const std::string& body, const uc::Json& args = nullptr);
  JsOutcome call(const std::string& body, const uc::Json& args = nullptr, std::chrono::milliseconds limit = 20s);

  // Calls a native command through the page's bridge: {"ok": answer} or
  // {"err": text}; {"script": text} when the script itself did not run.
  uc::Json invoke(const std::string& cmd, const uc::Json& args = uc::Json::object());

  // Polls `predicate` (a script expression) until it is true or the limit passes.
  bool wait_for_js(const std::string& predicate, std::chrono::milliseconds limit = 20s);

  app::shell::MainWindow& window() { return window_; }

 private:
  app::shell::MainWindow& window_;
};

// Runs `body` as an async function body in the view that `pick_view`
// answers on the main thread (an error outcome when it answers none);
// `args` is available to it as the parsed value `args`.
std::future<JsOutcome> call_in_view(std::function<WebKitWebView*()> pick_view, const std::string& body,
                                    const uc::Json& args = nullptr);

// Polls `cond` (run on the main thread) every 20 ms until it is true or the limit passes.
bool wait_on_main(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s);

}  // namespace e2e
