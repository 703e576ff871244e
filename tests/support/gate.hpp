// A gate that test code waits at until the test opens it, so the test can
// look at work while it is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace support {

class Gate {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  // The same with a time limit, so a faulty build fails instead of hanging
  // the suite; answers whether the gate was opened.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace support
