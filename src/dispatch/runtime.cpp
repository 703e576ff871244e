#include "src/dispatch/runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

namespace app {

void set_thread_name(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

Pool::Pool(std::string name, size_t min_threads, size_t max_threads, int idle_ms)
    : sh_(std::make_shared<Shared>()) {
  sh_->name = std::move(name);
  sh_->min = min_threads;
  sh_->max = max_threads;
  sh_->idle_ms = idle_ms;
}

Pool::~Pool() {
  std::lock_guard lk(sh_->mu);
  sh_->closing = true;
  sh_->cv.notify_all();
}

bool Pool::start_thread_locked() {
  try {
    std::thread(worker_loop, sh_).detach();
  } catch (const std::system_error&) {
    return false;
  }
  ++sh_->threads;
  return true;
}

bool Pool::submit(std::function<void()> job) {
  std::lock_guard lk(sh_->mu);
  sh_->jobs.push_back(std::move(job));
  if (sh_->idle < sh_->jobs.size() && sh_->threads < sh_->max) {
    if (!start_thread_locked() && sh_->threads == 0) {
      sh_->jobs.pop_back();
      return false;
    }
  }
  sh_->cv.notify_one();
  return true;
}

void Pool::worker_loop(std::shared_ptr<Shared> sh) {
  set_thread_name(sh->name);
  std::unique_lock lk(sh->mu);
  for (;;) {
    ++sh->idle;
    bool got = sh->cv.wait_for(lk, std::chrono::milliseconds(sh->idle_ms),
                               [&] { return !sh->jobs.empty() || sh->closing; });
    --sh->idle;
    if (sh->jobs.empty()) {
      if (sh->closing || (!got && sh->threads > sh->min)) {
        --sh->threads;
        return;
      }
      continue;
    }
    auto job = std::move(sh->jobs.front());
    sh->jobs.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

Runtime::Runtime()
    : tasks_("cmd-task", 0, std::max<size_t>(2, std::thread::hardware_concurrency()), 10000),
      blocking_("cmd-blocking", 0, 512, 10000) {}

}  // namespace app
