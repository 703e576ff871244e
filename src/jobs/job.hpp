// The long jobs (card backup, footage, look): exactly one job of a kind
// runs at a time on a named thread of its own, polls a shared stop flag,
// keeps its whole status behind one lock and sends that status as its
// "…-progress" event. The lock is never held while the job works or while an
// event goes out: a copy is taken under it and sent after it is released.
//
// `Status` is a plain record with a `bool running` field; `to_json` writes
// it with its keys in declared order.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/shell_services.hpp"
#include "src/state/locked.hpp"

namespace app {

template <class Status>
class Job {
 public:
  using ToJson = uc::Json (*)(const Status&);

  Job(std::string event, ToJson to_json) : event_(std::move(event)), to_json_(to_json) {}
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The shared stop flag: set by the stop command, polled by the job.
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

  // A copy of the status, taken under the lock.
  Status snapshot() { return status_.get(); }

  // Test-and-set of "running" in one lock hold: when no job runs, replaces
  // the status with `initial` (which says running), clears the stop flag and
  // returns true; when one runs, changes nothing and returns false.
  bool try_begin(Status initial) {
    bool began = status_.with([&](Status& s) {
      if (s.running) return false;
      s = std::move(initial);
      return true;
    });
    if (began) stop_->store(false);
    return began;
  }

  // Starts `body` on a thread named `thread_name` (at most 15 bytes) without
  // waiting for it. When the thread cannot start, the status is set back to
  // not running and the stop flag cleared so a new start is possible; the
  // error is "could not start: {reason}".
  uc::Status launch(const char* thread_name, std::function<void()> body) {
    try {
      std::thread t([name = std::string(thread_name), body = std::move(body)] {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        body();
      });
      t.detach();
      return {};
    } catch (const std::system_error& e) {
      stop_->store(false);
      status_.with([](Status& s) { s.running = false; });
      return uc::Error("could not start: " + std::string(e.code().message()));
    }
  }

  // Asks a running job to stop (without the lock) and answers the status.
  Status request_stop() {
    stop_->exchange(true);
    return snapshot();
  }

  // Replaces a finished status with `empty`; a running one stays. Answers
  // the resulting status.
  Status clear(Status empty = Status{}) {
    return status_.with([&](Status& s) {
      if (!s.running) s = std::move(empty);
      return s;
    });
  }

  // Changes the status under the lock and returns a copy of the result.
  template <class F>
  Status update(F&& f) {
    return status_.with([&](Status& s) {
      std::forward<F>(f)(s);
      return s;
    });
  }

  // Sends `status` as this job's event to every page; failures are ignored.
  void emit(ShellServices& shell, const Status& status) { shell.emit(event_, to_json_(status)); }

  uc::Json to_json(const Status& status) const { return to_json_(status); }

 private:
  const std::string event_;
  const ToJson to_json_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  Locked<Status> status_;
};

}  // namespace app
