// The one way to run work on threads: a pool of named threads, and task
// groups on it that end their work cleanly when something goes wrong.
//
// `ThreadPool::submit` hands a task over and returns: it never waits and
// never runs the task on the caller. A thread is started for it when none is
// idle and fewer than `max_threads` run; it is false (and nothing is queued)
// only when no thread exists and none could be started. A task given to the
// pool itself must not throw (an exception that leaves it ends the process,
// as it would on a thread of its own): work whose failures matter runs in a
// `TaskGroup`.
//
// A `TaskGroup` is a set of tasks on one pool that its owner waits for. An
// exception in one of its tasks cancels the group and is rethrown to the
// owner by `wait`, or by the group's end; an exception that leaves the
// owner's scope (a callback of the owner's that throws) cancels the group
// too, and the group's end waits for the tasks that run before the
// exception goes on. Cancelling raises `cancel_flag` (which tasks hand to
// child processes as their stop flag), runs the `on_cancel` hooks (which
// release whatever the tasks wait on), and drops the tasks no thread has
// taken yet. So no task outlives the locals it uses, and no failure is lost.
//
// The group's end may throw, which only a plain local or member can hand
// on. Kept in a std::optional (or a unique_ptr, or a container), its end
// runs inside a destructor or `reset` that is noexcept: an exception it
// would rethrow there ends the process (std::terminate). The owner of such
// a group calls `wait` before the group goes, and gets any exception there;
// while an exception is leaving the owner's scope the end rethrows nothing
// and is safe anywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace uc {

// Starts `body` on a thread that the system shows as `name` from its
// birth: the name is given from here before this returns, and the body runs
// only once it has been, so no reader (a look at /proc, a test, a debugger)
// finds the thread under the name of the one that started it, and threads
// the body starts inherit the name. Linux keeps the first 15 bytes; the name
// is shortened there only. An empty name leaves the spawner's. Throws
// std::system_error when the system refuses a thread, as std::thread does.
// Every thread the program names is started here, the pools' included (a
// thread that a caller-supplied starter made is named by `name_thread`).
std::thread start_named_thread(std::string_view name, std::function<void()> body);

// Names `thread` for the system (its first 15 bytes) from any thread: for a
// thread that a caller-supplied starter made, named by its spawner before
// anyone is told that it runs.
void name_thread(std::thread& thread, std::string_view name);

struct PoolOptions {
  std::string name;  // every thread's name, as the system shows it (15 bytes kept)
  size_t max_threads = 1;
  // Threads beyond `min_threads` leave after `idle` without work; those
  // within it stay once started.
  size_t min_threads = 0;
  std::chrono::milliseconds idle{10000};
};

class ThreadPool {
 public:
  explicit ThreadPool(PoolOptions options);
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // The queued tasks still run; then every thread is joined (a task that
  // drops the pool from one of its threads leaves that thread to end on
  // its own).
  ~ThreadPool();

  // Starts threads until `n` (at most `max_threads`) run, for work that
  // needs them all at once; "could not start: {reason}" when the system
  // refuses one (those started stay).
  Status start(size_t n);
  // See the top of this file.
  bool submit(std::function<void()> task);

  size_t threads() const;  // running now
  size_t max_threads() const { return max_; }

 private:
  struct Shared;
  std::optional<std::string> start_thread_locked();  // the system's refusal
  static void loop(std::shared_ptr<Shared> sh);

  const size_t max_;
  std::shared_ptr<Shared> sh_;
};

