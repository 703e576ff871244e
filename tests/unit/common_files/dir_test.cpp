// The opened-folder handle: nothing below the opened folder is reached
// through a link, and no name that is already taken is ever written over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/dir.hpp"
#include "common/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using uc::fs::Dir;

namespace {

const std::string kNotDir = "Not a directory (os error 20)";
const std::string kExists = "File exists (os error 17)";

struct World {
  support::TempDir tmp{"dir-handle-"};
  std::string root = (tmp / "root").string();
  std::string outside = (tmp / "outside").string();
  World() {
    stdfs::create_directories(root);
    stdfs::create_directories(outside);
    support::write_file(stdfs::path(outside) / "victim", "keep me");
  }
};

}  // namespace

TEST(Dir, LinksAndFilesWhereAFolderShouldBeAreRefused) {
  World w;
  stdfs::create_directory_symlink(w.outside, stdfs::path(w.root) / "link");
  support::write_file(stdfs::path(w.root) / "file", "x");
  Dir root = *Dir::open(w.root);
  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    auto opened = root.open_nofollow(name);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().text(), kNotDir);
    auto made = root.mkdir_nofollow(name);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().text(), kNotDir);
  }
  // A link in the middle of a path stops the walk too, and creates nothing
  // on the far side of it.
  auto deep = root.make_path_nofollow("link/a/b");
  ASSERT_FALSE(deep.ok());
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.outside) / "a"));
}

TEST(Dir, MakesAndReopensNestedFoldersAndTellsWhatItMade) {
  World w;
  Dir root = *Dir::open(w.root);
  bool made = false;
  Dir a = *root.mkdir_nofollow("a", 0755, &made);
  EXPECT_TRUE(made);
  Dir again = *root.mkdir_nofollow("a", 0755, &made);
  EXPECT_FALSE(made);
  EXPECT_EQ(a.identity(), again.identity());
  Dir c = *root.make_path_nofollow("a//b/./c");
  EXPECT_EQ(c.identity(), root.open_path_nofollow("a/b/c")->identity());
  EXPECT_EQ(c.path(), w.root + "/a/b/c");
  // The folders a walk made, outermost first; none when all were there.
  std::vector<std::string> list{"stale"};
  ASSERT_TRUE(root.make_path_nofollow("a/b/./x//y", 0755, &list).ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a/b/x", "a/b/x/y"}));
  ASSERT_TRUE(root.make_path_nofollow("a/b/x/y", 0755, &list).ok());
  EXPECT_TRUE(list.empty());
}

// The hooks hear of each folder made, in the folder it was made in, and of
// the step that failed, whose error they may give instead.
TEST(Dir, MakePathTellsWhatItMadeAndWhereItStopped) {
  World w;
  stdfs::create_directories(stdfs::path(w.root) / "a");
  stdfs::create_directory_symlink(w.outside, stdfs::path(w.root) / "a" / "link");
  support::write_file(stdfs::path(w.root) / "a" / "file", "x");
  Dir root = *Dir::open(w.root);
  std::vector<std::string> made, failed;
  uc::fs::MakePathHooks hooks;
  hooks.on_made = [&](const Dir& parent, std::string_view name) { made.push_back(parent.path_of(name)); };
  hooks.on_failed = [&](const Dir& parent, std::string_view name, uc::Error e) {
    failed.push_back(parent.path_of(name));
    return std::move(e).context("could not create " + parent.path_of(name));
  };
  auto made_path = root.make_path_nofollow("a/b/c", 0755, nullptr, false, &hooks);
  ASSERT_TRUE(made_path.ok()) << made_path.error().text();
  EXPECT_EQ(made, (std::vector<std::string>{w.root + "/a/b", w.root + "/a/b/c"}));
  EXPECT_TRUE(failed.empty());

  for (const char* name : {"link", "file"}) {
    SCOPED_TRACE(name);
    made.clear();
    failed.clear();
    auto stopped = root.make_path_nofollow(std::string("a/") + name + "/x", 0755, nullptr, false, &hooks);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().text(), "could not create " + w.root + "/a/" + name + ": " + kNotDir);
    EXPECT_EQ(failed, (std::vector<std::string>{w.root + "/a/" + name}));
    EXPECT_TRUE(made.empty());
  }
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.outside) / "x"));
}

