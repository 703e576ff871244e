// The folder watches themselves: which folders below the root get one.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/watch/dir_notifier.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;

// Every visible folder down to 64 levels is watched, the root with them;
// hidden folders, folders deeper than that and whatever a link leads to are
// not (the scan never looks there either).
TEST(DirNotifier, WatchesTheFoldersTheScanLooksIn) {
  support::TempDir tmp("tarvix-notifier-");
  const stdfs::path root = tmp / "photos", outside = tmp / "outside";
  stdfs::create_directories(root / "day1" / "ceremony");
  stdfs::create_directories(root / ".cache" / "thumbs");
  stdfs::create_directories(outside / "a" / "b");
  stdfs::create_directory_symlink(outside, root / "elsewhere");
  support::write_file(root / "day1" / "a.jpg", "jpeg");
  stdfs::path deep = root;
  for (int depth = 1; depth <= 70; ++depth) deep /= "d";
  stdfs::create_directories(deep);

  uc::watch_detail::DirNotifier notifier;
  ASSERT_TRUE(notifier.open());
  ASSERT_TRUE(notifier.arm(root.string()));
  EXPECT_EQ(notifier.watch_count(), 1u + 2u + 64u);

  // A folder that appears is watched once its report is read, and one
  // that goes is dropped.
  stdfs::create_directories(root / "day2" / "reception");
  EXPECT_TRUE(notifier.drain().changed);
  EXPECT_EQ(notifier.watch_count(), 1u + 4u + 64u);
  stdfs::remove_all(root / "day1");
  EXPECT_TRUE(notifier.drain().changed);
  EXPECT_EQ(notifier.watch_count(), 1u + 2u + 64u);
}

}  // namespace
