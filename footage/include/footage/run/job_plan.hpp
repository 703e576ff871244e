// What a footage job works out before it starts: the wedding's days as time
// windows on the clips' clock, the days it cannot place well, and the
// project's title and file name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record.hpp"
#include "footage/sort/moments.hpp"

namespace footage {

struct Day {
  std::string name;
  std::optional<std::string> date;        // "2025-03-01"
  std::optional<std::string> start_time;  // "18:30"
};
// As the page sends it, within the footage job's arguments.
template <class V, uc::RecordOf<Day> R>
void fields(V& v, R& r) {
  v.text("name", r.name);
  v.opt_text("date", r.date);
  v.opt_text("start_time", r.start_time);
}

struct DayPlan {
  std::vector<FunctionWindow> windows;  // one per day whose date reads, in order
  std::vector<std::string> undated;
  std::vector<std::string> same_day_without_times;
};

// Dates and times are wall-clock at UTC+05:30; a day without a usable time
// covers 02:00 to 22:00 of its date.
DayPlan plan_days(const std::vector<Day>& days);

// True when `text` equals at least two entries.
bool is_repeated(const std::vector<std::string>& list, std::string_view text);

// The title trimmed, "Wedding footage" when nothing is left.
std::string project_title(std::string_view title);

// The file stem: characters a file name cannot hold and controls become
// blanks, white space collapses, at most 80 characters; "Wedding footage"
// when nothing but full stops is left.
std::string project_stem(std::string_view title);

// "{stem}.xml", else "{stem} (2).xml", "{stem} (3).xml"… : the first name
// nothing in `destination` carries (a link counts, and is not followed).
std::string choose_project_path(const std::string& destination, const std::string& stem);

}  // namespace footage
