// Cutting the probed clips into moments (stretches of shooting over all
// cameras without a break of more than ten minutes), each named after the
// wedding function it falls in and numbered within that function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "footage/probe/probe.hpp"

namespace footage {

// One function of the wedding on the clips' clock (seconds since 1970).
struct FunctionWindow {
  std::string name;
  double start = 0;
  std::optional<double> end;  // none: open
};

struct Moment {
  std::string function;       // a window's name, or "Unsorted"
  std::vector<size_t> clips;  // positions in the clip list, in time order
  uint64_t number = 0;        // from 1 within its function name
};

struct Grouping {
  std::vector<Moment> moments;    // time order
  std::vector<size_t> set_aside;  // clips under 2 s, in list order
};

Grouping group_into_moments(const std::vector<FootageClip>& clips, const std::vector<FunctionWindow>& windows);

// The function whose window holds the run's midpoint; later windows win
// where they overlap; "Unsorted" when none holds it.
std::string function_of_run(double first_start, double latest_end, const std::vector<FunctionWindow>& windows);

// a < b in the IEEE 754 total order (-0 before +0, NaNs at the ends).
bool total_less(double a, double b);
bool total_less(float a, float b);

}  // namespace footage
