// The path vocabulary: components, comparisons and order of path texts, the
// canonical form, and what a folder is for what the user chose and for what
// the program made.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using namespace std::string_literals;

TEST(PathText, Components) {
  struct Case {
    std::string path;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"/a/b", {"/", "a", "b"}},
      {"/a//b/", {"/", "a", "b"}},
      {"/a/./b/.", {"/", "a", "b"}},
      {"/./a", {"/", "a"}},
      {"./a/./b", {".", "a", "b"}},  // only a relative path's first "." stays
      {"a/../b", {"a", "..", "b"}},  // nothing is resolved
      {"/", {"/"}},
      {"//", {"/"}},
      {"", {}},
      {".", {"."}},
  };
  for (const auto& c : cases) EXPECT_EQ(uc::fs::path_components(c.path), c.parts) << c.path;
}

// One split of a path text at its last '/', and one rule for the name a
// path ends in when trailing '/'s are set aside.
TEST(PathText, SplitAndLastComponent) {
  struct Case {
    std::string path;
    std::string parent, name;  // split_path: nothing trimmed
    std::string_view trimmed, last;
  } cases[] = {
      {"/a/b", "/a", "b", "/a/b", "b"},
      {"/a", "/", "a", "/a", "a"},
      {"b", "", "b", "b", "b"},
      {"a/b/", "a/b", "", "a/b", "b"},
      {"a/b//", "a/b/", "", "a/b", "b"},
      {"a//b", "a/", "b", "a//b", "b"},
      {"/", "/", "", "/", ""},
      {"//", "/", "", "/", ""},
      {"", "", "", "", ""},
      {"x/..", "x", "..", "x/..", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto split = uc::fs::split_path(c.path);
    EXPECT_EQ(split.parent, c.parent);
    EXPECT_EQ(split.name, c.name);
    EXPECT_EQ(uc::fs::parent_of(c.path), c.parent);
    EXPECT_EQ(uc::fs::file_name(c.path), c.name);
    EXPECT_EQ(uc::fs::trim_trailing_slashes(c.path), c.trimmed);
    EXPECT_EQ(uc::fs::last_component(c.path), c.last);
  }
}

TEST(PathText, SamePath) {
  EXPECT_TRUE(uc::fs::same_path("/a/b", "/a/b/"));
  EXPECT_TRUE(uc::fs::same_path("/a//b", "/a/b"));
  EXPECT_TRUE(uc::fs::same_path("/a/./b", "/a/b"));
  EXPECT_TRUE(uc::fs::same_path("sub/IMG_1.CR2", "sub//IMG_1.CR2"));
  EXPECT_FALSE(uc::fs::same_path("/a/B", "/a/b"));  // letter case counts
  EXPECT_FALSE(uc::fs::same_path("/a/b", "a/b"));
  EXPECT_FALSE(uc::fs::same_path("/a/b/c", "/a/b"));
  EXPECT_FALSE(uc::fs::same_path("/a/b", "/a/b/c"));
  EXPECT_FALSE(uc::fs::same_path("./a", "a"));
}

TEST(PathText, Order) {
  EXPECT_TRUE(uc::fs::path_less("/r/A/b.jpg", "/r/A-b.jpg"));
  EXPECT_FALSE(uc::fs::path_less("/r/A-b.jpg", "/r/A/b.jpg"));
  EXPECT_TRUE(uc::fs::path_less("/r/Z.jpg", "/r/a.jpg"));
  EXPECT_TRUE(uc::fs::path_less("/r/a", "/r/a/b"));
  EXPECT_FALSE(uc::fs::path_less("/r/a", "/r/a"));
  EXPECT_TRUE(uc::fs::path_less("/r/a.jpg", "/r/\xc3\xa9.jpg"));
  EXPECT_TRUE(uc::fs::path_less("r//a/c", "r/a//d"));
  EXPECT_TRUE(uc::fs::path_less("A/x.mp4", "A B/y.mp4"));
  // The root comes before any name, even one whose bytes sort below "/".
  EXPECT_TRUE(uc::fs::path_less("/x", "!x"));
  EXPECT_FALSE(uc::fs::path_less("!x", "/x"));
}

TEST(PathText, WithinAndBelow) {
  struct Case {
    std::string path, folder;
    bool within;
    std::optional<std::string> below;
  } cases[] = {
      {"/a/b/c", "/a/b", true, "c"},
      {"/a/b", "/a/b", true, std::nullopt},
      {"/a/b/", "/a//b", true, std::nullopt},
      {"/a/bc", "/a/b", false, std::nullopt},  // components are compared whole
      {"/a", "/a/b", false, std::nullopt},
      {"/a/b/c/d", "/", true, "a/b/c/d"},
      {"a/b", "/a", false, std::nullopt},
      {"/w/x/./y//z.mp4", "/w", true, "x/y/z.mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::fs::path_within(c.path, c.folder), c.within) << c.path << " in " << c.folder;
    EXPECT_EQ(uc::fs::relative_below(c.path, c.folder), c.below) << c.path << " below " << c.folder;
  }
}

// A NUL in a path text would name a shorter path to the system: every
// helper refuses it instead of looking at that other path.
TEST(PathText, CanonicalAndFolderTests) {
  support::TempDir d("paths-");
  const std::string root = stdfs::canonical(d.path()).string();
  stdfs::create_directories(root + "/dir/sub");
  support::write_file(root + "/file", "x");
  stdfs::create_directory_symlink(root + "/dir", root + "/link-dir");

  EXPECT_EQ(uc::fs::canonical(root + "/link-dir/sub/..//.").value(), root + "/dir");
  EXPECT_EQ(uc::fs::canonical(root + "/missing").error().text(), "No such file or directory (os error 2)");
  EXPECT_EQ(uc::fs::canonical(root + "/dir\0/sub"s).error().text(), "Invalid argument (os error 22)");

  struct Case {
    std::string path;
    bool folder, dir;
  } cases[] = {
      {root + "/dir", true, true},
      {root + "/link-dir", true, false},  // what the user chose may be a link; what we made never is
      {root + "/file", false, false},
      {root + "/missing", false, false},
      {root + "/dir\0/file"s, false, false},
      {root + "/dir\0"s, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::fs::is_folder(c.path), c.folder) << c.path;
    EXPECT_EQ(uc::fs::is_dir(c.path), c.dir) << c.path;
  }
  EXPECT_FALSE(uc::fs::exists_no_follow(root + "/file\0x"s));
  EXPECT_FALSE(uc::fs::is_regular_file(root + "/file\0x"s));
  EXPECT_FALSE(uc::fs::create_dirs(root + "/dir\0/made"s).ok());
  EXPECT_FALSE(stdfs::exists(root + "/dir/made"));
}
