/*
 * Runs a backup's tasks on a fixed set of named threads and passes a file's chunks from one reader
 * to several consumers through a ring of buffers. Workers pops tasks from a shared queue under one
 * mutex, and Batch counts the tasks it spawns there so a caller can wait for all of them.
 * ChunkRing keeps one produced count plus taken and finished counts per consumer, all under one
 * mutex and condition variable. Every state change notifies all waiters, each of which rechecks
 * its own condition.
 */
#include "workers.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace uc::backup {

namespace {
// The name the system shows for every helper thread of a backup (at most 15
// bytes), beside the job's own "card-backup".
constexpr const char* kThreadName = "card-backup-io";
}  // namespace

Workers::~Workers() {
  {
    std::lock_guard lock(m_);
    // Set under the lock so a loop() between its predicate check and its wait cannot miss the
    // notify.
    quit_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

Status Workers::start(size_t n) {
  while (threads_.size() < n) {
    try {
      threads_.emplace_back([this] { loop(); });
      // Named from here, so the name is there before the thread first runs.
      pthread_setname_np(threads_.back().native_handle(), kThreadName);
    } catch (const std::system_error& e) {
      return Error("could not start: " + std::string(e.code().message()));
    }
  }
  return {};
}

void Workers::run(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Workers::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      // With quit_ set but tasks still queued, the loop keeps draining them, so the destructor's
      // joins run every queued task first.
      if (queue_.empty()) return;  // quitting, and nothing is left to do
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so a task may call run() or wait on another task.
    task();
  }
}

void Batch::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    ++pending_;
  }
  workers_.run([this, task = std::move(task)] {
    task();
    std::lock_guard lock(m_);
    // Decrements under the same lock wait() reads, so wait() cannot miss the last task.
    if (--pending_ == 0) cv_.notify_all();
  });
}

void Batch::wait() {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] { return pending_ == 0; });
}

ChunkRing::ChunkRing(const std::vector<char*>& buffers, size_t consumers)
    : buffers_(buffers), sizes_(buffers.size(), 0), taken_(consumers, 0), finished_(consumers, 0) {}

size_t ChunkRing::finished_locked() const {
  // With no consumers, this is produced_, so the reader never blocks on them.
  return finished_.empty() ? produced_ : *std::min_element(finished_.begin(), finished_.end());
}

char* ChunkRing::next_free() {
  std::unique_lock lock(m_);
  // The reader may run at most one ring ahead of the slowest consumer: with 4 buffers and a
  // slowest finished count of 2, it waits while produced_ is 6 or more.
  cv_.wait(lock, [&] { return aborted_ || limit_ != SIZE_MAX || produced_ < finished_locked() + buffers_.size(); });
  if (aborted_ || limit_ != SIZE_MAX) return nullptr;
  return buffers_[produced_ % buffers_.size()];
}

void ChunkRing::put(size_t n) {
  {
    std::lock_guard lock(m_);
    sizes_[produced_ % buffers_.size()] = n;
    ++produced_;
  }
  cv_.notify_all();
}

void ChunkRing::end() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string_view> ChunkRing::take(size_t c) {
  std::unique_lock lock(m_);
  const auto available = [&] { return std::min(produced_, limit_); };
  cv_.wait(lock, [&] { return aborted_ || taken_[c] < available() || ended_ || taken_[c] >= limit_; });
  // After a cut, a consumer short of the limit still gets the chunks already produced, but nothing
  // at or past the limit.
  if (aborted_ || taken_[c] >= available()) return std::nullopt;
  const size_t slot = taken_[c]++ % buffers_.size();
  return std::string_view(buffers_[slot], sizes_[slot]);
}

void ChunkRing::done(size_t c) {
  {
    std::lock_guard lock(m_);
    ++finished_[c];
  }
  cv_.notify_all();
}

void ChunkRing::abort() {
  {
    std::lock_guard lock(m_);
    aborted_ = true;
  }
  cv_.notify_all();
}

void ChunkRing::cut(size_t chunks) {
  {
    std::lock_guard lock(m_);
    limit_ = std::min(limit_, chunks);
  }
  cv_.notify_all();
}

bool ChunkRing::aborted() {
  std::lock_guard lock(m_);
  return aborted_;
}

size_t ChunkRing::wait_finished(size_t seen) {
  std::unique_lock lock(m_);
  cv_.wait(lock, [&] {
    // The last clause covers end() arriving after every chunk is finished, so the count can grow
    // no further.
    return aborted_ || limit_ != SIZE_MAX || finished_locked() > seen || (ended_ && finished_locked() == produced_);
  });
  return finished_locked();
}

size_t ChunkRing::finished() {
  std::lock_guard lock(m_);
  return finished_locked();
}

}  // namespace uc::backup
