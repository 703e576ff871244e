// The card backup commands (their table is backup_commands() in
// table.hpp) and the throttle of their progress events.
#pragma once

#include <chrono>

#include "core/backup/backup.hpp"
#include "src/dispatch/dispatch.hpp"

namespace app {

// Decides which progress reports of one backup go out as events: at most one
// every 200 ms (counted from the job's start), and always the report of the
// last file.
class BackupEventThrottle {
 public:
  explicit BackupEventThrottle(std::chrono::steady_clock::time_point start) : last_(start) {}
  bool should_send(const uc::backup::BackupProgress& p, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::time_point last_;
};

}  // namespace app
