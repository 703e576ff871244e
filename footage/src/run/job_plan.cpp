/*
 * Turns typed function days into time windows, and picks the project's title, file stem and an
 * unused project path.
 */
#include "footage/run/job_plan.hpp"

#include <algorithm>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "footage/probe/probe.hpp"

namespace footage {
namespace {

// Function dates and times are typed at UTC+05:30.
constexpr double kZoneShift = -19800.0;
// A day without a start time gets a window from 02:00 to 22:00 local time.
constexpr double kDayStart = 7200.0;   // 02:00
constexpr double kDayEnd = 79200.0;    // 22:00

// Keeps each code point with its own bytes, so cutting at 80 characters never splits a UTF-8
// sequence.
struct Char {
  uint32_t cp;
  std::string_view bytes;
};

// Not expected from JSON text: a byte that is not UTF-8 is kept as a
// replacement character.
std::vector<Char> chars(std::string_view s) {
  std::vector<Char> out;
  for (const uc::Utf8Char& c : uc::utf8_chars(s))
    out.push_back({c.cp, c.valid ? s.substr(c.at, c.len) : std::string_view("\xEF\xBF\xBD")});
  return out;
}

}  // namespace

// True when the text appears at least twice.
bool is_repeated(const std::vector<std::string>& list, std::string_view text) {
  return std::count(list.begin(), list.end(), text) >= 2;
}

DayPlan plan_days(const std::vector<Day>& days) {
  DayPlan plan;
  std::vector<std::string> dates;
  for (const auto& d : days)
    if (d.date) dates.push_back(uc::trim_unicode(*d.date));
  for (const auto& d : days) {
    std::string date = d.date ? uc::trim_unicode(*d.date) : std::string();
    // A missing date gives "T00:00:00", which has no date parts, so the day is listed as undated.
    auto midnight = parse_timestamp(date + "T00:00:00");
    if (!midnight) {
      plan.undated.push_back(d.name);
      continue;
    }
    std::string time = d.start_time ? uc::trim_unicode(*d.start_time) : std::string();
    // An empty or unparseable time falls back to the whole-day window. Example: "2024-03-10" with
    // "18:30" opens at midnight + 66600 - 19800, with no end.
    auto start = parse_timestamp(date + "T" + time);
    if (start && !time.empty()) {
      plan.windows.push_back(FunctionWindow{d.name, *start + kZoneShift, std::nullopt});
      continue;
    }
    plan.windows.push_back(FunctionWindow{d.name, *midnight + kDayStart + kZoneShift, *midnight + kDayEnd + kZoneShift});
    // `dates` holds this day's own date, so a count of two means another day shares it.
    if (is_repeated(dates, date)) plan.same_day_without_times.push_back(d.name);
  }
  return plan;
}

// Blank titles fall back to the default.
std::string project_title(std::string_view title) {
  std::string t = uc::trim_unicode(title);
  return t.empty() ? std::string("Wedding footage") : t;
}

// Replaces characters that file names forbid and control characters with blanks, then collapses
// spaces, keeps 80 characters, and falls back when nothing or only dots remain.
std::string project_stem(std::string_view title) {
  std::string t = project_title(title);
  std::vector<Char> cs = chars(t);
  for (auto& c : cs) {
    bool bad = c.cp == '"' || c.cp == '*' || c.cp == '/' || c.cp == ':' || c.cp == '<' || c.cp == '>' || c.cp == '?' ||
               c.cp == '\\' || c.cp == '|' || c.cp <= 31 || (c.cp >= 127 && c.cp <= 159);
    if (bad) c = {' ', " "};
  }
  // Collapse white space: pieces joined by single blanks.
  std::vector<Char> joined;
  bool pending_blank = false;
  for (const auto& c : cs) {
    if (uc::is_unicode_space(c.cp)) {
      // A blank is emitted only between two kept characters, so leading and trailing blanks
      // vanish.
      pending_blank = !joined.empty();
      continue;
    }
    if (pending_blank) joined.push_back({' ', " "});
    pending_blank = false;
    joined.push_back(c);
  }
  bool dots_only = std::all_of(joined.begin(), joined.end(), [](const Char& c) { return c.cp == '.'; });
  if (joined.empty() || dots_only) return "Wedding footage";
  // Counts characters, not bytes; the final trim removes any blank left at the cut.
  if (joined.size() > 80) joined.resize(80);
  std::string out;
  for (const auto& c : joined) out.append(c.bytes);
  return uc::trim_unicode(out);
}

// Tries "stem.xml", then "stem (2).xml", "stem (3).xml" and so on until the path is free.
std::string choose_project_path(const std::string& destination, const std::string& stem) {
  std::string path = uc::fs::join(destination, stem + ".xml");
  for (uint64_t n = 2; uc::fs::exists_no_follow(path); ++n)
    path = uc::fs::join(destination, stem + " (" + std::to_string(n) + ").xml");
  return path;
}

}  // namespace footage
