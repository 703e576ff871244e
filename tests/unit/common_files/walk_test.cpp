// The one folder walk: links reported and never entered, no folder listed
// twice, path order when sorted, the skip rule, the limits in their order,
// failures passed over or ending the walk, and the stop flag.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/walk.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using namespace std::string_literals;
using uc::fs::WalkEntry;
using uc::fs::WalkError;
using uc::fs::WalkFault;
using uc::fs::WalkOptions;

namespace {

struct Seen {
  std::vector<std::string> rels;
  std::vector<std::string> errors;  // "fault rel err"
  uc::Status status;
};

const char* fault_name(WalkFault f) {
  switch (f) {
    case WalkFault::Open: return "open";
    case WalkFault::Read: return "read";
    case WalkFault::Stat: return "stat";
    case WalkFault::TooMany: return "too-many";
    case WalkFault::TooDeep: return "too-deep";
  }
  return "?";
}

Seen walk(const std::string& root, const WalkOptions& o = {}, bool errors_end = false) {
  Seen s;
  s.status = uc::fs::walk_tree(
      root, o,
      [&](const WalkEntry& e) -> uc::Status {
        std::string rel(e.rel);
        if (e.type == DT_DIR) rel += "/";
        if (e.type == DT_LNK) rel += "@";
        s.rels.push_back(rel);
        return {};
      },
      [&](const WalkError& e) -> uc::Status {
        s.errors.push_back(std::string(fault_name(e.fault)) + " " + std::string(e.rel) + " " + std::to_string(e.err));
        if (errors_end) return uc::Error(e.text());
        return {};
      });
  return s;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

TEST(Walk, LinksAreReportedAndNeverEnteredTheRootMayBeOne) {
  support::TempDir d("walk-");
  const stdfs::path root = d / "root", outside = d / "outside";
  stdfs::create_directories(root / "a");
  stdfs::create_directories(outside);
  support::write_file(root / "a" / "x.jpg", "x");
  support::write_file(outside / "secret.jpg", "s");
  stdfs::create_directory_symlink(outside, root / "a" / "to-outside");
  stdfs::create_symlink(outside / "secret.jpg", root / "file-link.jpg");
  stdfs::create_directory_symlink(root, d / "root-link");

  const std::vector<std::string> expected = {"a/", "a/to-outside@", "a/x.jpg", "file-link.jpg@"};
  for (const stdfs::path& start : {root, d / "root-link"}) {
    Seen s = walk(start.string());
    ASSERT_TRUE(s.status.ok()) << s.status.error().text();
    EXPECT_EQ(sorted(s.rels), expected) << start;
    EXPECT_TRUE(s.errors.empty());
  }
}

// A folder reachable twice (a bind mount of an ancestor, or of a sibling) is
// listed once: its second entry is reported but not entered.
TEST(Walk, NoFolderIsListedTwice) {
  support::TempDir d("walk-bind-");
  const stdfs::path root = d / "root";
  stdfs::create_directories(root / "a" / "loop");
  stdfs::create_directories(root / "b" / "alias");
  support::write_file(root / "a" / "one.jpg", "1");
  support::BindMount loop(root.string(), (root / "a" / "loop").string());
  if (!loop.ok) GTEST_SKIP() << "a bind mount needs root here: " << loop.error;
  support::BindMount alias((root / "a").string(), (root / "b" / "alias").string());
  ASSERT_TRUE(alias.ok) << alias.error;
  Seen s = walk(root.string(), WalkOptions{.sorted = true});
  ASSERT_TRUE(s.status.ok()) << s.status.error().text();
  const size_t ones = std::count_if(s.rels.begin(), s.rels.end(),
                                    [](const std::string& r) { return r.find("one.jpg") != std::string::npos; });
  EXPECT_EQ(ones, 1u);
  EXPECT_EQ(s.rels, (std::vector<std::string>{"a/", "a/loop/", "a/one.jpg", "b/", "b/alias/"}));
}

TEST(Walk, SortedComesInPathOrderAndSkipsWhatTheRuleSays) {
  support::TempDir d("walk-order-");
  const stdfs::path root = d / "card";
  for (const char* rel : {"b.jpg", "A.jpg", "DCIM/x.jpg", "DCIM-notes.txt", "DCIM/100/z.jpg", "DCIM/.hidden/h.jpg",
                          ".trash/t.jpg", "\xc3\xa9.jpg", "Z/.keep"}) {
    stdfs::create_directories((root / rel).parent_path());
    support::write_file(root / rel, "x");
  }
  WalkOptions o;
  o.sorted = true;
  o.skip = uc::fs::is_hidden_name;
  Seen s = walk(root.string(), o);
  ASSERT_TRUE(s.status.ok());
  const std::vector<std::string> expected = {"A.jpg",     "DCIM/", "DCIM/100/", "DCIM/100/z.jpg", "DCIM/x.jpg",
                                             "DCIM-notes.txt", "Z/", "b.jpg", "\xc3\xa9.jpg"};
  EXPECT_EQ(s.rels, expected);
  std::vector<std::string> by_path = expected;
  std::stable_sort(by_path.begin(), by_path.end(), [](const std::string& a, const std::string& b) {
    return uc::fs::path_less(a, b);
  });
  EXPECT_EQ(by_path, expected);
}

// The root, every entry and every failure count; the count is checked
// before the depth, and a limit ends the walk whatever the callback says.
TEST(Walk, LimitsInTheirOrder) {
  support::TempDir d("walk-limits-");
  const stdfs::path root = d / "r";
  stdfs::create_directories(root / "d1" / "d2");
  support::write_file(root / "d1" / "d2" / "f", "x");
  support::write_file(root / "g", "x");
  // Counted in this order: the root, d1 (depth 1), d1/d2 (2), d1/d2/f (3), g (1).
  struct Case {
    uint64_t max_count;
    int max_depth;
    std::string last_error;  // empty: the walk ends well
  } cases[] = {
      {5, 3, ""},
      {4, 3, "too-many"},
      {5, 2, "too-deep"},
      {4, 2, "too-deep"},
      {3, 2, "too-many"},  // f is both the fourth thing and too deep: the count is told
  };
  for (const auto& c : cases) {
    WalkOptions o;
    o.max_count = c.max_count;
    o.max_depth = c.max_depth;
    o.sorted = true;
    Seen s = walk(root.string(), o);
    if (c.last_error.empty()) {
      EXPECT_TRUE(s.status.ok()) << c.max_count << "/" << c.max_depth;
      EXPECT_TRUE(s.errors.empty());
      continue;
    }
    EXPECT_FALSE(s.status.ok()) << c.max_count << "/" << c.max_depth;
    ASSERT_FALSE(s.errors.empty());
    EXPECT_EQ(s.errors.back().substr(0, c.last_error.size()), c.last_error) << s.errors.back();
  }
}

// A bound on what is listed, unlike the depth limit, ends nothing: folders
// at that depth are reported and not entered, and the walk goes on past them.
TEST(Walk, FoldersAtTheListDepthAreReportedNotEntered) {
  support::TempDir d("walk-list-depth-");
  const stdfs::path root = d / "r";
  stdfs::create_directories(root / "a" / "b" / "c");
  support::write_file(root / "a" / "b" / "f", "x");
  support::write_file(root / "a" / "g", "x");
  support::write_file(root / "h", "x");
  struct Case {
    int list_depth;
    std::vector<std::string> rels;
  } cases[] = {
      {1, {"a/", "h"}},
      {2, {"a/", "a/b/", "a/g", "h"}},
      {3, {"a/", "a/b/", "a/b/c/", "a/b/f", "a/g", "h"}},
      {0, {"a/", "a/b/", "a/b/c/", "a/b/f", "a/g", "h"}},
  };
  for (const auto& c : cases) {
    WalkOptions o;
    o.list_depth = c.list_depth;
    o.sorted = true;
    Seen s = walk(root.string(), o);
    EXPECT_TRUE(s.status.ok()) << c.list_depth;
    EXPECT_TRUE(s.errors.empty()) << c.list_depth;
    EXPECT_EQ(s.rels, c.rels) << c.list_depth;
  }
}

// A folder that cannot be opened is told to the caller; answered with
// success the walk goes on, answered with an error it ends there.
TEST(Walk, FailuresArePassedOverOrEndTheWalk) {
  support::TempDir d("walk-fail-");
  const stdfs::path root = d / "r";
  stdfs::create_directories(root / "gone");
  stdfs::create_directories(root / "kept");
  support::write_file(root / "kept" / "k", "x");
  for (bool errors_end : {false, true}) {
    stdfs::create_directories(root / "gone");
    Seen s;
    WalkOptions o;
    o.sorted = true;
    s.status = uc::fs::walk_tree(
        root.string(), o,
        [&](const WalkEntry& e) -> uc::Status {
          s.rels.emplace_back(e.rel);
          if (e.rel == "gone") stdfs::remove(root / "gone");  // gone before it is entered
          return {};
        },
        [&](const WalkError& e) -> uc::Status {
          s.errors.push_back(std::string(fault_name(e.fault)) + " " + std::string(e.rel));
          EXPECT_EQ(e.text(), "IO error for operation on " + (root / "gone").string() +
                                  ": No such file or directory (os error 2)");
          if (errors_end) return uc::Error(e.text());
          return {};
        });
    EXPECT_EQ(s.errors, std::vector<std::string>{"open gone"});
    if (errors_end) {
      EXPECT_FALSE(s.status.ok());
      EXPECT_EQ(s.rels, std::vector<std::string>{"gone"});
    } else {
      EXPECT_TRUE(s.status.ok());
      EXPECT_EQ(s.rels, (std::vector<std::string>{"gone", "kept", "kept/k"}));
    }
  }
}

// A root text holding a NUL names another folder to the system (the part
// before the NUL): the walk refuses it rather than list that one.
TEST(Walk, ARootThatIsNoFolderOrHoldsANulListsNothing) {
  support::TempDir d("walk-root-");
  stdfs::create_directories(d / "card" / "sub");
  support::write_file(d / "card" / "a.jpg", "a");
  support::write_file(d / "file", "f");
  struct Case {
    std::string root;
    std::string error;
  } cases[] = {
      {(d / "card").string() + "\0/x"s, "open  22"},
      {(d / "file").string(), "open  20"},
      {(d / "missing").string(), "open  2"},
  };
  for (const auto& c : cases) {
    Seen s = walk(c.root);
    EXPECT_TRUE(s.rels.empty());
    EXPECT_EQ(s.errors, std::vector<std::string>{c.error});
  }
}

TEST(Walk, AStopEndsTheWalkAsStopped) {
  support::TempDir d("walk-stop-");
  for (int i = 0; i < 20; ++i) support::write_file(d / ("f" + std::to_string(i)), "x");
  std::atomic<bool> stop{false};
  WalkOptions o;
  o.stop = &stop;
  int seen = 0;
  auto st = uc::fs::walk_tree(
      d.path(), o,
      [&](const WalkEntry&) -> uc::Status {
        if (++seen == 3) stop = true;
        return {};
      },
      [](const WalkError&) -> uc::Status { return {}; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), uc::ErrorKind::Stopped);
  EXPECT_EQ(seen, 3);
}
