// The footage run's progress reports.
#pragma once

#include <cstdint>
#include <functional>

namespace footage {

enum class FootageStage { Finding, Reading, Listening, Writing };

const char* stage_text(FootageStage stage);

struct FootageProgress {
  FootageStage stage = FootageStage::Finding;
  uint64_t done = 0;
  uint64_t total = 0;
  bool operator==(const FootageProgress&) const = default;
};

// Called synchronously on the running thread, once per report, in order.
using ProgressFn = std::function<void(const FootageProgress&)>;

}  // namespace footage
