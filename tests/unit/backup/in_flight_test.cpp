// Files in flight: the card is read for later files while the copies of an
// earlier one are still flushed and read back. Each test holds the first
// read-back until a later file's part file shows that the copy went on past
// it, then checks that the outcome is that of a backup done file by file.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/sha256.hpp"
#include "core/backup/backup.hpp"
#include "tests/support/wait.hpp"
#include "tests/unit/backup/card_fixture.hpp"

namespace {

using namespace backup_test;
using namespace std::chrono_literals;

constexpr auto kHoldLimit = 20s;

struct InFlight : Card {
  // Holds the first read-back until `ahead` exists (a later file's part
  // file), so that files are in flight behind the held one; `then` runs
  // before it lets go. Both drives' read-backs wait behind it.
  void hold_first_read_back(BackupHooks& hooks, fs::path ahead, std::function<void()> then = {}) {
    hooks.before_read_back = [this, ahead, then, held = false](const std::string&) mutable {
      if (held) return;
      held = true;
      went_ahead = support::wait_until([&] { return fs::exists(ahead); }, kHoldLimit);
      if (then) then();
    };
  }
  bool went_ahead = false;

  // Every name on a drive that is a part file.
  static std::vector<std::string> part_files(const fs::path& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& f : tree(d))
      if (f.find(kPartSuffix) != std::string::npos) out.push_back(f);
    return out;
  }
};

// Progress comes in listing order, as a backup done file by file tells it:
// the chunks of a later file, copied while an earlier one was still being
// read back, are told only once the earlier one is done. The checksum lists
// are those of a file-by-file backup too.
TEST_F(InFlight, ProgressIsToldInListingOrderWhileLaterFilesAreCopied) {
  const std::vector<std::pair<std::string, size_t>> files = {
      {"DCIM/a.raw", 3 * kChunk + 100}, {"DCIM/b.raw", 2 * kChunk}, {"DCIM/c.jpg", 5000},
      {"DCIM/d.raw", kChunk},           {"DCIM/e.jpg", 0},          {"f.jpg", 10}};
  uint64_t total = 0;
  std::string want_list;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes(files[i].second, char('a' + i));
    put(card / files[i].first, bytes);
    total += files[i].second;
    want_list += uc::sha256_hex(bytes) + "  " + files[i].first + "\n";
  }
  BackupHooks hooks;
  hold_first_read_back(hooks, d1 / "DCIM/e.jpg.tarvix-part");

  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_TRUE(went_ahead) << "no later file was copied while the first was read back";
  EXPECT_EQ(rep->verified, files.size());

  // The reports of a one-by-one backup: a report a chunk while a file is
  // copied, one after each file, `done_bytes` never going back.
  const uint64_t n = files.size();
  std::vector<BackupProgress> want = {{0, n, 0, total}};
  uint64_t last = 0, listed = 0;
  for (uint64_t k = 0; k < n; ++k) {
    uint64_t done = last;
    for (size_t left = files[k].second; left > 0;) {
      const size_t chunk = std::min(left, kChunk);
      left -= chunk;
      done = std::min(done + chunk, total);
      last = std::max(done, last);
      want.push_back({k, n, last, total});
    }
    listed += files[k].second;
    last = std::max(listed, std::min(last, total));
    want.push_back({k + 1, n, last, total});
  }
  EXPECT_EQ(progress, want);
  for (const auto& d : {d1, d2}) {
    EXPECT_EQ(support::read_file(d / kManifestName), want_list) << d;
    EXPECT_EQ(part_files(d), std::vector<std::string>{}) << d;
  }
}

// A stop while several files are in flight: none of their part files is
// left, and the checksum lists name exactly the files that were published,
// the first of the listing and no gap.
TEST_F(InFlight, AStopWithSeveralFilesInFlightLeavesNoPartFileAndListsTheFilesDone) {
  std::vector<std::string> names;
  for (int i = 1; i <= 10; ++i) {
    names.push_back("IMG_00" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".JPG");
    put(card / names.back(), std::string(300'000 + i, char('a' + i)));
  }
  on_progress = nullptr;  // the held read-back would hold its reports
  BackupHooks hooks;
  hooks.before_read_back = [&, held = false](const std::string& path) mutable {
    if (held || path.find("IMG_0002.JPG") == std::string::npos) return;
    held = true;
    went_ahead = support::wait_until(
        [&] { return fs::exists(d1 / "IMG_0008.JPG.tarvix-part") && fs::exists(d2 / "IMG_0008.JPG.tarvix-part"); },
        kHoldLimit);
    stop = true;
  };

  auto rep = run({d1, d2}, &hooks);
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().kind(), uc::ErrorKind::Stopped);
  EXPECT_TRUE(went_ahead) << "the copy did not go on while a file was read back";
  std::vector<std::string> first_list;
  for (const auto& d : {d1, d2}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(part_files(d), std::vector<std::string>{});
    // What is on the drive is what its list names, in listing order from
    // the first file on; the stop came before the second was done.
    std::vector<std::string> listed;
    std::vector<std::string> want_tree;
    if (fs::exists(d / kManifestName)) {
      for (const auto& line : lines(support::read_file(d / kManifestName))) {
        listed.push_back(line.substr(66));
        EXPECT_EQ(line.substr(0, 64), uc::sha256_hex(support::read_file(card / listed.back())));
      }
      want_tree = listed;
      want_tree.push_back(kManifestName);
    }
    EXPECT_EQ(tree(d), want_tree);
    EXPECT_LE(listed.size(), 1u);
    for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], names[i]);
    if (d == d1) first_list = listed;
    else EXPECT_EQ(listed, first_list) << "the two lists differ";
  }
}

