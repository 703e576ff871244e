// Moments, function windows and the job's day plan and project names.
#include <filesystem>

#include <gtest/gtest.h>

#include "footage/run/job_plan.hpp"
#include "footage/run/run.hpp"
#include "footage/sort/moments.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using footage::FootageClip;
using footage::FunctionWindow;

namespace {

// Only path, start and duration are set; every other clip field keeps its default.
FootageClip clip(double start, double duration, std::string path = "") {
  FootageClip c;
  c.path = path;
  c.start = start;
  c.duration = duration;
  return c;
}

// Clip starts below are offsets from DAY0 in hours, so DAY0 + 16 * H is 16:00 on that clock.
const double H = 3600, DAY0 = 1714521600;  // 2024-05-01T00:00:00 on the clips' clock

}  // namespace

// Clips under 2 s are set aside, so 1.99 is dropped and 2.0 kept. A gap runs from the latest end
// seen so far: the 40-minute clip ends at 22400, so the clip at 22700 (300 s later) joins its
// moment even though the short clip inside it ended earlier.
TEST(Moments, SetAsideGapsAndLongClips) {
  std::vector<FootageClip> clips = {
      clip(1000, 1.99),         // set aside
      clip(1000, 2.0),          // 0: moment 1
      clip(1002 + 600, 10),     // gap exactly 600: same moment
      clip(1612 + 600.5, 10),   // gap 600.5: new moment
      clip(20000, 2400),        // 40-minute clip from 10:00...
      clip(20300, 60),          // ...a short one inside it...
      clip(20000 + 2700, 30),   // ...and one 5 min after the long one ends
  };
  // With no windows, every moment is "Unsorted" and numbered from 1 in time order.
  auto g = footage::group_into_moments(clips, {});
  EXPECT_EQ(g.set_aside, (std::vector<size_t>{0}));
  ASSERT_EQ(g.moments.size(), 3u);
  EXPECT_EQ(g.moments[0].clips, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(g.moments[1].clips, (std::vector<size_t>{3}));
  EXPECT_EQ(g.moments[2].clips, (std::vector<size_t>{4, 5, 6}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g.moments[i].function, "Unsorted");
    EXPECT_EQ(g.moments[i].number, i + 1);
  }
  // Equal starts keep path order; every clip too short: no moments.
  auto same = footage::group_into_moments({clip(5, 10, "b"), clip(3, 10, "c"), clip(5, 10, "a")}, {});
  // Indices refer to the input: the start-3 clip comes first, then the two start-5 clips as index
  // 0 and then 2, in input order.
  EXPECT_EQ(same.moments[0].clips, (std::vector<size_t>{1, 0, 2}));
  auto none = footage::group_into_moments({clip(5, 1), clip(6, 1.5)}, {});
  EXPECT_TRUE(none.moments.empty());
  EXPECT_EQ(none.set_aside, (std::vector<size_t>{0, 1}));
}

TEST(Moments, FunctionWindows) {
  std::vector<FunctionWindow> w = {{"Haldi", DAY0 + 10 * H, std::nullopt}, {"Sangeet", DAY0 + 19 * H, std::nullopt}};
  // A run from 16:50 to 17:30 goes to Sangeet although Sangeet opens at 19:00; see the bounds
  // checked below.
  EXPECT_EQ(footage::function_of_run(DAY0 + 16 * H, DAY0 + 16 * H + 50 * 60, w), "Haldi");
  EXPECT_EQ(footage::function_of_run(DAY0 + 16 * H + 50 * 60, DAY0 + 17.5 * H, w), "Sangeet");
  EXPECT_EQ(footage::function_of_run(DAY0 + 7 * H, DAY0 + 7 * H, w), "Unsorted");
  // On the low bound: inside; on the high bound: outside.
  std::vector<FunctionWindow> closed = {{"Ceremony", DAY0 + 10 * H, DAY0 + 12 * H}};
  // These two checks put the bounds two hours outside the window. 8:00 counts for a 10:00 start,
  // but 14:00 does not count for a 12:00 end.
  EXPECT_EQ(footage::function_of_run(DAY0 + 8 * H, DAY0 + 8 * H, closed), "Ceremony");
  EXPECT_EQ(footage::function_of_run(DAY0 + 14 * H, DAY0 + 14 * H, closed), "Unsorted");
  // Same start: the one listed later wins. An end before the start holds nothing.
  std::vector<FunctionWindow> twins = {{"First", DAY0, DAY0 + 2 * H}, {"Second", DAY0, DAY0 + 2 * H}};
  EXPECT_EQ(footage::function_of_run(DAY0, DAY0, twins), "Second");
  std::vector<FunctionWindow> backwards = {{"Odd", DAY0 + 10 * H, DAY0}};
  EXPECT_EQ(footage::function_of_run(DAY0 + 9 * H, DAY0 + 9 * H, backwards), "Unsorted");

  // Two functions of one name share a numbering, in time order.
  std::vector<FunctionWindow> two_days = {{"Reception", DAY0 + 18 * H, DAY0 + 20 * H},
                                          {"Reception", DAY0 + 42 * H, DAY0 + 44 * H}};
  // Each 60 s clip an hour or more from the next is its own moment. The 30:00 clip falls between
  // the two Reception windows and is numbered apart from them, as Unsorted 1. The Receptions count
  // 1, 2, 3 across both days.
  auto g = footage::group_into_moments(
      {clip(DAY0 + 18 * H, 60), clip(DAY0 + 19 * H, 60), clip(DAY0 + 42 * H, 60), clip(DAY0 + 30 * H, 60)}, two_days);
  ASSERT_EQ(g.moments.size(), 4u);
  EXPECT_EQ(g.moments[0].function, "Reception");
  EXPECT_EQ(g.moments[1].number, 2u);
  EXPECT_EQ(g.moments[2].function, "Unsorted");
  EXPECT_EQ(g.moments[2].number, 1u);
  EXPECT_EQ(g.moments[3].function, "Reception");
  EXPECT_EQ(g.moments[3].number, 3u);
}

TEST(DayPlan, WindowsAtIndianTime) {
  // The date with spaces around it is trimmed and still reads. Entries with no date or an
  // unreadable date go to `undated`, in input order.
  auto plan = footage::plan_days({{"Mehndi", "2025-03-01", std::nullopt},
                                  {"Sangeet", " 2025-03-01 ", "18:30"},
                                  {"Haldi", "2025-03-01", "soon"},
                                  {"Reception", "2025-03-02", ""},
                                  {"Undated", std::nullopt, "10:00"},
                                  {"Bad date", "March 1", std::nullopt}});
  const double mar1 = 1740787200;  // 2025-03-01T00:00:00Z
  ASSERT_EQ(plan.windows.size(), 4u);
  EXPECT_EQ(plan.windows[0].name, "Mehndi");
  // A day without a time runs from 02:00 to 22:00 Indian time (UTC+5:30), here 20:30 UTC the day
  // before to 16:30 UTC.
  EXPECT_DOUBLE_EQ(plan.windows[0].start, mar1 - 3.5 * H);  // 28 Feb 20:30 UTC
  EXPECT_DOUBLE_EQ(*plan.windows[0].end, mar1 + 16.5 * H);  // 1 Mar 16:30 UTC
  // 18:30 at UTC+5:30 is 13:00 UTC, and a given time leaves the window open-ended.
  EXPECT_DOUBLE_EQ(plan.windows[1].start, mar1 + 13 * H);   // 1 Mar 13:00 UTC
  EXPECT_FALSE(plan.windows[1].end);
  EXPECT_TRUE(plan.windows[2].end);  // a time that does not read: the whole day
  EXPECT_TRUE(plan.windows[3].end);
  EXPECT_EQ(plan.undated, (std::vector<std::string>{"Undated", "Bad date"}));
  // Mehndi and Haldi have no time and share their date with other days;
  // Reception has no time but its date alone.
  EXPECT_EQ(plan.same_day_without_times, (std::vector<std::string>{"Mehndi", "Haldi"}));
}

// Blank or dot-only titles fall back to "Wedding footage". Path, shell and control characters
// (tab, DEL, the two-byte U+0085) become spaces, and runs of spaces collapse. The result is cut to
// 80 characters, and a trailing space left by the cut is dropped, as the 79 x's plus " y" shows.
// Non-ASCII letters such as é stay.
TEST(DayPlan, ProjectStems) {
  struct Case {
    std::string title, stem;
  } cases[] = {
      {"   ", "Wedding footage"},
      {"...", "Wedding footage"},
      {"Asha: Rohan", "Asha Rohan"},
      {"a/b\\c|d?e*f\"g<h>i", "a b c d e f g h i"},
      {"tab\there\x7f\xC2\x85x", "tab here x"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " y", std::string(79, 'x')},
      {"Café   Noor", "Café Noor"},
  };
  for (const auto& c : cases) EXPECT_EQ(footage::project_stem(c.title), c.stem) << c.title;
  // project_title only trims, so "..." survives; only whitespace falls back to the default.
  EXPECT_EQ(footage::project_title("  ...  "), "...");
  EXPECT_EQ(footage::project_title(" \t "), "Wedding footage");
  // A name is repeated only when it appears more than once in the list.
  EXPECT_TRUE(footage::is_repeated({"a", "b", "a"}, "a"));
  EXPECT_FALSE(footage::is_repeated({"a", "b"}, "a"));
}

TEST(DayPlan, ProjectNamesAndPathChecks) {
  support::TempDir dir("footage-paths-");
  fs::path footage_dir = dir / "footage", dest = dir / "out";
  fs::create_directories(footage_dir / "sub");
  fs::create_directories(dest);
  for (const char* n : {"Asha.xml", "Asha (2).xml", "Asha (3).xml"}) support::write_file(dest / n, "");
  // Suffixes (2) and (3) are taken, so the first free number, 4, is chosen.
  EXPECT_EQ(footage::choose_project_path(dest.string(), "Asha"), (dest / "Asha (4).xml").string());
  // A dangling symlink still occupies its name, so "Dangling.xml" counts as taken.
  fs::create_symlink(dest / "nowhere", dest / "Dangling.xml");
  EXPECT_EQ(footage::choose_project_path(dest.string(), "Dangling"), (dest / "Dangling (2).xml").string());

  std::string f = footage_dir.string();
  auto ok = footage::check_project_path(f, (dest / "New.xml").string());
  ASSERT_TRUE(ok.ok());
  // The accepted path comes back with its folder canonicalized and the file name appended.
  EXPECT_EQ(*ok, fs::canonical(dest).string() + "/New.xml");
  struct Case {
    std::string folder, proposed, error;
  } refusals[] = {
      {(dir / "missing").string(), (dest / "x.xml").string(),
       (dir / "missing").string() + " is not a folder that can be read: No such file or directory (os error 2)"},
      {f, (dest / "..").string(), (dest / "..").string() + " is not a file name"},
      {f, (dir / "gone" / "x.xml").string(),
       "the folder for " + (dir / "gone" / "x.xml").string() + " does not exist: No such file or directory (os error 2)"},
      {f, f + "/sub/x.xml",
       f + "/sub/x.xml is inside the footage folder; write it somewhere else, so the footage stays untouched"},
      {f, f + "/x.xml", f + "/x.xml is inside the footage folder; write it somewhere else, so the footage stays untouched"},
      {f, (dest / "Asha.xml").string(),
       (dest / "Asha.xml").string() + " already exists; choose a new name, nothing is replaced"},
  };
  // Each refusal carries its own message. The cases are a missing footage folder, a proposed name
  // that is "..", a missing parent folder, a target anywhere inside the footage folder, and an
  // existing file, which is never overwritten.
  for (const auto& c : refusals) {
    auto r = footage::check_project_path(c.folder, c.proposed);
    ASSERT_FALSE(r.ok()) << c.proposed;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Summary, HoursFunctionsAndChecks) {
  // Seconds become hours rounded to two places: 8100 s is 2.25 h, 18 s (0.005 h) rounds up to
  // 0.01, and 17 s (0.0047 h) rounds down to 0.
  EXPECT_DOUBLE_EQ(footage::hours_rounded(8100), 2.25);
  EXPECT_DOUBLE_EQ(footage::hours_rounded(18), 0.01);
  EXPECT_DOUBLE_EQ(footage::hours_rounded(17), 0.0);
  std::vector<FootageClip> clips = {clip(0, 1.5, "/w/short.mp4"), clip(10, 4000, "/w/a.mp4"),
                                    clip(20, 4100, "/w/b.mp4"), clip(9000, 100, "/w/c.mp4")};
  std::vector<footage::Moment> moments = {{"Ceremony", {1, 2}, 1}, {"Unsorted", {3}, 1}};
  std::vector<std::vector<footage::ClipSync>> syncs = {
      {{0, 99, footage::Placement::Reference}, {1, 1.2f, footage::Placement::ClockUncertain}},
      {{0, 99, footage::Placement::Reference}}};
  // The last argument lists clip 0 as set aside.
  auto s = footage::summarize_footage(clips, moments, syncs, {0});
  EXPECT_EQ(s.summary.clips, 4u);
  // The total still includes the set-aside 1.5 s clip: 1.5 + 4000 + 4100 + 100 = 8201.5 s, which
  // rounds to 2.28 h.
  EXPECT_DOUBLE_EQ(s.summary.hours, 2.28);  // 8201.5 s
  EXPECT_EQ(s.summary.set_aside, 1u);
  // Only the ClockUncertain placement counts as a sync to check; Reference placements do not.
  EXPECT_EQ(s.summary.syncs_to_check, 1u);
  ASSERT_EQ(s.summary.functions.size(), 2u);
  EXPECT_EQ(s.summary.functions[0].name, "Ceremony");
  EXPECT_EQ(s.summary.functions[0].clips, 2u);
  EXPECT_DOUBLE_EQ(s.summary.functions[0].hours, 2.25);
  // Clips in the summary are named by the last part of their path.
  EXPECT_EQ(s.moments[0].clips[1].name, "b.mp4");
  EXPECT_DOUBLE_EQ(s.moments[0].seconds, 8100);
}
