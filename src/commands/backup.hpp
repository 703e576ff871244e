// The card backup commands and the throttle of their progress events.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/backup/backup.hpp"
#include "src/lib/dispatch.hpp"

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

extern const CommandEntry kBackupCommands[];
extern const size_t kBackupCommandCount;

}  // namespace app
