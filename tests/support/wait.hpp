// Waiting on a condition with a time limit, instead of a fixed sleep.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Polls `pred` every `poll` until it holds or `limit` has passed; answers
// whether it held. The condition is always checked once more after the
// last nap, so a limit of zero still looks once.
template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace support