TEST(Dir, NamesThatLeaveTheFolderAreRefused) {
  World w;
  Dir root = *Dir::open(w.root);
  for (std::string name : {std::string(".."), std::string("a/b"), std::string(""), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(root.create_exclusive(name).ok());
    EXPECT_FALSE(root.mkdir_nofollow(name).ok());
    EXPECT_FALSE(root.stat_nofollow(name).ok());
  }
  EXPECT_FALSE(root.open_path_nofollow("../outside").ok());
  EXPECT_FALSE(root.make_path_nofollow("/tmp").ok());
  EXPECT_FALSE(Dir::open(w.root + std::string("\0/x", 3)).ok());
}

TEST(Dir, FilesAreNeverOpenedThroughALinkOrAFifo) {
  World w;
  Dir root = *Dir::open(w.root);
  stdfs::create_symlink(stdfs::path(w.outside) / "victim", stdfs::path(w.root) / "link");
  ASSERT_EQ(::mkfifo((stdfs::path(w.root) / "fifo").c_str(), 0644), 0);
  support::write_file(stdfs::path(w.root) / "plain", "data");

  // Exclusive creation refuses every taken name, a dangling link included;
  // create_new tells "taken" apart from a failure.
  stdfs::create_symlink(stdfs::path(w.outside) / "missing", stdfs::path(w.root) / "dangling");
  for (const char* name : {"link", "fifo", "plain", "dangling"}) {
    SCOPED_TRACE(name);
    auto c = root.create_exclusive(name);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().text(), kExists);
    auto n = root.create_new(name);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_FALSE(n->has_value());
  }
  auto fresh = root.create_new("fresh", 0600, O_RDWR);
  ASSERT_TRUE(fresh.ok() && fresh->has_value());
  EXPECT_EQ(::write((*fresh)->get(), "ab", 2), 2);
  EXPECT_FALSE(root.create_new("x/y").ok());  // a failure, not "taken"
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.outside) / "missing"));

  EXPECT_FALSE(root.open_file_nofollow("link").ok());
  auto fifo = root.open_file_nofollow("fifo");  // returns at once, refused
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().text(), "not a regular file");
  // The same rules by path, for files the program reads from where the
  // user pointed it (a card).
  EXPECT_EQ(uc::fs::open_regular(w.root + "/fifo", /*nofollow=*/false).error().text(), "not a regular file");
  EXPECT_FALSE(uc::fs::open_regular(w.root + "/link", /*nofollow=*/true).ok());
  EXPECT_TRUE(uc::fs::open_regular(w.root + "/link", /*nofollow=*/false).ok());
  EXPECT_FALSE(uc::fs::open_regular(w.root + std::string("/plain\0x", 8), /*nofollow=*/true).ok());
  EXPECT_FALSE(root.create_or_truncate("link").ok());
  EXPECT_FALSE(root.create_or_truncate("fifo").ok());
  EXPECT_EQ(support::read_file(stdfs::path(w.outside) / "victim"), "keep me");

  struct stat st{};
  auto plain = root.open_file_nofollow("plain", O_RDONLY, &st);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(st.st_size, 4);
  auto none = root.stat_nofollow("none");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto link = root.stat_nofollow("link");
  ASSERT_TRUE(link.ok() && link->has_value());
  EXPECT_TRUE(S_ISLNK((*link)->st_mode));
}

TEST(Dir, PublishNeverReplacesAndUnlinkRemovesOnlyTheName) {
  World w;
  Dir root = *Dir::open(w.root);
  {
    uc::fs::Fd f = *root.create_exclusive("part");
    ASSERT_TRUE(uc::fs::write_all(f.get(), "new").ok());
  }
  support::write_file(stdfs::path(w.root) / "taken", "old");
  auto refused = root.publish_noreplace("part", "taken");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kExists);
  EXPECT_EQ(support::read_file(stdfs::path(w.root) / "taken"), "old");
  ASSERT_TRUE(root.publish_noreplace("part", "final").ok());
  EXPECT_EQ(support::read_file(stdfs::path(w.root) / "final"), "new");
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.root) / "part"));

  stdfs::create_symlink(stdfs::path(w.outside) / "victim", stdfs::path(w.root) / "link");
  ASSERT_TRUE(root.unlink("link").ok());
  ASSERT_TRUE(root.unlink("link").ok());  // already gone: fine
  EXPECT_EQ(support::read_file(stdfs::path(w.outside) / "victim"), "keep me");
  ASSERT_TRUE(root.sync().ok());
}

namespace {
int refuse_flag(int, const char*, int, const char*) {
  errno = EINVAL;  // what FUSE mounts answer RENAME_NOREPLACE
  return -1;
}
int refuse_link(int, const char*, int, const char*) {
  errno = EPERM;  // what exfat-fuse answers a hard link
  return -1;
}
int cross_device(int, const char*, int, const char*) {
  errno = EXDEV;
  return -1;
}
int sys_link(int a, const char* b, int c, const char* d) { return ::linkat(a, b, c, d, 0); }
int sys_rename(int a, const char* b, int c, const char* d) { return ::renameat(a, b, c, d); }
struct CallsFor {
  explicit CallsFor(const uc::fs::PublishCalls* c) { uc::fs::set_publish_calls_for_test(c); }
  ~CallsFor() { uc::fs::set_publish_calls_for_test(nullptr); }
};
}  // namespace

