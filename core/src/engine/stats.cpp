#include "core/engine/stats.hpp"

#include "common/record.hpp"

namespace uc {

template <class V, RecordOf<UploadStats> R>
void fields(V& v, R& r) {
  v.u64("queued", r.queued);
  v.u64("uploading", r.uploading);
  v.u64("uploaded", r.uploaded);
  v.u64("completed", r.completed);
  v.u64("failed", r.failed);
  v.u64("total", r.total);
  v.u64("bytes_done", r.bytes_done);
  v.u64("bytes_total", r.bytes_total);
  v.number("speed_bps", r.speed_bps);
  v.opt_number("eta_s", r.eta_s);
  v.opt_text("current_file", r.current_file);
  v.flag("paused", r.paused);
  v.flag("running", r.running);
  v.opt_text("last_error", r.last_error);
  v.path_list("not_answering", r.not_answering);
}

Json to_json(const UploadStats& s) { return write_record(s); }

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
  s.running = engine.busy();
  // Sampled whoever reads, so the window is whole when the engine goes on.
  const double speed = engine.sample_speed(s.bytes_done, EngineClock::now());
  // An engine that naps sends nothing (what it has left waits on a drive
  // that does not answer, or on new photos): the bytes of the window's
  // first seconds are no speed it still goes at, nor a time left.
  if (s.running) s.speed_bps = speed;
  if (s.bytes_done < s.bytes_total && s.speed_bps > 1.0)
    s.eta_s = static_cast<double>(s.bytes_total - s.bytes_done) / s.speed_bps;
  s.last_error = engine.last_error();
  s.paused = engine.paused();
  s.not_answering = TRY(engine.drives_not_answering());
  return s;
}

}  // namespace uc
