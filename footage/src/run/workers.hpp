// At most N jobs at once on N threads. The footage run
// hands it independent ffprobe and ffmpeg runs, keeping every report and
// stop check on its own thread, in the order a one-at-a-time run has them.
#pragma once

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

  void wait_all() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queue_.empty() && busy_ == 0; });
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

// Independent child processes run side by side: a few, since every one of
// them is a whole ffmpeg or ffprobe with threads of its own.
inline size_t parallel_children() {
  size_t hw = std::thread::hardware_concurrency();
  return hw == 0 ? 2 : (hw < 4 ? hw : 4);
}

}  // namespace footage
