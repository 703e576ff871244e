// The temporary look folder: its name and mode, and the folders that runs
// killed while they graded leave behind, removed at the next look's start
// only where that is safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "common/log.hpp"
#include "footage/look/look.hpp"
#include "tests/look/fixtures.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The id of a process that has ended and been reaped.
pid_t ended_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  support::write_file(p, bytes);
}

TEST(LookFolder, IsNamedAfterTheProcessAndPrivate) {
  support::TempDir dir("look-stage-");
  lookfix::PrivateTmp tmp(dir / "tmp");
  put(dir / "look.cube", support::kIdentityCube);
  auto staged = footage::stage_look((dir / "look.cube").string());
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  const fs::path folder = *staged;
  EXPECT_EQ(folder.parent_path(), dir / "tmp");
  EXPECT_TRUE(std::regex_match(folder.filename().string(),
                               std::regex("tarvix-look-" + std::to_string(getpid()) + "-[0-9]+")))
      << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_regular_file(folder / "look.cube"));
  footage::remove_look_folder(folder.string());
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST(LookFolder, FoldersOfEndedRunsGoAtTheNextStartAndNothingElse) {
  support::TempDir dir("look-stage-");
  const fs::path t = dir / "tmp";
  lookfix::PrivateTmp tmp(t);
  put(dir / "look.cube", support::kIdentityCube);
  put(dir / "outside" / "keep.txt", "not the look's");
  const std::string dead = std::to_string(ended_pid());
  const std::string alive = std::to_string(getpid());

  // A run killed while it graded: its folder, with a link to a file and a
  // link to a folder outside, and a folder of its own inside.
  const fs::path stale = t / ("tarvix-look-" + dead + "-1700000000000000000");
  put(stale / "look.cube", support::kIdentityCube);
  put(stale / "errors-0.txt", "ffmpeg said");
  put(stale / "deeper" / "x", "x");
  fs::create_symlink(dir / "outside" / "keep.txt", stale / "file-link");
  fs::create_symlink(dir / "outside", stale / "folder-link");
  fs::create_symlink(dir / "outside", stale / "deeper" / "folder-link");
  // A process that is still there, this one: its folder stays.
  const fs::path live = t / ("tarvix-look-" + alive + "-1700000000000000001");
  put(live / "look.cube", support::kIdentityCube);
  // A link named like a folder of an ended run: neither it nor what it
  // leads to goes.
  fs::create_symlink(dir / "outside", t / ("tarvix-look-" + dead + "-1700000000000000002"));
  // Names that only look alike.
  fs::create_directories(t / ("tarvix-look-" + dead + "-"));
  fs::create_directories(t / ("tarvix-look-" + dead + "-12x"));
  fs::create_directories(t / "tarvix-look-AbC123");
  std::set<std::string> before = names_in(t);
  before.erase(stale.filename().string());
  auto staged = footage::stage_look((dir / "look.cube").string());
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  std::set<std::string> after = names_in(t);
  EXPECT_EQ(after.erase(fs::path(*staged).filename().string()), 1u);
  EXPECT_EQ(after, before) << "only the ended run's folder goes";
  EXPECT_EQ(support::read_file(dir / "outside" / "keep.txt"), "not the look's");
  EXPECT_EQ(names_in(dir / "outside"), std::set<std::string>{"keep.txt"});
  EXPECT_TRUE(fs::exists(live / "look.cube"));
  footage::remove_look_folder(*staged);
}