class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels when an exception is leaving the owner's scope; then waits for
  // every task (running here those no thread has taken, unless cancelled).
  // Otherwise rethrows the first exception of a task that `wait` has not.
  ~TaskGroup() noexcept(false);

  // Queues `task` on the pool. After a cancel nothing more runs. When the
  // pool has no thread for it, `run_one` or `wait` runs it on the caller.
  void spawn(std::function<void()> task);

  // Runs on this thread the oldest task no thread has taken yet (or drops it
  // once cancelled); false when there is none. An exception it throws is the
  // group's, as on a thread.
  bool run_one();
  // Runs the tasks no thread has taken here, waits for the others, then
  // rethrows the first exception a task threw.
  void wait();

  // Raises the cancel flag and runs the hooks (once), drops the tasks not
  // started yet. Running tasks end as they see the flag.
  void cancel();
  bool cancelled() const { return cancel_.load(); }
  const std::atomic<bool>& cancel_flag() const { return cancel_; }
  // Called once by `cancel`, on the thread that cancels (a task's, when a
  // task threw): it must not throw, and may run while tasks still work.
  // Added after a cancel, it runs at once.
  void on_cancel(std::function<void()> hook);

  // Tasks spawned and not taken by a thread yet; spawned and not ended.
  size_t queued() const;
  size_t unfinished() const;

  // The group's lock, for what its tasks and its owner share. `changed`
  // also wakes `wait_for`, as the end of every task does.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lk(m_);
    return f();
  }
  template <class F>
  void changed(F&& f) {
    {
      std::lock_guard lk(m_);
      f();
    }
    cv_.notify_all();
  }
  // Waits until `ready` (called under the lock) holds, `limit` has passed,
  // a task ends or `changed` is called, whichever comes first; answers
  // `ready`. Under the lock `ready` may ask `unfinished_locked`.
  template <class P>
  bool wait_for(P&& ready, std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, std::forward<P>(ready));
  }
  size_t unfinished_locked() const { return unfinished_; }

  ThreadPool& pool() { return pool_; }

 private:
  void take_and_run();  // a thread's turn
  void run_task(std::function<void()>& task);
  void wait_quietly();

  ThreadPool& pool_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t unfinished_ = 0;  // spawned, not ended (queued or running)
  size_t turns_ = 0;       // handed to the pool, not over (each refers to this group)
  std::atomic<bool> cancel_{false};
  std::vector<std::function<void()>> hooks_;
  std::exception_ptr error_;
  bool rethrown_ = false;
  const int exceptions_ = std::uncaught_exceptions();
};

// Runs tasks 0 .. count-1 on `pool` side by side, no more at once than the
// pool has threads, while the caller sees a one-at-a-time run: `before(j)`
// is called on this thread, in order, only once tasks 0 .. j-1 have all
// ended (so no report runs ahead of the work), and `settled(k)` whenever the
// first k tasks have all ended (what task j wrote may be read from then
// on). Every thread is kept busy meanwhile: one long task does not hold the
// others back. `task(j, cancel)` gets the flag to hand its children as their
// stop flag: it is raised once `stop` is seen (looked at before every call
// and every hand-over, and at least every 50 ms while waiting) or anything
// threw. The answer is false after a stop, once the running tasks have
// ended; an exception of a task, of `before` or of `settled` is rethrown
// once they have. Without any thread the tasks run here, each right after
// its `before`.
template <class Before, class Task, class Settled>
bool run_in_order(ThreadPool& pool, size_t count, const std::atomic<bool>& stop, Before&& before, Task&& task,
                  Settled&& settled) {
  constexpr std::chrono::milliseconds kStopPoll{50};
  (void)pool.start(pool.max_threads());  // fewer (or none): the rest runs here
  const bool here = pool.threads() == 0;
  const size_t limit = here ? 1 : pool.threads();
  std::vector<char> finished(count, 0);  // under the group's lock
  // Made after what its tasks use, so its end waits for them first.
  TaskGroup group(pool);
  size_t prefix = 0, announced = 0, submitted = 0;
  auto prefix_grows = [&] { return prefix < count && finished[prefix]; };
  // Without threads, only a task whose `before` was called is handed over.
  auto may_hand_over = [&] {
    return submitted < (here ? announced : count) && group.unfinished_locked() < limit;
  };
  for (;;) {
    if (stop.load() || group.cancelled()) {
      group.cancel();
      group.wait();  // rethrows what a task threw
      return false;
    }
    const size_t now = group.locked([&] {
      while (prefix_grows()) ++prefix;
      return prefix;
    });
    settled(now);
    if (now == count && announced == count) return true;
    if (announced < count && announced <= now) {
      before(announced++);
      continue;
    }
    if (group.locked(may_hand_over)) {
      const size_t j = submitted++;
      group.spawn([&, j] {
        task(j, group.cancel_flag());
        group.locked([&] { finished[j] = 1; });
      });
      if (here) group.run_one();
      continue;
    }
    group.wait_for([&] { return prefix_grows() || may_hand_over() || group.cancelled(); }, kStopPoll);
  }
}

}  // namespace uc
