// The look job's look-ahead: one ffmpeg cannot keep the machine busy, so
// while one clip has its turn, the next few clips are probed and their
// grading runs started, as far as the runs allowed at once and the memory
// free for them go. Copies whose name is taken, or whose probe fails or
// finds no picture, are settled at their turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "common/pool.hpp"
#include "footage/look/look.hpp"
#include "look/grading_run.hpp"

namespace footage {

class LookAhead {
 public:
  // Probes of copies ahead going at once.
  static constexpr size_t kProbes = 3;

  explicit LookAhead(const GradingSetup& setup) : setup_(setup) {}

  // The group the probes and the runs go to, and how many runs may go at
  // once; before anything else.
  void attach(uc::TaskGroup& group, size_t runs_limit);
  // The copies of the job, in the order of their turns, before anything is
  // handed over; the memory free for runs is read here.
  void plan(std::vector<PlannedCopy> copies);
  const std::vector<PlannedCopy>& copies() const { return plan_; }

  // The copy whose turn it is, `i`: nothing ahead of it has been started
  // or passed over yet, and its probe, when none was handed over before,
  // goes beside those of the next copies (whose runs wait until this
  // copy's has started).
  void turn(uint64_t i);
  // Hands the probe of copy `j` to a thread; its answer comes under the
  // group's lock.
  void hand_probe(uint64_t j);
  // Keeps the machine busy with the copies from `from` on, a few ahead of
  // the turn at most: their probes (a couple at a time, as each ffprobe
  // takes a good part of a second on a busy machine), then, when `runs`,
  // their runs, in plan order, while fewer runs go than allowed and the
  // memory their runs are expected to take fits beside the runs going on.
  void look_ahead(uint64_t from, bool runs);
  // Starts the grading run of copy `i`.
  void start(uint64_t i, const LookClipInfo& info);
  // The run of a copy whose turn is over (it has ended, or was never
  // started) goes.
  void forget_run(uint64_t i);
  // Raises the flag of every run whose turn is not over.
  void cancel_runs();
  // Once no child runs: every part file goes, and the runs from `ahead` on,
  // started before their turn, leave nothing behind (later ones first, so
  // that a folder two of them made is empty by the time the first is
  // tidied).
  void drop_all(uint64_t ahead);

  // The probe of copy `i` once it is in (under the group's lock), taken.
  bool probed_locked(uint64_t i) const { return entries_[i].probe.has_value(); }
  uc::Result<std::optional<LookClipInfo>> take_probe(uint64_t i) { return std::move(*entries_[i].probe); }
  // The run of copy `i`, when it was started.
  GradingRun* run(uint64_t i) const { return entries_[i].run.get(); }

  // Under the group's lock: whether another run may start now.
  bool may_run_locked() const { return running_ < runs_limit_; }
  // Whether `look_ahead` has something to do: a probe to hand over, or the
  // next run to start (its probe in, fewer runs going than allowed, and
  // room in memory). Only under the group's lock.
  bool more_ahead_locked() const { return can_probe_locked() || may_start_locked(); }
  bool can_probe_locked() const { return probe_next_ < look_end_ && probes_in_flight_ < kProbes; }

 private:
  // What a planned copy is to the job before its turn.
  struct Entry {
    bool taken = false;    // its name was taken when looked at
    bool probing = false;  // its probe was handed to a thread
    // The probe's answer; written under the group's lock while `probing`.
    std::optional<uc::Result<std::optional<LookClipInfo>>> probe;
    std::unique_ptr<GradingRun> run;
  };

  bool may_start_locked() const;

  // Copies looked at ahead of the turn, per grading run allowed.
  static constexpr uint64_t kAhead = 2;

  const GradingSetup& setup_;
  std::vector<PlannedCopy> plan_;
  std::vector<Entry> entries_;
  uc::TaskGroup* group_ = nullptr;
  size_t runs_limit_ = 1;    // grading runs at once
  uint64_t looked_ = 0;      // copies before this one have been started or passed over ahead
  uint64_t probe_next_ = 0;  // copies before this one have been probed or found taken ahead
  uint64_t look_end_ = 0;    // how far ahead of the turn copies are looked at
  uint64_t budget_ = 0;       // memory free for runs beside the one whose turn it is
  uint64_t next_memory_ = 0;  // of the next copy to start ahead, once probed
  // Under the group's lock.
  std::vector<GradingRun*> live_;  // runs started whose turn is not over
  size_t running_ = 0;
  size_t probes_in_flight_ = 0;
  uint64_t memory_in_use_ = 0;
};

}  // namespace footage
