#include "look/look_ahead.hpp"

#include <algorithm>
#include <cstdio>

#include "common/fs.hpp"

namespace footage {
namespace {

// What the machine has free for grading runs beside the one of the clip
// whose turn it is: half of the memory the kernel counts as available at
// the start of the job (0 when it cannot be read, so runs go one at a time).
uint64_t memory_for_runs() {
  std::FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
  std::fclose(f);
  return found ? uint64_t(kib) * 1024 / 2 : 0;
}

// What one grading run is expected to hold in memory: the decoder's,
// filters' and encoder's frames (x264's look-ahead and frame threads
// hold tens of pictures). Measured with Debian's ffmpeg 5.1 on eight
// cores: 0.43 GB at 1280x720, 0.81 GB at 1920x1080, 2.6 GB at 3840x2160.
// A picture of unknown size counts as 4K.
uint64_t run_memory(const LookClipInfo& info) {
  uint64_t h = info.height ? info.height : 2160;
  uint64_t w = info.width ? info.width : (h * 16 + 8) / 9;
  return (uint64_t(192) << 20) + 320 * w * h;
}

}  // namespace

void LookAhead::attach(uc::TaskGroup& group, size_t runs_limit) {
  group_ = &group;
  runs_limit_ = runs_limit;
}

void LookAhead::plan(std::vector<PlannedCopy> copies) {
  plan_ = std::move(copies);
  entries_.resize(plan_.size());
  budget_ = memory_for_runs();
}

void LookAhead::turn(uint64_t i) {
  if (looked_ <= i) {
    looked_ = i + 1;
    next_memory_ = 0;
  }
  const Entry& e = entries_[i];
  if (!e.probing && !e.probe) hand_probe(i);
}

bool LookAhead::may_start_locked() const {
  if (looked_ >= look_end_) return false;
  const Entry& e = entries_[looked_];
  return (e.taken || e.probe) && running_ < runs_limit_ && memory_in_use_ + next_memory_ <= budget_;
}

void LookAhead::look_ahead(uint64_t from, bool runs) {
  if (looked_ < from) looked_ = from;
  if (probe_next_ < looked_) probe_next_ = looked_;
  look_end_ = std::min<uint64_t>(plan_.size(), from + kAhead * runs_limit_);
  while (!setup_.stop.load() && probe_next_ < look_end_ &&
         group_->locked([&] { return probes_in_flight_ < kProbes; })) {
    const uint64_t j = probe_next_++;
    Entry& e = entries_[j];
    if (e.taken || e.probing || e.probe) continue;
    if (copy_name_taken(setup_.dest_dir, plan_[j].output)) {
      e.taken = true;
      continue;
    }
    hand_probe(j);
  }
  while (runs && !setup_.stop.load() && group_->locked([&] { return may_start_locked(); })) {
    Entry& e = entries_[looked_];
    if (e.taken || !e.probe->ok() || !e.probe->value()) {
      ++looked_;
      continue;
    }
    const LookClipInfo& info = *e.probe->value();
    next_memory_ = run_memory(info);
    if (!group_->locked([&] { return memory_in_use_ + next_memory_ <= budget_; })) return;
    next_memory_ = 0;
    start(looked_++, info);
  }
}

void LookAhead::hand_probe(uint64_t j) {
  entries_[j].probing = true;
  group_->locked([&] { ++probes_in_flight_; });
  group_->spawn([this, j] {
    // The group's cancel (a stop, the job's end, an exception) ends it.
    auto r = probe_look_clip(setup_.job.ffprobe, uc::fs::join(setup_.folder, plan_[j].source),
                             &group_->cancel_flag(), setup_.job.run_limit);
    group_->changed([&] {
      entries_[j].probe.emplace(std::move(r));
      --probes_in_flight_;
    });
  });
}

void LookAhead::start(uint64_t i, const LookClipInfo& info) {
  auto r = std::make_unique<GradingRun>();
  r->index = i;
  r->copy = plan_[i];
  r->clip = uc::fs::join(setup_.folder, plan_[i].source);
  r->info = info;
  r->memory = run_memory(info);
  GradingRun* run = r.get();
  entries_[i].run = std::move(r);
  group_->locked([&] {
    ++running_;
    memory_in_use_ += run->memory;
    live_.push_back(run);
  });
  group_->spawn([this, run] {
    run->grade(setup_, *group_);
    group_->changed([&] {
      run->ended = true;
      --running_;
      memory_in_use_ -= run->memory;
    });
  });
}

void LookAhead::forget_run(uint64_t i) {
  Entry& e = entries_[i];
  if (!e.run) return;
  group_->locked([&] { live_.erase(std::find(live_.begin(), live_.end(), e.run.get())); });
  e.run.reset();
}

void LookAhead::cancel_runs() {
  group_->locked([&] {
    for (GradingRun* r : live_) r->cancel = true;
  });
}

void LookAhead::drop_all(uint64_t ahead) {
  for (uint64_t k = entries_.size(); k-- > 0;) {
    GradingRun* r = entries_[k].run.get();
    if (!r) continue;
    r->drop_part();
    if (k >= ahead) r->drop_folders(setup_.dest_dir);
  }
}

}  // namespace footage