// Only names in the one form this program writes are taken for its own
// folders: a number written another way names some other folder, even
// when it reads as the id of an ended process.
TEST(LookFolder, OnlyTheProgramsOwnNamesAreTakenForFoldersOfEndedRuns) {
  support::TempDir dir("look-stage-");
  const fs::path t = dir / "tmp";
  lookfix::PrivateTmp tmp(t);
  put(dir / "look.cube", support::kIdentityCube);
  const std::string dead = std::to_string(ended_pid());
  const struct Case {
    std::string name;
    bool removed;
  } cases[] = {
      {"tarvix-look-" + dead + "-1700000000000000000", true},
      {"tarvix-look-" + dead + "-0", true},  // the stamp when the clock gives none
      {"tarvix-look-" + dead + "-18446744073709551615", true},
      {"tarvix-look-0" + dead + "-1700000000000000000", false},
      {"tarvix-look-00" + dead + "-1700000000000000000", false},
      {"tarvix-look-+" + dead + "-1700000000000000000", false},
      {"tarvix-look-" + dead + "-01700000000000000000", false},
      {"tarvix-look-" + dead + "-00", false},
      {"tarvix-look-" + dead + "-18446744073709551616", false},  // past any stamp
      {"tarvix-look-" + dead + "-99999999999999999999", false},
      {"tarvix-look-" + dead + "-1-2", false},
      {"tarvix-look-0-1700000000000000000", false},
      {"tarvix-look-99999999999999999999-1700000000000000000", false},
      {"Tarvix-look-" + dead + "-1700000000000000000", false},
  };
  for (const auto& c : cases) put(t / c.name / "look.cube", support::kIdentityCube);
  auto staged = footage::stage_look((dir / "look.cube").string());
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(t / c.name), c.removed) << c.name;
  footage::remove_look_folder(*staged);
}

// A folder mounted inside the folder of an ended run (or on it) belongs to
// someone else: the cleanup never enters it, leaves the run's folder, and
// says why in the log.
TEST(LookFolder, TheCleanupNeverEntersAMount) {
  support::TempDir dir("look-stage-");
  const fs::path t = dir / "tmp";
  lookfix::PrivateTmp tmp(t);
  put(dir / "look.cube", support::kIdentityCube);
  put(dir / "outside" / "photo.jpg", "the couple");
  put(dir / "elsewhere" / "photo.jpg", "the cake");
  const std::string dead = std::to_string(ended_pid());
  const fs::path holder = t / ("tarvix-look-" + dead + "-1700000000000000000");
  const fs::path mounted_on = t / ("tarvix-look-" + dead + "-1700000000000000001");
  put(holder / "look.cube", support::kIdentityCube);
  fs::create_directories(holder / "a" / "mnt");
  fs::create_directories(mounted_on);
  support::BindMount inside((dir / "outside").string(), (holder / "a" / "mnt").string());
  if (!inside.ok) GTEST_SKIP() << "bind mounts are refused here (" << inside.error << "): nothing to test";
  support::BindMount on((dir / "elsewhere").string(), mounted_on.string());
  ASSERT_TRUE(on.ok) << on.error;

  uc::log::init("warn", false);
  testing::internal::CaptureStderr();
  auto staged = footage::stage_look((dir / "look.cube").string());
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  EXPECT_EQ(support::read_file(dir / "outside" / "photo.jpg"), "the couple");
  EXPECT_EQ(support::read_file(dir / "elsewhere" / "photo.jpg"), "the cake");
  EXPECT_EQ(names_in(dir / "outside"), std::set<std::string>{"photo.jpg"});
  // What was the run's own went; the mount point and the folders above it
  // stay.
  EXPECT_FALSE(fs::exists(holder / "look.cube"));
  EXPECT_TRUE(fs::exists(holder / "a" / "mnt" / "photo.jpg"));
  EXPECT_NE(log.find("could not remove the look folder " + holder.string() + " left by an ended process: " +
                     (holder / "a" / "mnt").string() +
                     " is a mount point: it and what is mounted there were left as they are"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("could not remove the look folder " + mounted_on.string() + " left by an ended process: " +
                     mounted_on.string() + " is a mount point"),
            std::string::npos)
      << log;
  footage::remove_look_folder(*staged);
}

TEST(LookFolder, AFolderOfAnotherUserStays) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user can be made as root only";
  support::TempDir dir("look-stage-");
  const fs::path t = dir / "tmp";
  lookfix::PrivateTmp tmp(t);
  put(dir / "look.cube", support::kIdentityCube);
  const fs::path theirs = t / ("tarvix-look-" + std::to_string(ended_pid()) + "-1700000000000000003");
  put(theirs / "look.cube", support::kIdentityCube);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto staged = footage::stage_look((dir / "look.cube").string());
  ASSERT_TRUE(staged.ok()) << staged.error().text();
  EXPECT_TRUE(fs::exists(theirs / "look.cube"));
  footage::remove_look_folder(*staged);
}

}  // namespace
