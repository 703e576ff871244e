#include "core/engine/stats.hpp"

#include <cmath>

namespace uc {
namespace {

Json number_or_null(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

Json to_json(const UploadStats& s) {
  Json j = Json::object();
  j["queued"] = s.queued;
  j["uploading"] = s.uploading;
  j["uploaded"] = s.uploaded;
  j["completed"] = s.completed;
  j["failed"] = s.failed;
  j["total"] = s.total;
  j["bytes_done"] = s.bytes_done;
  j["bytes_total"] = s.bytes_total;
  j["speed_bps"] = number_or_null(s.speed_bps);
  j["eta_s"] = number_or_null(s.eta_s);
  j["current_file"] = json_or_null(s.current_file);
  j["paused"] = s.paused;
  j["running"] = s.running;
  j["last_error"] = json_or_null(s.last_error);
  return j;
}

UploadStats stats_from_counts(const QueueCounts& c) {
  UploadStats s;
  s.queued = c.queued + c.reserved;
  s.uploading = c.uploading;
  s.uploaded = c.uploaded;
  s.completed = c.completed;
  s.failed = c.failed;
  s.total = c.total;
  s.bytes_done = c.bytes_done;
  s.bytes_total = c.bytes_total;
  return s;
}

Result<UploadStats> engine_stats(UploadEngine& engine) {
  auto counts = TRY(engine.queue()->counts());
  UploadStats s = stats_from_counts(counts);
  auto inflight = engine.inflight();
  s.bytes_done = counts.bytes_done + inflight.bytes;
  s.current_file = std::move(inflight.current_file);
  s.speed_bps = engine.sample_speed(s.bytes_done, EngineClock::now());
  if (s.bytes_done < s.bytes_total && s.speed_bps > 1.0)
    s.eta_s = static_cast<double>(s.bytes_total - s.bytes_done) / s.speed_bps;
  s.last_error = engine.last_error();
  s.paused = engine.paused();
  s.running = engine.busy();
  return s;
}

}  // namespace uc
