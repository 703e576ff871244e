/*
 * Keeps the ring's state under one mutex and one condition variable: each change (a chunk put, a
 * consumer done, an end, a cut, an abort) wakes every waiter, and each wait checks its own
 * condition again. The counters only grow, and a chunk's buffer is its number modulo the buffer
 * count.
 */
#include "chunk_ring.hpp"

#include <algorithm>

namespace uc::backup {

ChunkRing::ChunkRing(const std::vector<char*>& buffers, size_t consumers)
    : buffers_(buffers), sizes_(buffers.size(), 0), taken_(consumers, 0), finished_(consumers, 0) {}

size_t ChunkRing::finished_locked() const {
  // With no consumers, every chunk produced counts as finished, so the reader is never held back.
  return finished_.empty() ? produced_ : *std::min_element(finished_.begin(), finished_.end());
}

char* ChunkRing::next_free() {
  std::unique_lock lock(m_);
  // The reader stays at most one ring ahead of the slowest consumer: with 4 buffers, and the
  // slowest done with 2 chunks, chunk 6 waits.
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
  // After a cut, a lagging consumer still takes each chunk below the limit, then gets nullopt.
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
    // Once no more chunks can finish, this returns the same count, which tells the caller to stop
    // waiting.
    return aborted_ || limit_ != SIZE_MAX || finished_locked() > seen || (ended_ && finished_locked() == produced_);
  });
  return finished_locked();
}

size_t ChunkRing::finished() {
  std::lock_guard lock(m_);
  return finished_locked();
}

}  // namespace uc::backup
