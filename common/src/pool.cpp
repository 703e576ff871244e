#include "common/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace uc {

void name_thread(std::thread& thread, std::string_view name) {
  const std::string n(name.substr(0, 15));
  // A thread that has already ended has no name left to set: nothing to do.
  if (!n.empty()) (void)pthread_setname_np(thread.native_handle(), n.c_str());
}

std::thread start_named_thread(std::string_view name, std::function<void()> body) {
  // Released once the name is set; until then the new thread does nothing,
  // so what it starts cannot inherit the spawner's name either.
  auto named = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([named, body = std::move(body)] {
    named->wait(false);
    body();
  });
  name_thread(thread, name);
  named->store(true);
  named->notify_one();
  return thread;
}

// Shared with the threads, so that one left to end on its own (see the
// destructor) still has what it uses.
struct ThreadPool::Shared {
  PoolOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::vector<std::thread> threads;  // joinable; a thread that leaves takes itself out
  size_t idle = 0;
  bool closing = false;
};

ThreadPool::ThreadPool(PoolOptions options)
    : max_(std::max<size_t>(1, options.max_threads)), sh_(std::make_shared<Shared>()) {
  sh_->options = std::move(options);
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(sh_->mu);
    sh_->closing = true;
    threads.swap(sh_->threads);
  }
  sh_->cv.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

std::optional<std::string> ThreadPool::start_thread_locked() {
  // Room first: a joinable thread must never be dropped for want of it.
  if (sh_->threads.size() == sh_->threads.capacity())
    sh_->threads.reserve(std::max<size_t>(4, 2 * sh_->threads.size()));
  try {
    sh_->threads.push_back(start_named_thread(sh_->options.name, [sh = sh_] { loop(sh); }));
  } catch (const std::system_error& e) {
    return e.code().message();
  }
  return std::nullopt;
}

Status ThreadPool::start(size_t n) {
  std::lock_guard lk(sh_->mu);
  while (sh_->threads.size() < std::min(n, max_))
    if (auto refused = start_thread_locked()) return Error("could not start: " + *refused);
  return {};
}

bool ThreadPool::submit(std::function<void()> task) {
  // Told under the lock: the task may drop the pool as soon as it runs.
  std::lock_guard lk(sh_->mu);
  sh_->tasks.push_back(std::move(task));
  if (sh_->idle < sh_->tasks.size() && sh_->threads.size() < max_ && start_thread_locked() &&
      sh_->threads.empty()) {
    sh_->tasks.pop_back();
    return false;
  }
  sh_->cv.notify_one();
  return true;
}

size_t ThreadPool::threads() const {
  std::lock_guard lk(sh_->mu);
  return sh_->threads.size();
}

void ThreadPool::loop(std::shared_ptr<Shared> sh) {
  std::unique_lock lk(sh->mu);
  for (;;) {
    ++sh->idle;
    const bool woken =
        sh->cv.wait_for(lk, sh->options.idle, [&] { return !sh->tasks.empty() || sh->closing; });
    --sh->idle;
    if (sh->tasks.empty()) {
      if (sh->closing) return;  // the destructor joins it
      if (!woken && sh->threads.size() > sh->options.min_threads) {
        // Idle too long: it leaves, and nobody will join it.
        auto self = std::find_if(sh->threads.begin(), sh->threads.end(),
                                 [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        if (self != sh->threads.end()) {
          self->detach();
          sh->threads.erase(self);
          return;
        }
      }
      continue;
    }
    auto task = std::move(sh->tasks.front());
    sh->tasks.pop_front();
    lk.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lk.lock();
  }
}

// ---- TaskGroup ----

TaskGroup::TaskGroup(ThreadPool& pool) : pool_(pool) {}

TaskGroup::~TaskGroup() noexcept(false) {
  const bool unwinding = std::uncaught_exceptions() > exceptions_;
  if (unwinding) cancel();
  wait_quietly();
  if (!unwinding) {
    std::lock_guard lk(m_);
    if (!error_ || rethrown_) return;
    rethrown_ = true;
  } else {
    return;
  }
  std::rethrow_exception(error_);
}

void TaskGroup::spawn(std::function<void()> task) {
  if (cancelled()) return;
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(task));
    ++unfinished_;
    ++turns_;
  }
  if (!pool_.submit([this] { take_and_run(); })) {
    // No thread: the task waits in the queue for `run_one` or `wait`.
    std::lock_guard lk(m_);
    --turns_;
  }
}

void TaskGroup::run_task(std::function<void()>& task) {
  if (!cancelled()) {
    try {
      task();
    } catch (...) {
      {
        std::lock_guard lk(m_);
        if (!error_) error_ = std::current_exception();
      }
      cancel();
    }
  }
  task = nullptr;  // what the task holds goes before it counts as ended
}

void TaskGroup::take_and_run() {
  std::function<void()> task;
  bool took = false;
  {
    std::lock_guard lk(m_);
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      took = true;
    }
  }
  if (took) run_task(task);
  // Told under the lock: once it is released, the owner may end the group.
  std::lock_guard lk(m_);
  if (took) --unfinished_;
  --turns_;
  cv_.notify_all();
}

bool TaskGroup::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lk(m_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  run_task(task);
  std::lock_guard lk(m_);
  --unfinished_;
  cv_.notify_all();
  return true;
}

void TaskGroup::wait_quietly() {
  while (run_one()) {
  }
  std::unique_lock lk(m_);
  cv_.wait(lk, [&] { return unfinished_ == 0 && turns_ == 0; });
}

void TaskGroup::wait() {
  wait_quietly();
  std::lock_guard lk(m_);
  if (!error_ || rethrown_) return;
  rethrown_ = true;
  std::rethrow_exception(error_);
}

void TaskGroup::cancel() {
  if (cancel_.exchange(true)) return;
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(m_);
    hooks = hooks_;
  }
  for (auto& h : hooks) h();
  std::lock_guard lk(m_);
  cv_.notify_all();
}

void TaskGroup::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lk(m_);
    if (!cancelled()) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

size_t TaskGroup::queued() const {
  std::lock_guard lk(m_);
  return queue_.size();
}

size_t TaskGroup::unfinished() const {
  std::lock_guard lk(m_);
  return unfinished_;
}

}  // namespace uc