// Drives without RENAME_NOREPLACE (ntfs-3g) and without hard links either
// (exFAT through FUSE) get the same promise: a taken name, even a dangling
// link's, is refused and left alone, the part keeps its name, and a free
// name is given.
TEST(Dir, PublishNeverReplacesOnDrivesWithoutTheFlagOrHardLinks) {
  const struct Drive {
    const char* what;
    uc::fs::PublishCalls calls;
  } drives[] = {{"no RENAME_NOREPLACE", {refuse_flag, sys_link, sys_rename}},
                {"no RENAME_NOREPLACE, no hard links", {refuse_flag, refuse_link, sys_rename}}};
  for (const auto& d : drives) {
    SCOPED_TRACE(d.what);
    CallsFor seam(&d.calls);
    World w;
    const stdfs::path r(w.root);
    Dir root = *Dir::open(w.root);
    support::write_file(r / "part", "new");
    support::write_file(r / "taken", "old");
    stdfs::create_symlink(r / "nowhere", r / "dangling");
    for (const char* name : {"taken", "dangling"}) {
      auto refused = root.publish_noreplace("part", name);
      ASSERT_FALSE(refused.ok()) << name;
      EXPECT_EQ(refused.error().text(), kExists) << name;
    }
    EXPECT_EQ(support::read_file(r / "taken"), "old");
    EXPECT_TRUE(stdfs::is_symlink(r / "dangling"));
    EXPECT_EQ(support::read_file(r / "part"), "new");
    ASSERT_TRUE(root.publish_noreplace("part", "final").ok());
    EXPECT_EQ(support::read_file(r / "final"), "new");
    EXPECT_FALSE(stdfs::exists(r / "part"));
  }
  // Any other refusal is the answer: nothing else is tried.
  const uc::fs::PublishCalls other{cross_device, sys_link, sys_rename};
  CallsFor seam(&other);
  World w;
  support::write_file(stdfs::path(w.root) / "part", "new");
  auto st = Dir::open(w.root)->publish_noreplace("part", "final");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Invalid cross-device link (os error 18)");
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.root) / "final"));
}

namespace {
// The size of standard error (a file while it is captured) when the plain
// rename runs: whatever was logged by then was written inside the window
// between the check of the name and the rename.
off_t g_logged_at_rename = -1;
off_t logged_so_far() {
  ::fflush(stderr);
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 ? st.st_size : -1;
}
int rename_noting_the_log(int a, const char* b, int c, const char* d) {
  g_logged_at_rename = logged_so_far();
  return ::renameat(a, b, c, d);
}
}  // namespace

// On a drive without either safe move, the name is checked and then given
// by a plain rename; the log line that names the file comes after the
// rename, never inside that window.
TEST(Dir, PublishByCheckAndRenameLogsOnlyAfterTheRename) {
  const uc::fs::PublishCalls calls{refuse_flag, refuse_link, rename_noting_the_log};
  CallsFor seam(&calls);
  World w;
  support::write_file(stdfs::path(w.root) / "part", "new");
  Dir root = *Dir::open(w.root);
  uc::log::init("info", false);
  testing::internal::CaptureStderr();
  const off_t before = logged_so_far();
  g_logged_at_rename = -1;
  auto st = root.publish_noreplace("part", "final");
  const off_t after = logged_so_far();
  const std::string log = testing::internal::GetCapturedStderr();
  uc::log::init("warn", false);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(support::read_file(stdfs::path(w.root) / "final"), "new");
  EXPECT_EQ(g_logged_at_rename, before) << "logged before the rename: " << log;
  EXPECT_GT(after, before);
  EXPECT_NE(log.find(w.root + "/final: this drive has neither a rename that never replaces nor hard links"),
            std::string::npos)
      << log;
}

