/*
 * Checks the layout of one log line, when color is forced, and how init's directive string sets
 * the level per target, including the warnings for directives it skips.
 */
#include <gtest/gtest.h>

#include "common/log.hpp"

using uc::log::Level;

TEST(LogLine, Layout) {
  // 2025-03-01T09:30:05Z
  EXPECT_EQ(uc::log::format_line(1740821405, Level::Warn, "uploader_core::engine", "retry 2", false),
            "[2025-03-01T09:30:05Z WARN  uploader_core::engine] retry 2\n");
  // A message with several lines keeps its first line after the header and indents each following
  // line by four spaces; level names are padded to five columns.
  EXPECT_EQ(uc::log::format_line(0, Level::Error, "t", "a\nb", false), "[1970-01-01T00:00:00Z ERROR t] a\n    b\n");
  std::string colored = uc::log::format_line(0, Level::Info, "t", "m", true);
  // With color on, the level name and the bracket each get their own escape code followed by a
  // reset.
  EXPECT_NE(colored.find("\x1b[32mINFO "), std::string::npos);
  EXPECT_NE(colored.find("\x1b[90m[\x1b[0m"), std::string::npos);
}

TEST(LogStyle, OnlyExactWordsForce) {
  EXPECT_TRUE(uc::log::color_for_style("always", false));
  // The style word is matched case-sensitively, so "Always" does not force color and the terminal
  // flag decides.
  EXPECT_FALSE(uc::log::color_for_style("Always", false));  // automatic; not a terminal
  EXPECT_FALSE(uc::log::color_for_style("never", true));
  // A null style also falls back to the terminal flag.
  EXPECT_FALSE(uc::log::color_for_style(nullptr, false));
}

TEST(LogFilter, DefaultsAndDirectives) {
  uc::log::init("info", false);
  EXPECT_TRUE(uc::log::enabled(Level::Info, "lumbra_uploader_lib::state"));
  EXPECT_TRUE(uc::log::enabled(Level::Warn, "uploader_core::engine"));
  EXPECT_FALSE(uc::log::enabled(Level::Debug, "uploader_core::engine"));

  uc::log::init("warn,uploader_core::watch=debug", false);
  // max_level reports the most verbose level any directive allows, here debug from the per-target
  // directive, while other targets stay at warn.
  EXPECT_EQ(uc::log::max_level(), Level::Debug);
  EXPECT_TRUE(uc::log::enabled(Level::Debug, "uploader_core::watch"));
  EXPECT_FALSE(uc::log::enabled(Level::Info, "uploader_core::engine"));
  EXPECT_FALSE(uc::log::enabled(Level::Info, "lumbra_uploader_lib"));
}

TEST(LogFilter, UnusableDirectivesAreReportedAndSkipped) {
  testing::internal::CaptureStderr();
  // Each unusable directive is reported on stderr and skipped, and the valid info directive still
  // applies.
  uc::log::init("info,engine=loud,(/[", false);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("warning: invalid logging spec 'engine=loud', ignoring it\n"), std::string::npos) << err;
  EXPECT_NE(err.find("warning: invalid regex filter - "), std::string::npos) << err;
  EXPECT_TRUE(uc::log::enabled(Level::Info, "x"));
}
