// The spread of a benchmark's figures: every ratio is reported as
// min / median / max over interleaved pairs, never as the ratio of two
// best times (which hides how noisy the machine was).
//
//   bench::Spread ratio;
//   for (...) { double a = run_a(), b = run_b(); ratio.add(a / b); }
//   std::printf("a/b %s\n", ratio.text("x").c_str());   // "0.95 / 1.02 / 1.31x (7 pairs)"
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

class Spread {
 public:
  void add(double v) { values_.push_back(v); }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  double min() const { return *std::min_element(values_.begin(), values_.end()); }
  double max() const { return *std::max_element(values_.begin(), values_.end()); }
  // The middle value; for an even count the mean of the two middle ones.
  double median() const {
    std::vector<double> v = values_;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  std::string text(const char* unit, const char* format = "%.2f") const {
    if (values_.empty()) return "no runs";
    char a[32], b[32], c[32], out[160];
    std::snprintf(a, sizeof a, format, min());
    std::snprintf(b, sizeof b, format, median());
    std::snprintf(c, sizeof c, format, max());
    std::snprintf(out, sizeof out, "%s / %s / %s%s (min / median / max of %zu)", a, b, c, unit, values_.size());
    return out;
  }

 private:
  std::vector<double> values_;
};

// The machine's load when the figures were taken (the first three fields
// of /proc/loadavg), so a reader can judge the noise.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace bench
