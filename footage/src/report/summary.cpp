/*
 * Builds per-moment clip lists and per-function totals from the grouped clips and their sync
 * placements, in moment order; syncs[mi][i] must line up with moments[mi].clips[i].
 */
#include <cmath>

#include "footage/probe/media.hpp"
#include "footage/report/progress.hpp"
#include "footage/report/summary.hpp"

namespace footage {

// Any value outside the switch falls back to "finding".
const char* stage_text(FootageStage stage) {
  switch (stage) {
    case FootageStage::Finding: return "finding";
    case FootageStage::Reading: return "reading";
    case FootageStage::Listening: return "listening";
    case FootageStage::Writing: return "writing";
  }
  return "finding";
}

// seconds/36 counts hundredths of an hour: 5400 s gives 150, then 1.5 hours.
double hours_rounded(double seconds) { return std::round(seconds / 36.0) / 100.0; }

Summaries summarize_footage(const std::vector<FootageClip>& clips, const std::vector<Moment>& moments,
                            const std::vector<std::vector<ClipSync>>& syncs, const std::vector<size_t>& set_aside) {
  Summaries out;
  std::vector<double> function_seconds;
  for (size_t mi = 0; mi < moments.size(); ++mi) {
    const Moment& m = moments[mi];
    MomentSummary ms;
    ms.function = m.function;
    ms.number = m.number;
    for (size_t i = 0; i < m.clips.size(); ++i) {
      const FootageClip& c = clips[m.clips[i]];
      ms.seconds += c.duration;
      ms.clips.push_back(ClipSummary{display_file_name(c.path), c.camera, c.duration, syncs[mi][i].placed});
      if (syncs[mi][i].placed == Placement::ClockUncertain) ++out.summary.syncs_to_check;
    }
    // A linear search keeps functions in first-seen order; function_seconds runs in parallel with
    // functions.
    size_t f = 0;
    while (f < out.summary.functions.size() && out.summary.functions[f].name != m.function) ++f;
    if (f == out.summary.functions.size()) {
      out.summary.functions.push_back(FunctionSummary{m.function, 0, 0, 0});
      function_seconds.push_back(0);
    }
    out.summary.functions[f].moments += 1;
    out.summary.functions[f].clips += m.clips.size();
    function_seconds[f] += ms.seconds;
    out.moments.push_back(std::move(ms));
  }
  // Each function is rounded on its own, so function hours need not add up to the total. The total
  // also counts clips that were set aside.
  for (size_t f = 0; f < function_seconds.size(); ++f)
    out.summary.functions[f].hours = hours_rounded(function_seconds[f]);
  double total = 0;
  for (const auto& c : clips) total += c.duration;
  out.summary.clips = clips.size();
  out.summary.hours = hours_rounded(total);
  out.summary.set_aside = set_aside.size();
  return out;
}

}  // namespace footage
