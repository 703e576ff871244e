// The footage run's progress reports.
#pragma once

#include <cstdint>
#include <functional>

#include "common/record.hpp"

namespace footage {

enum class FootageStage { Finding, Reading, Listening, Writing };

const char* stage_text(FootageStage stage);

struct FootageProgress {
  FootageStage stage = FootageStage::Finding;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const FootageProgress&) const = default;
};
template <class V, uc::RecordOf<FootageProgress> R>
void fields(V& v, R& r) {
  v.text("stage", stage_text(r.stage));
  v.u64("done", r.done);
  v.u64("total", r.total);
}

// Called synchronously on the running thread, once per report, in order.
using ProgressFn = std::function<void(const FootageProgress&)>;

}  // namespace footage
