// The few buffers through which a file's bytes pass from the one thread
// that reads them to the threads that hash and write them.
//
// A backup spends its time in three kinds of work that do not wait on one
// another: reading the card, hashing, and each drive's writes, flushes and
// read-backs. Done in turn on one thread, each waits for all the others;
// through a ring the card is read while the chunks before it are hashed and
// written, and each copy is read back while another thread hashes what was
// read. Memory stays a few 1 MiB buffers whatever the size of a file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace uc::backup {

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

}  // namespace uc::backup
