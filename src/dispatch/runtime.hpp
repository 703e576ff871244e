// The command runtime: a small pool of task threads that run the short part
// of every command, and a blocking pool that grows on demand for work that
// waits on disk, network, SQLite, dialogs or other threads. No thread that
// delivers page calls (the GTK main thread) ever runs either kind of work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace app {

class Pool {
 public:
  // `min_threads` stay alive; more are started while every thread is busy,
  // up to `max_threads`, and leave again after `idle_ms` without work.
  Pool(std::string name, size_t min_threads, size_t max_threads, int idle_ms);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Threads are detached and keep the shared queue alive; once the pool is
  // dropped they finish the queued jobs and leave.
  ~Pool();

  // Queues `job`; returns false only when no thread could run it (a thread
  // could not be started and none exists).
  bool submit(std::function<void()> job);

 private:
  struct Shared {
    std::string name;
    size_t min, max;
    int idle_ms;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool closing = false;
  };
  static void worker_loop(std::shared_ptr<Shared> sh);
  bool start_thread_locked();

  std::shared_ptr<Shared> sh_;
};

class Runtime {
 public:
  Runtime();
  Pool& tasks() { return tasks_; }
  Pool& blocking() { return blocking_; }

 private:
  Pool tasks_;
  Pool blocking_;
};

// Names the calling thread for the OS (at most 15 bytes are kept).
void set_thread_name(const std::string& name);

}  // namespace app
