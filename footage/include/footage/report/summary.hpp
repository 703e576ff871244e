// What a footage run answers: the project it wrote, and the summary of
// its clips, moments and functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/record.hpp"
#include "footage/probe/probe.hpp"
#include "footage/sort/moments.hpp"
#include "footage/sync/sync.hpp"

namespace footage {

// One clip as a moment's summary lists it; `placed` starts at ClockOnly until a placement is set.
struct ClipSummary {
  std::string name;
  std::string camera;
  double seconds = 0;
  Placement placed = Placement::ClockOnly;
};
// Names each key and its kind for the record visitor, in this order; `placed` goes out as the text
// placement_text gives it, not as the enum's number.
template <class V, uc::RecordOf<ClipSummary> R>
void fields(V& v, R& r) {
  v.text("name", r.name);
  v.text("camera", r.camera);
  v.number("seconds", r.seconds);
  v.text("placed", placement_text(r.placed));
}

// One moment of a function, with its clips in the order of the `clips` vector.
struct MomentSummary {
  std::string function;
  uint64_t number = 0;
  double seconds = 0;
  std::vector<ClipSummary> clips;
};
// The clips are handed to the visitor as a list of ClipSummary records, each keyed by its own
// fields above.
template <class V, uc::RecordOf<MomentSummary> R>
void fields(V& v, R& r) {
  v.text("function", r.function);
  v.u64("number", r.number);
  v.number("seconds", r.seconds);
  v.list("clips", r.clips);
}

// The totals of one function: how many moments and clips it has and their length in hours.
struct FunctionSummary {
  std::string name;
  uint64_t moments = 0;
  uint64_t clips = 0;
  double hours = 0;
};
template <class V, uc::RecordOf<FunctionSummary> R>
void fields(V& v, R& r) {
  v.text("name", r.name);
  v.u64("moments", r.moments);
  v.u64("clips", r.clips);
  v.number("hours", r.hours);
}

// The whole run's totals, with one FunctionSummary per entry of `functions`.
struct FootageSummary {
  uint64_t clips = 0;
  double hours = 0;
  uint64_t set_aside = 0;
  uint64_t syncs_to_check = 0;
  std::vector<FunctionSummary> functions;
};
template <class V, uc::RecordOf<FootageSummary> R>
void fields(V& v, R& r) {
  v.u64("clips", r.clips);
  v.number("hours", r.hours);
  v.u64("set_aside", r.set_aside);
  v.u64("syncs_to_check", r.syncs_to_check);
  v.list("functions", r.functions);
}

// The full answer of a run: the project as a path, the summary, the moments, and the set-aside and
// unreadable clips as plain texts.
struct FootageOutcome {
  std::string project;
  FootageSummary summary;
  std::vector<MomentSummary> moments;
  std::vector<std::string> set_aside;
  std::vector<std::string> unreadable;
};
template <class V, uc::RecordOf<FootageOutcome> R>
void fields(V& v, R& r) {
  v.path("project", r.project);
  v.record("summary", r.summary);
  v.list("moments", r.moments);
  v.text_list("set_aside", r.set_aside);
  v.text_list("unreadable", r.unreadable);
}

// Seconds as hours rounded to hundredths, halves away from zero.
double hours_rounded(double seconds);

// The two parts of FootageOutcome that summarize_footage fills; the project and the name lists are
// not among them.
struct Summaries {
  FootageSummary summary;
  std::vector<MomentSummary> moments;
};
Summaries summarize_footage(const std::vector<FootageClip>& clips, const std::vector<Moment>& moments,
                            const std::vector<std::vector<ClipSync>>& syncs, const std::vector<size_t>& set_aside);

}  // namespace footage
