#include "src/dispatch/runtime.hpp"

#include <algorithm>
#include <thread>

namespace app {

// Threads start while every one is busy and leave after 10 s without work.
Runtime::Runtime()
    : tasks_(uc::PoolOptions{"cmd-task", std::max<size_t>(2, std::thread::hardware_concurrency())}),
      blocking_(uc::PoolOptions{"cmd-blocking", 512}) {}

}  // namespace app
