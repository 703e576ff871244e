#include <cmath>

#include "common/text.hpp"
#include "footage/media.hpp"
#include "footage/run.hpp"

namespace footage {

const char* stage_text(FootageStage stage) {
  switch (stage) {
    case FootageStage::Finding: return "finding";
    case FootageStage::Reading: return "reading";
    case FootageStage::Listening: return "listening";
    case FootageStage::Writing: return "writing";
  }
  return "finding";
}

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
  for (size_t f = 0; f < function_seconds.size(); ++f)
    out.summary.functions[f].hours = hours_rounded(function_seconds[f]);
  double total = 0;
  for (const auto& c : clips) total += c.duration;
  out.summary.clips = clips.size();
  out.summary.hours = hours_rounded(total);
  out.summary.set_aside = set_aside.size();
  return out;
}

uc::Json progress_json(const FootageProgress& p) {
  uc::Json j = uc::Json::object();
  j["stage"] = stage_text(p.stage);
  j["done"] = p.done;
  j["total"] = p.total;
  return j;
}

uc::Json outcome_json(const FootageOutcome& o) {
  uc::Json summary = uc::Json::object();
  summary["clips"] = o.summary.clips;
  summary["hours"] = o.summary.hours;
  summary["set_aside"] = o.summary.set_aside;
  summary["syncs_to_check"] = o.summary.syncs_to_check;
  uc::Json functions = uc::Json::array();
  for (const auto& f : o.summary.functions) {
    uc::Json fj = uc::Json::object();
    fj["name"] = f.name;
    fj["moments"] = f.moments;
    fj["clips"] = f.clips;
    fj["hours"] = f.hours;
    functions.push_back(std::move(fj));
  }
  summary["functions"] = std::move(functions);

  uc::Json moments = uc::Json::array();
  for (const auto& m : o.moments) {
    uc::Json mj = uc::Json::object();
    mj["function"] = m.function;
    mj["number"] = m.number;
    mj["seconds"] = m.seconds;
    uc::Json clips = uc::Json::array();
    for (const auto& c : m.clips) {
      uc::Json cj = uc::Json::object();
      cj["name"] = c.name;
      cj["camera"] = c.camera;
      cj["seconds"] = c.seconds;
      cj["placed"] = placement_text(c.placed);
      clips.push_back(std::move(cj));
    }
    mj["clips"] = std::move(clips);
    moments.push_back(std::move(mj));
  }

  uc::Json j = uc::Json::object();
  j["project"] = uc::lossy_utf8(o.project);
  j["summary"] = std::move(summary);
  j["moments"] = std::move(moments);
  j["set_aside"] = o.set_aside;
  j["unreadable"] = o.unreadable;
  return j;
}

}  // namespace footage