TEST(Dir, RemoveTreeGoesThroughNoLink) {
  World w;
  const stdfs::path r(w.root);
  Dir root = *Dir::open(w.root);
  support::write_file(stdfs::path(w.outside) / "inner", "keep me too");
  stdfs::create_directories(r / "t" / "a" / "b");
  support::write_file(r / "t" / "a" / "b" / "f", "x");
  support::write_file(r / "t" / "g", "y");
  stdfs::create_symlink(stdfs::path(w.outside) / "victim", r / "t" / "file-link");
  stdfs::create_directory_symlink(w.outside, r / "t" / "a" / "folder-link");
  stdfs::create_directory_symlink(w.outside, r / "link");
  auto outside_names = [&] {
    std::vector<std::string> n;
    for (auto& e : stdfs::directory_iterator(w.outside)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  };
  const auto before = outside_names();

  // Owned by someone else: left whole.
  auto theirs = root.remove_tree("t", ::geteuid() + 1);
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().text(), "Operation not permitted (os error 1)");
  EXPECT_TRUE(stdfs::exists(r / "t" / "a" / "b" / "f"));

  ASSERT_TRUE(root.remove_tree("t", ::geteuid()).ok());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r / "t")));
  // A link under the name goes itself.
  ASSERT_TRUE(root.remove_tree("link").ok());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(r / "link")));
  ASSERT_TRUE(root.remove_tree("missing").ok());
  EXPECT_EQ(outside_names(), before);
  EXPECT_EQ(support::read_file(stdfs::path(w.outside) / "victim"), "keep me");
  EXPECT_EQ(support::read_file(stdfs::path(w.outside) / "inner"), "keep me too");
}

TEST(Dir, StaysWithTheFolderItOpenedWhenThePathIsSwapped) {
  World w;
  Dir root = *Dir::open(w.root);
  EXPECT_TRUE(*root.reached_by(w.root));
  EXPECT_TRUE(*root.reached_by(w.root + "/."));
  EXPECT_FALSE(*root.reached_by(w.outside));
  stdfs::rename(w.root, w.tmp / "moved");
  EXPECT_EQ(root.reached_by(w.root).error().text(), "No such file or directory (os error 2)");
  EXPECT_TRUE(*root.reached_by((w.tmp / "moved").string()));
  stdfs::create_directory_symlink(w.outside, w.root);
  EXPECT_FALSE(*root.reached_by(w.root));  // the path leads elsewhere now
  { uc::fs::Fd f = *root.create_exclusive("made"); }
  EXPECT_TRUE(stdfs::exists(w.tmp / "moved" / "made"));
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.outside) / "made"));
}

TEST(Dir, AncestryClimbsToTheRootWhateverLinkOpenedTheFolder) {
  World w;
  stdfs::create_directories(stdfs::path(w.root) / "a" / "b");
  stdfs::create_directory_symlink(stdfs::path(w.root) / "a" / "b", stdfs::path(w.outside) / "to_b");
  Dir b = *Dir::open(w.outside + "/to_b");
  const auto line = b.ancestry();
  ASSERT_GE(line.size(), 4u);
  EXPECT_EQ(line[0], b.identity());
  EXPECT_EQ(line[1], Dir::open(w.root + "/a")->identity());
  EXPECT_EQ(line[2], Dir::open(w.root)->identity());
  EXPECT_EQ(line.back(), Dir::open("/")->identity());
  const auto outside = Dir::open(w.outside)->identity();
  EXPECT_EQ(std::count(line.begin(), line.end(), outside), 0);
}

TEST(Dir, AMountPointIsOnAnotherMountThanTheFolderAboveIt) {
  World w;
  stdfs::create_directories(stdfs::path(w.root) / "plain");
  stdfs::create_directories(stdfs::path(w.root) / "bound");
  Dir root = *Dir::open(w.root);
  auto here = root.mount_id();
  ASSERT_TRUE(here.ok()) << here.error().text();
  EXPECT_EQ(*root.open_nofollow("plain")->mount_id(), *here);
  support::BindMount mounted(w.outside, (stdfs::path(w.root) / "bound").string());
  if (!mounted.ok) GTEST_SKIP() << "bind mounts are not allowed here (they need root)";
  Dir bound = *root.open_nofollow("bound");
  EXPECT_NE(*bound.mount_id(), *here);
  EXPECT_EQ(bound.identity(), Dir::open(w.outside)->identity());
}

// A walk that stays on the mount stops at the mount point, and the hook
// hears where; nothing is made on its far side.
TEST(Dir, MakePathThatStaysOnTheMountStopsAtAMountPoint) {
  World w;
  stdfs::create_directories(stdfs::path(w.root) / "bound");
  Dir root = *Dir::open(w.root);
  support::BindMount mounted(w.outside, (stdfs::path(w.root) / "bound").string());
  if (!mounted.ok) GTEST_SKIP() << "bind mounts are not allowed here (they need root)";
  std::string failed;
  uc::fs::MakePathHooks hooks;
  hooks.on_failed = [&](const Dir& parent, std::string_view name, uc::Error e) {
    failed = parent.path_of(name);
    return e;
  };
  auto stopped = root.make_path_nofollow("bound/x", 0755, nullptr, /*stay_on_mount=*/true, &hooks);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().text(), "Invalid cross-device link (os error 18)");
  EXPECT_EQ(failed, w.root + "/bound");
  EXPECT_FALSE(stdfs::exists(stdfs::path(w.outside) / "x"));
}