// Later files that fail while an earlier one is still read back, one at its
// copy (a link where its folder goes) and one at its read-back (another
// file under its name): each fails with its own reason, in listing order,
// and neither holds up the files after it.
TEST_F(InFlight, LaterFilesFailWhileAnEarlierOneIsReadBack) {
  put(card / "A/a.raw", std::string(2 * kChunk + 7, 'a'));
  put(card / "B/b.jpg", "bravo");
  put(card / "C/c.jpg", "charlie");
  put(card / "D/d.jpg", "delta");
  fs::create_directories(d2);
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", d2 / "B");
  put(d1 / "C/c.jpg", "another c");
  BackupHooks hooks;
  hold_first_read_back(hooks, d1 / "D/d.jpg.tarvix-part");

  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_TRUE(went_ahead) << "no later file was copied while the first was read back";
  const std::string c1 = fs::canonical(d1).string(), c2 = fs::canonical(d2).string();
  EXPECT_EQ(rep->failures,
            (std::vector<BackupFailure>{
                {"B/b.jpg", "Could not create " + c2 + "/B: Too many levels of symbolic links (os error 40)"},
                {"C/c.jpg", "A different file with this name is already in " + c1 + "/C. It was left as it is."}}));
  EXPECT_EQ(rep->verified, 2u);
  const std::string want_list = uc::sha256_hex(std::string(2 * kChunk + 7, 'a')) + "  A/a.raw\n" +
                                uc::sha256_hex("delta") + "  D/d.jpg\n";
  EXPECT_EQ(tree(d1), (std::vector<std::string>{"A/a.raw", "C/c.jpg", "D/d.jpg", kManifestName}));
  std::vector<std::string> on_d2;  // the link B named as itself
  for (auto& e : fs::recursive_directory_iterator(d2))
    if (!e.is_directory() || e.is_symlink()) on_d2.push_back(e.path().lexically_relative(d2).string());
  std::sort(on_d2.begin(), on_d2.end());
  EXPECT_EQ(on_d2, (std::vector<std::string>{"A/a.raw", "B", "D/d.jpg", kManifestName}));
  EXPECT_TRUE(fs::is_symlink(d2 / "B"));
  EXPECT_EQ(support::read_file(d1 / "C/c.jpg"), "another c");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  for (const auto& d : {d1, d2}) EXPECT_EQ(support::read_file(d / kManifestName), want_list) << d;
}

// Two names too long for the part suffix in one folder, both in flight: each
// gets a part name of its own, and the one a cut-off run left is replaced.
TEST_F(InFlight, LongNamesInFlightTogetherKeepTheirOwnPartFiles) {
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255) GTEST_SKIP() << "this file system's names are not 255 bytes";
  std::vector<std::string> names;
  for (size_t len : {244u, 250u, 255u}) {
    names.push_back("DCIM/" + std::string(len - 4, char('a' + len % 26)) + ".CR3");
    put(card / names.back(), std::string(kChunk + len, char(len)));
  }
  std::sort(names.begin(), names.end());
  put(d1 / "DCIM/.tarvix-long-1.tarvix-part", "left by a run that was cut off");
  BackupHooks hooks;
  hold_first_read_back(hooks, d1 / "DCIM/.tarvix-long-3.tarvix-part");

  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_TRUE(went_ahead) << "the later long names did not get part files of their own";
  EXPECT_EQ(rep->failures, std::vector<BackupFailure>{});
  EXPECT_EQ(rep->verified, names.size());
  for (const auto& d : {d1, d2}) {
    std::vector<std::string> want = names;
    want.push_back(kManifestName);
    EXPECT_EQ(tree(d), want) << d;
    for (const auto& n : names) EXPECT_EQ(support::read_file(d / n), support::read_file(card / n)) << n;
  }
}

// A callback that throws while files are in flight, on a drive's thread or
// on the job's: the exception reaches the caller, no helper thread is left,
// and no part file stays behind. Run in a child process with an alarm, so a
// job that hangs fails the test instead of hanging the suite.
TEST_F(InFlight, AnExceptionWhileFilesAreInFlightEndsTheJobAndLeavesNoPartFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool on_drive_thread;
  } cases[] = {{"from a read-back's hook", true}, {"from the progress callback", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card = dir / ("card" + std::to_string(n));
    d1 = dir / "drive1" / ("Wedding" + std::to_string(n));
    d2 = dir / "drive2" / ("Wedding" + std::to_string(n));
    ++n;
    for (int i = 0; i < 8; ++i) put(card / ("IMG_" + std::to_string(i) + ".CR3"), std::string(kChunk + i, 'r'));
    EXPECT_EXIT(
        {
          alarm(20);
          BackupHooks hooks;
          if (c.on_drive_thread) {
            on_progress = nullptr;
            hold_first_read_back(hooks, d1 / "IMG_4.CR3.tarvix-part",
                                 [] { throw std::runtime_error("thrown"); });
          } else {
            on_progress = [](const BackupProgress& p) {
              if (p.done_files == 2) throw std::runtime_error("thrown");
            };
          }
          bool thrown = false;
          try {
            (void)run({d1, d2}, &hooks);
          } catch (const std::runtime_error&) {
            thrown = true;
          }
          if (!thrown) _exit(1);
          if (threads_named("card-backup-io") != 0) _exit(2);
          if (!part_files(d1).empty() || !part_files(d2).empty()) _exit(3);
          if (c.on_drive_thread && !went_ahead) _exit(4);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
