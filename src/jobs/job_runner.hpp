// The long jobs (card backup, footage, look): exactly one job of a kind
// runs at a time on a named thread of its own, polls a shared stop flag,
// keeps its whole status behind one lock and sends that status as its
// "…-progress" event. The lock is never held while the job works or while an
// event goes out: a copy is taken under it and sent after it is released.
//
// `Status` is a plain record with the fields `running`, `progress` (an
// optional report), `stopped` and `error` (an optional text), and the
// optional field `kOutcome` names where a finished job's result goes.
// Each kind of job has its runner, a type of its own derived from
// JobRunner (BackupState, FootageState, LookState), made and registered by
// the setup step; its commands are handed it by the command table (see
// with_managed).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/dispatch/shell_services.hpp"
#include "src/state/locked.hpp"

namespace app {

template <class Status, auto kOutcome>
class JobRunner {
 public:
  using ToJson = uc::Json (*)(const Status&);
  using Progress = typename decltype(Status::progress)::value_type;
  using Outcome = typename std::remove_cvref_t<decltype(std::declval<Status&>().*kOutcome)>::value_type;

  // How the work reports: each report is stored in the status at once and,
  // unless `send` is false, the status is sent as the job's event.
  class Report {
   public:
    explicit Report(JobRunner& job) : job_(&job) {}
    void operator()(const Progress& p, bool send = true) const {
      Status copy = job_->update([&](Status& s) { s.progress = p; });
      if (send) job_->emit(copy);
    }

   private:
    JobRunner* job_;
  };

  // The work of one job: the library call, on the job's own thread, given
  // the report and the stop flag.
  using Work = std::function<uc::Result<Outcome>(const Report& report, const std::atomic<bool>& stop)>;

  // What the checks of a start give when they pass: the status the job
  // begins with (`running` is set by `start`) and its work.
  struct Begin {
    Status initial;
    Work work;
  };
  using Checks = std::function<uc::Result<Begin>()>;

  JobRunner(ShellServices& shell, std::string event, ToJson to_json)
      : shell_(shell), event_(std::move(event)), to_json_(to_json) {}
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  // Starts a job, in this order: refuses with `busy` while one runs; runs
  // `checks`, whose failure is the answer; then, in one hold of the lock,
  // tests again that none runs and replaces the status (so two starts that
  // overlap cannot both begin), clears the stop flag and starts the work on
  // a new thread named `thread_name` without waiting for it. Answers the
  // status the job began with. The checks may wait on disks and child
  // processes: callers run this on the blocking pool.
  uc::Result<Status> start(const std::string& busy, const char* thread_name, const Checks& checks) {
    if (snapshot().running) return uc::Error(busy);
    Begin begin = TRY(checks());
    begin.initial.running = true;
    Status answer = begin.initial;
    if (!try_begin(std::move(begin.initial))) return uc::Error(busy);
    TRY_VOID(launch(thread_name, [this, work = std::move(begin.work)] { run(work); }));
    return answer;
  }

  // The body of a job's thread: runs the work, then stores its end (a
  // result as the outcome, the Stopped error as `stopped`, any other error
  // as its chain's text in `error`, `progress` kept) with `running` false
  // and sends that status once more. Answers the final status.
  //
  // An exception that leaves the work (a report that could not be sent, a
  // failed allocation) ends this job only: the libraries end their children
  // and remove their part files and staging folders while it unwinds, and
  // the job ends with "could not finish: {reason}". Nothing leaves this
  // thread, so the app goes on.
  Status run(const Work& work) {
    std::optional<uc::Result<Outcome>> result;
    try {
      result.emplace(work(Report(*this), stop_));
    } catch (const std::exception& e) {
      result.emplace(ended_by(e.what()));
    } catch (...) {
      result.emplace(ended_by("an unknown error"));
    }
    Status final_status = update([&](Status& s) {
      s.running = false;
      if (result->ok()) {
        s.*kOutcome = std::move(*result).value();
      } else if (result->error().kind() == uc::ErrorKind::Stopped) {
        s.stopped = true;
      } else {
        s.error = result->error().text();
      }
    });
    try {
      emit(final_status);
    } catch (...) {
      // The status is stored; a page that asks gets it.
    }
    return final_status;
  }

  // A copy of the status, taken under the lock.
  Status snapshot() { return status_.get(); }

  // Asks a running job to stop (an atomic swap, without the lock and
  // without waiting) and answers the status.
  Status request_stop() {
    stop_.exchange(true);
    return snapshot();
  }

  // Replaces a finished status with the empty one; a running one stays.
  // Answers the resulting status.
  Status clear() {
    return status_.with([&](Status& s) {
      if (!s.running) s = Status{};
      return s;
    });
  }

  uc::Json to_json(const Status& status) const { return to_json_(status); }

 private:
  // Changes the status under the lock and returns a copy of the result.
  template <class F>
  Status update(F&& f) {
    return status_.with([&](Status& s) {
      std::forward<F>(f)(s);
      return s;
    });
  }

  // Test-and-set of "running" in one lock hold: when no job runs, replaces
  // the status with `initial` (which says running), clears the stop flag and
  // returns true; when one runs, changes nothing and returns false.
  bool try_begin(Status initial) {
    bool began = status_.with([&](Status& s) {
      if (s.running) return false;
      s = std::move(initial);
      return true;
    });
    if (began) stop_.store(false);
    return began;
  }

  // Starts `body` on a thread named `thread_name` from its birth (the system
  // keeps 15 bytes) without waiting for it. When the thread cannot start,
  // the status is set back to not running and the stop flag cleared so a
  // new start is possible; the error is "could not start: {reason}".
  uc::Status launch(const char* thread_name, std::function<void()> body) {
    try {
      uc::start_named_thread(thread_name, std::move(body)).detach();
      return {};
    } catch (const std::system_error& e) {
      stop_.store(false);
      status_.with([](Status& s) { s.running = false; });
      return uc::Error("could not start: " + std::string(e.code().message()));
    }
  }

  uc::Error ended_by(const std::string& reason) {
    LOG_ERROR("lumbra_uploader_lib::jobs", "the job sending {} ended by an exception: {}", event_, reason);
    return uc::Error("could not finish: " + reason);
  }

  // Sends `status` as this job's event to every page; failures are ignored.
  void emit(const Status& status) { shell_.emit(event_, to_json_(status)); }

  ShellServices& shell_;
  const std::string event_;
  const ToJson to_json_;
  std::atomic<bool> stop_{false};
  Locked<Status> status_;
};

// The status, stop and clear commands, alike for every job; a table hands
// them their job: {"look_status", with_managed<LookState, job_status>}.
template <class State>
void job_status(Ctx& ctx, State& job) {
  ctx.finish(job.to_json(job.snapshot()));
}
template <class State>
void job_stop(Ctx& ctx, State& job) {
  ctx.finish(job.to_json(job.request_stop()));
}
template <class State>
void job_clear(Ctx& ctx, State& job) {
  ctx.finish(job.to_json(job.clear()));
}

}  // namespace app
