/*
 * Groups clips into moments. Clips under 2 s are set aside, the rest are sorted by start, and a
 * new run begins when a clip starts more than 10 minutes after the latest end so far. Each run is
 * named after the function window that holds its midpoint and numbered within that function.
 */
#include "footage/sort/moments.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace footage {
namespace {

constexpr double kShortestClip = 2.0;
constexpr double kLargestGap = 600.0;
// Windows reach 2 h before their start and 2 h after their end; a last open window lasts 18 h.
constexpr double kLeadIn = 7200.0;
constexpr double kRunOut = 7200.0;
constexpr double kOpenEnd = 64800.0;

}  // namespace

// Maps bit patterns to integers in value order, so -0 sorts before +0 and NaN values get a fixed
// place.
bool total_less(double a, double b) {
  auto key = [](double v) {
    int64_t x = std::bit_cast<int64_t>(v);
    return x ^ static_cast<int64_t>(static_cast<uint64_t>(x >> 63) >> 1);
  };
  return key(a) < key(b);
}

bool total_less(float a, float b) {
  auto key = [](float v) {
    int32_t x = std::bit_cast<int32_t>(v);
    return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
  };
  return key(a) < key(b);
}

// Example: a window starting at 36000 with no end, followed by one at 50400, covers 28800 up to
// 43200.
std::string function_of_run(double first_start, double latest_end, const std::vector<FunctionWindow>& windows) {
  double mid = 0.5 * (first_start + latest_end);
  std::vector<const FunctionWindow*> order;
  for (const auto& w : windows) order.push_back(&w);
  std::stable_sort(order.begin(), order.end(),
                   [](const FunctionWindow* a, const FunctionWindow* b) { return total_less(a->start, b->start); });
  const std::string* found = nullptr;
  for (size_t i = 0; i < order.size(); ++i) {
    const FunctionWindow& w = *order[i];
    double low = w.start - kLeadIn;
    double high;
    if (w.end)
      high = *w.end + kRunOut;
    else if (i + 1 < order.size())
      high = order[i + 1]->start - kLeadIn;
    else
      high = w.start + kOpenEnd;
    // On overlap the later window in start order wins; fmax makes the range empty when high is
    // below low.
    if (mid >= low && mid < std::fmax(low, high)) found = &w.name;
  }
  return found ? *found : std::string("Unsorted");
}

Grouping group_into_moments(const std::vector<FootageClip>& clips, const std::vector<FunctionWindow>& windows) {
  Grouping g;
  std::vector<size_t> taking_part;
  for (size_t i = 0; i < clips.size(); ++i) {
    if (clips[i].duration < kShortestClip)
      g.set_aside.push_back(i);
    else
      taking_part.push_back(i);
  }
  std::stable_sort(taking_part.begin(), taking_part.end(),
                   [&](size_t a, size_t b) { return total_less(clips[a].start, clips[b].start); });

  std::vector<std::vector<size_t>> runs;
  double latest = -std::numeric_limits<double>::infinity();
  for (size_t pos : taking_part) {
    const FootageClip& c = clips[pos];
    // The gap counts from the latest end of any earlier clip, so a clip running 0..3600 keeps one
    // starting at 4000 in the same run.
    if (runs.empty() || c.start - latest > kLargestGap) runs.emplace_back();
    runs.back().push_back(pos);
    double end = c.start + c.duration;
    if (end > latest) latest = end;
  }

  for (auto& run : runs) {
    double first = clips[run.front()].start;
    double last_end = first;
    for (size_t pos : run) last_end = std::fmax(last_end, clips[pos].start + clips[pos].duration);
    std::string name = function_of_run(first, last_end, windows);
    // Counts earlier moments of the same function, so the second "Unsorted" run is number 2.
    uint64_t number = 1;
    for (const auto& m : g.moments)
      if (m.function == name) ++number;
    g.moments.push_back(Moment{std::move(name), std::move(run), number});
  }
  return g;
}

}  // namespace footage
