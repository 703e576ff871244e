// The application handle that every command reaches: the runtime, the shell's
// facilities, and the command table and managed state handed over by the
// setup step.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/drives.hpp"
#include "common/error.hpp"
#include "src/dispatch/command_table.hpp"
#include "src/dispatch/runtime.hpp"
#include "src/dispatch/shell_services.hpp"

namespace app {

struct AppState;
class StudioWindows;

// Periods and time limits of the background work, chosen by whoever builds
// the application. The shipped program keeps these figures; the test hosts
// shorten them so that tests need not wait for them.
struct Timings {
  // "progress-ticker" emits "upload-progress" this often.
  std::chrono::milliseconds progress_period{500};
  // "camera-heartbeat" runs one camera heartbeat this often.
  std::chrono::milliseconds heartbeat_period{20000};
  // The total time limit of one heartbeat request; nothing keeps the
  // client's own 15 s.
  std::optional<std::chrono::milliseconds> heartbeat_limit;
  // How long a read of a photo may stay outstanding before its drive
  // counts as not answering: its photos wait, other drives' go on.
  std::chrono::milliseconds stall_after{uc::drives::kNotAnsweringAfter};
};

// Managed state found by its type: the setup step registers each value
// once, before the page can call anything, and commands are handed the value
// of their type (see with_managed in dispatch.hpp). The first value offered
// for a type is kept; values live as long as the registry.
class Registry {
 public:
  // Registers `value` unless a value of its type is there; answers whether
  // it was kept.
  template <class T>
  bool put(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    for (const auto& item : items_)
      if (item.first == std::type_index(typeid(T))) return false;
    items_.emplace_back(std::type_index(typeid(T)), std::move(value));
    return true;
  }

  // The registered value of type T, or null.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lk(mu_);
    for (const auto& item : items_)
      if (item.first == std::type_index(typeid(T))) return std::static_pointer_cast<T>(item.second);
    return nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

struct App {
  explicit App(ShellServices& s, Timings t = {}) : shell(s), timings(t) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ShellServices& shell;
  const Timings timings;
  Runtime runtime;

  // Registered once by the setup step before the page can call anything;
  // they live as long as the process.
  std::shared_ptr<AppState> state;
  // The commands the dispatcher answers: the setup step hands over the
  // joined table of the command files, which outlives every call. Until
  // then every name is unknown.
  CommandTable commands;
  // The long jobs and whatever else a feature keeps for the life of the
  // process, each under its own type.
  Registry managed;

  // The studio window, set by the GTK shell before the event loop starts.
  // Left empty (the test command host), studio requests are reported as
  // events instead.
  std::shared_ptr<StudioWindows> studio;
};

// The registered state. Commands arrive only after the setup step
// registered it; a missing state is reported rather than dereferenced.
inline uc::Result<std::shared_ptr<AppState>> app_state(App& app) {
  if (!app.state) return uc::Error("application state is not ready");
  return app.state;
}

}  // namespace app
