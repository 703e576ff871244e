// The helper threads of one backup, and the few buffers through which a
// file's bytes pass from the one thread that reads them to the threads that
// hash and write them.
//
// A backup spends its time in three kinds of work that do not wait on one
// another: reading the card, hashing, and each drive's writes, flushes and
// read-backs. Done in turn on one thread, each waits for all the others;
// here the card is read while the chunks before it are hashed and written,
// the two drives are flushed side by side, and each copy is read back on a
// thread of its own while another hashes what it read. Memory stays a few
// 1 MiB buffers whatever the size of a file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace uc::backup {

// A fixed set of named threads, started with the job and joined when it
// ends, so none outlives it. Tasks may wait on one another (a reader on its
// hasher), so the set holds as many threads as tasks ever run at once: a
// caller never has more than `size()` tasks in flight.
class Workers {
 public:
  Workers() = default;
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `n` threads; "could not start: {reason}" when the system refuses
  // one (those already started are joined by the destructor).
  Status start(size_t n);
  size_t size() const { return threads_.size(); }
  // Hands `task` to the next free thread.
  void run(std::function<void()> task);

 private:
  void loop();

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Tasks started together and waited for together. Leaving the scope waits
// as well, so no task outlives the locals it refers to.
class Batch {
 public:
  explicit Batch(Workers& workers) : workers_(workers) {}
  ~Batch() { wait(); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void spawn(std::function<void()> task);
  void wait();

 private:
  Workers& workers_;
  std::mutex m_;
  std::condition_variable cv_;
  size_t pending_ = 0;
};

// The chunks of one file on their way from one reader to `consumers`
// consumers through a ring of buffers: the reader fills the next free buffer
// while the consumers still work on the chunks before it, and a buffer is
// filled again only when every consumer is done with its chunk. Every
// consumer sees every chunk, in order.
class ChunkRing {
 public:
  ChunkRing(const std::vector<char*>& buffers, size_t consumers);

  // Reader: the buffer for the next chunk, once every consumer is done with
  // the chunk it held before; nullptr when the ring was aborted.
  char* next_free();
  // Reader: the buffer from `next_free` now holds a chunk of `n` bytes.
  void put(size_t n);
  // Reader: no more chunks.
  void end();

  // Consumer `c`: its next chunk, waiting for it; nullopt at the end or once
  // the ring is aborted.
  std::optional<std::string_view> take(size_t c);
  // Consumer `c` is done with the chunk it took last.
  void done(size_t c);

  // Either side: ends the stream at once; every wait returns.
  void abort();
  bool aborted();
  // Consumer side: ends the stream after the first `chunks` chunks. The
  // reader gets no more buffers, while a consumer that lags behind still
  // takes every chunk before that point: a consumer that fails on a chunk
  // lets the others reach it too, so a failure of theirs on an earlier
  // chunk, or on the same one, is not missed.
  void cut(size_t chunks);

  // Chunks that every consumer is done with; waits until that is more than
  // `seen`, or until no more can come (the end reached, or the ring aborted
  // or cut).
  size_t wait_finished(size_t seen);
  // The same without waiting.
  size_t finished();

 private:
  size_t finished_locked() const;

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<char*> buffers_;
  std::vector<size_t> sizes_;
  std::vector<size_t> taken_;     // per consumer: chunks taken
  std::vector<size_t> finished_;  // per consumer: chunks done
  size_t produced_ = 0;
  size_t limit_ = SIZE_MAX;  // chunks handed out at most, once cut
  bool ended_ = false;
  bool aborted_ = false;
};

// Aborts a ring when its scope is left by an exception. Made after the
// batch of the ring's consumers, it ends first: the consumers stop waiting
// for chunks the reader will never put, and the batch can end.
class AbortOnThrow {
 public:
  explicit AbortOnThrow(ChunkRing& ring) : ring_(ring), exceptions_(std::uncaught_exceptions()) {}
  ~AbortOnThrow() {
    if (std::uncaught_exceptions() > exceptions_) ring_.abort();
  }
  AbortOnThrow(const AbortOnThrow&) = delete;
  AbortOnThrow& operator=(const AbortOnThrow&) = delete;

 private:
  ChunkRing& ring_;
  int exceptions_;
};

}  // namespace uc::backup
