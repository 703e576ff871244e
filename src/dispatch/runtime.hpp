// The command runtime: a small pool of task threads that run the short part
// of every command, and a blocking pool that grows on demand for work that
// waits on disk, network, SQLite, dialogs or other threads. No thread that
// delivers page calls (the GTK main thread) ever runs either kind of work.
#pragma once

#include "common/pool.hpp"

namespace app {

class Runtime {
 public:
  Runtime();
  uc::ThreadPool& tasks() { return tasks_; }
  uc::ThreadPool& blocking() { return blocking_; }

 private:
  uc::ThreadPool tasks_;
  uc::ThreadPool blocking_;
};

}  // namespace app
