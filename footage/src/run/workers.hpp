// At most N jobs at once on N threads. The footage run and the look job
// hand it independent ffprobe and ffmpeg runs, keeping every report and
// stop check on their own thread, in the order a one-at-a-time run has them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <system_error>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace footage {

class Workers {
 public:
  explicit Workers(size_t limit) : limit_(limit == 0 ? 1 : limit) {
    for (size_t i = 0; i < limit_; ++i) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; with none at all, jobs run on the caller
      }
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    wait_all();
    {
      std::lock_guard lk(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Waits for a free place, then hands `job` to a worker.
  void submit(std::function<void()> job) {
    if (threads_.empty()) {
      job();
      return;
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.size() + busy_ < threads_.size(); });
    queue_.push_back(std::move(job));
    cv_.notify_all();
  }

  // Runs `f` under the lock the workers take, to share what jobs write.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard lk(mu_);
    return f();
  }

  // The same, then wakes every `wait_for`: for news other than a job's end
  // that a waiter looks for (a job's progress).
  template <class F>
  void changed(F&& f) {
    {
      std::lock_guard lk(mu_);
      f();
    }
    cv_.notify_all();
  }

  void wait_all() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && busy_ == 0; });
  }

  // Threads that run jobs; 0 when none could be started and `submit` runs
  // each job on the caller.
  size_t threads() const { return threads_.size(); }

  // Whether `submit` would hand a job over without waiting. Only under the
  // lock: inside `locked` or the condition of `wait_for`.
  bool has_place_locked() const { return threads_.empty() || queue_.size() + busy_ < threads_.size(); }

  // Waits until `ready` (called under the lock) holds, a job ends, or
  // `limit` has passed, whichever comes first.
  template <class P>
  void wait_for(P&& ready, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, std::forward<P>(ready));
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lk.unlock();
      job();
      lk.lock();
      --busy_;
      cv_.notify_all();
    }
  }

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t busy_ = 0;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// Runs the tasks 0 .. count-1 side by side while the caller sees a
// one-at-a-time run: `before(j)` is called on this thread, in order, only
// once tasks 0 .. j-1 have all ended (so no report runs ahead of the work),
// and `settled(k)` whenever the first k tasks have all ended. Every worker
// is kept busy meanwhile (one long task does not hold the others back);
// without workers a task runs right after its `before`. The stop flag is
// looked at before every call and every hand-over and while waiting; once
// it is seen the answer is false as soon as the running tasks, which watch
// the same flag and kill their children, have ended.
template <class Before, class Task, class Settled>
bool run_in_order(Workers& w, size_t count, const std::atomic<bool>& stop, Before&& before, Task&& task,
                  Settled&& settled) {
  constexpr std::chrono::milliseconds kStopPoll{50};
  std::vector<char> finished(count, 0);  // under the workers' lock
  size_t prefix = 0, announced = 0, submitted = 0;
  auto prefix_grows = [&] { return prefix < count && finished[prefix]; };
  for (;;) {
    if (stop.load()) {
      w.wait_all();  // the tasks use what lives here
      return false;
    }
    size_t now = w.locked([&] {
      while (prefix_grows()) ++prefix;
      return prefix;
    });
    settled(now);
    if (now == count && announced == count) return true;
    if (announced < count && announced <= now) {
      before(announced++);
      continue;
    }
    const size_t ahead = w.threads() == 0 ? announced : count;
    if (submitted < count && submitted < ahead && w.locked([&] { return w.has_place_locked(); })) {
      const size_t j = submitted++;
      w.submit([&, j] {
        task(j);
        w.locked([&] { finished[j] = 1; });
      });
      continue;
    }
    w.wait_for([&] { return prefix_grows() || (submitted < count && submitted < ahead && w.has_place_locked()); },
               kStopPoll);
  }
}

// Independent child processes run side by side: a few, since every one of
// them is a whole ffmpeg or ffprobe with threads of its own.
inline size_t parallel_children() {
  size_t hw = std::thread::hardware_concurrency();
  return hw == 0 ? 2 : (hw < 4 ? hw : 4);
}

}  // namespace footage
