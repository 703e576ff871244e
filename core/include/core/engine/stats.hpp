// The upload statistics: the one picture of the upload job that the page
// sees ("upload-progress" and the `stats` command).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"

namespace uc {

struct UploadStats {
  uint64_t queued = 0;  // "queued" plus "reserved" rows
  uint64_t uploading = 0;
  uint64_t uploaded = 0;
  uint64_t completed = 0;
  uint64_t failed = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;  // stored bytes plus the bytes of uploads in flight
  uint64_t bytes_total = 0;
  double speed_bps = 0;  // over the last 8 s; 0 while the engine naps
  std::optional<double> eta_s;
  std::optional<std::string> current_file;
  bool paused = false;
  bool running = false;
  std::optional<std::string> last_error;
  // The drives (mount points) that do not answer and hold photos of the
  // queue, which wait for them while the others go on; sorted.
  std::vector<std::string> not_answering;
};

// Keys in declaration order; absent or non-finite numbers are null.
Json to_json(const UploadStats& s);

// The statistics of a queue without an engine.
UploadStats stats_from_counts(const QueueCounts& c);
// The statistics with an engine: reads the engine's queue, in-flight
// counters, speed samples (adding one), flags and last error.
Result<UploadStats> engine_stats(UploadEngine& engine);

}  // namespace uc
