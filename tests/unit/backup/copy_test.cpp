// The copy of a card to real folders: the checksum lists as GNU sha256sum
// reads them, and the state left on disk by every kind of failure.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "core/backup/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tree_snapshot.hpp"
#include "tests/unit/backup/card_fixture.hpp"

namespace fs = std::filesystem;
using namespace uc::backup;

namespace {

using namespace backup_test;

TEST_F(Card, TwoDestinationsVerifyWithSha256sumForAwkwardNames) {
  const std::vector<std::string> names = {
      "DCIM/100CANON/IMG 0001.CR3", "DCIM/caf\xC3\xA9 \xE0\xA4\xB6\xE0\xA4\xBE\xE0\xA4\xA6\xE0\xA5\x80.jpg",
      "back\\slash.jpg", "line\nfeed.jpg", "trailing cr\r", "latin1 \xE9t\xE9.jpg", "  leading blanks.jpg",
      "*star.jpg", "empty.jpg"};
  for (size_t i = 0; i < names.size(); ++i)
    put(card / names[i], names[i] == "empty.jpg" ? std::string() : std::string(3 * 1024 * 1024 / (i + 1), char('0' + i)));

  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(rep->files, names.size());
  EXPECT_EQ(rep->verified, names.size());
  EXPECT_EQ(rep->copies, 2u);
  EXPECT_EQ(rep->already_there, 0u);
  EXPECT_TRUE(rep->failures.empty());
  EXPECT_TRUE(rep->manifest_failures.empty());
  EXPECT_EQ(rep->destinations, (std::vector<std::string>{fs::canonical(d1).string(), fs::canonical(d2).string()}));

  const std::string list1 = support::read_file(d1 / kManifestName);
  EXPECT_EQ(list1, support::read_file(d2 / kManifestName));
  for (const auto& d : {d1, d2}) {
    for (const auto& n : names) EXPECT_EQ(support::read_file(d / n), support::read_file(card / n)) << n;
    uc::process::Options o;
    o.cwd = d.string();
    auto check = uc::process::run({"sha256sum", "--strict", "-c", kManifestName}, o);
    ASSERT_TRUE(check.ok()) << check.error().text();
    EXPECT_EQ(check->exit_code, 0) << check->out << check->err;
    EXPECT_EQ(std::count(check->out.begin(), check->out.end(), '\n'), long(names.size()));
    // Nothing but the copies and the list.
    for (const auto& f : tree(d)) EXPECT_EQ(f.find(".tarvix-part"), std::string::npos) << f;
  }
  // Progress: the first says nothing done, the last everything; never down.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), (BackupProgress{0, names.size(), 0, rep->bytes}));
  EXPECT_EQ(progress.back(), (BackupProgress{names.size(), names.size(), rep->bytes, rep->bytes}));
  for (size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE(progress[i].done_bytes, progress[i - 1].done_bytes);
    EXPECT_GE(progress[i].done_files, progress[i - 1].done_files);
  }
  // One report a 1 MiB chunk while a file is copied, and one after it.
  auto listing = list_card_files(card.string());
  ASSERT_TRUE(listing.ok());
  const uint64_t first = listing->front().size;
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.done_files == 0; }) - 1,
            long((first + kChunk - 1) / kChunk));
  EXPECT_EQ(std::count_if(progress.begin(), progress.end(), [](auto& p) { return p.done_files == 1; }), 1 +
            long((listing->at(1).size + kChunk - 1) / kChunk));

  // Again: nothing is copied, everything is read back and counted as there.
  const auto before = fs::last_write_time(d1 / names[0]);
  auto again = run({d1, d2});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->already_there, names.size());
  EXPECT_EQ(again->verified, names.size());
  EXPECT_EQ(fs::last_write_time(d1 / names[0]), before);
  EXPECT_EQ(support::read_file(d1 / kManifestName), list1);
}

TEST_F(Card, OnePresentCopyIsReadBackAndTheOtherDestinationGetsANewOne) {
  put(card / "a.jpg", "alpha");
  put(d1 / "a.jpg", "alpha");
  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->verified, 1u);
  EXPECT_EQ(rep->already_there, 0u);
  EXPECT_EQ(support::read_file(d2 / "a.jpg"), "alpha");
}

TEST_F(Card, ADifferentPresentFileIsLeftAloneAndTheOtherNewCopyRemoved) {
  put(card / "a.jpg", "card bytes");
  put(card / "b.jpg", "bravo");
  put(d1 / "a.jpg", "other bytes");
  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep->failures.size(), 1u);
  EXPECT_EQ(rep->failures[0].file, "a.jpg");
  EXPECT_EQ(rep->failures[0].reason, "A different file with this name is already in " +
                                         fs::canonical(d1).string() + ". It was left as it is.");
  EXPECT_EQ(support::read_file(d1 / "a.jpg"), "other bytes");
  EXPECT_FALSE(fs::exists(d2 / "a.jpg"));
  EXPECT_EQ(tree(d2), (std::vector<std::string>{"b.jpg", kManifestName}));
  EXPECT_EQ(lines(support::read_file(d1 / kManifestName)).size(), 1u);
  EXPECT_EQ(rep->files, rep->verified + rep->failures.size());
}

TEST_F(Card, ALinkUnderATargetNameIsNeverReadThrough) {
  put(card / "a.jpg", "alpha");
  fs::create_directories(d1);
  fs::create_symlink(card / "a.jpg", d1 / "a.jpg");  // would read back "equal"
  fs::create_directories(d2);
  fs::create_directory_symlink(dir / "drive1", d2 / "DCIM");
  put(card / "DCIM/b.jpg", "bravo");
  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep->failures.size(), 2u);
  EXPECT_EQ(rep->failures[0].file, "DCIM/b.jpg");
  EXPECT_EQ(rep->failures[0].reason, "Could not create " + fs::canonical(d2).string() +
                                         "/DCIM: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(rep->failures[1].file, "a.jpg");
  EXPECT_EQ(rep->failures[1].reason, "A different file with this name is already in " +
                                         fs::canonical(d1).string() + ". It was left as it is.");
  EXPECT_TRUE(fs::is_symlink(d1 / "a.jpg"));
  EXPECT_FALSE(fs::exists(dir / "drive1/b.jpg"));
  EXPECT_FALSE(fs::exists(d1 / kManifestName));
}

TEST_F(Card, AReadBackMismatchRemovesThePartFile) {
  put(card / "a.jpg", std::string(5000, 'a'));
  put(card / "b.jpg", "bravo");
  BackupHooks hooks;
  hooks.before_read_back = [&](const std::string& path) {
    if (path == (fs::canonical(d2).string() + "/a.jpg.tarvix-part")) {
      ASSERT_TRUE(fs::exists(path));
      support::write_file(path, std::string(5000, 'b'));  // a drive that hands back other bytes
    }
  };
  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep->failures.size(), 1u);
  EXPECT_EQ(rep->failures[0].reason, "The copy in " + fs::canonical(d2).string() +
                                         " did not match the card when it was read back, so it was removed.");
  EXPECT_EQ(tree(d1), (std::vector<std::string>{"b.jpg", kManifestName}));
  EXPECT_EQ(tree(d2), (std::vector<std::string>{"b.jpg", kManifestName}));
}

TEST_F(Card, AFileThatAppearsBeforePublishingIsNotOverwritten) {
  put(card / "a.jpg", "alpha");
  BackupHooks hooks;
  hooks.before_publish = [&](const std::string& target) {
    if (target == fs::canonical(d2).string() + "/a.jpg") support::write_file(target, "someone else");
  };
  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok());
  ASSERT_EQ(rep->failures.size(), 1u);
  EXPECT_EQ(rep->failures[0].reason, "A file with this name appeared in " + fs::canonical(d2).string() +
                                         " during the backup. It was left as it is.");
  EXPECT_EQ(support::read_file(d2 / "a.jpg"), "someone else");
  EXPECT_EQ(support::read_file(d1 / "a.jpg"), "alpha");  // published before the failure
  EXPECT_EQ(tree(d2), (std::vector<std::string>{"a.jpg"}));
  EXPECT_FALSE(fs::exists(d2 / kManifestName));
}

// A drive that refuses the move to the target's name: the file fails with
// the drive's reason, and no verified part file is left on either drive.
TEST_F(Card, AMoveThatFailsLeavesNoPartFile) {
  put(card / "a.jpg", "alpha");
  const uc::fs::PublishCalls failing{[](int, const char*, int, const char*) {
                                       errno = EIO;
                                       return -1;
                                     },
                                     nullptr, nullptr};
  uc::fs::set_publish_calls_for_test(&failing);
  auto rep = run({d1, d2});
  uc::fs::set_publish_calls_for_test(nullptr);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(rep->failures, (std::vector<BackupFailure>{
                               {"a.jpg", "Could not finish " + fs::canonical(d1).string() +
                                             "/a.jpg: Input/output error (os error 5)"}}));
  for (const auto& d : {d1, d2}) EXPECT_EQ(tree(d), std::vector<std::string>{}) << d;
}

TEST_F(Card, AStopInsideTheThirdOfFiveFiles) {
  five_files();
  on_progress = [this](const BackupProgress& p) {
    progress.push_back(p);
    if (p.done_files == 2 && p.done_bytes > 1001 + 1002 && !stop) stop = true;  // inside file three
  };
  put(d1 / kManifestName, "old list\n");
  auto rep = run({d1, d2});
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().kind(), uc::ErrorKind::Stopped);
  EXPECT_EQ(rep.error().text(), "stopped before every file was copied");
  for (const auto& d : {d1, d2}) {
    EXPECT_EQ(tree(d), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", kManifestName}));
    auto l = lines(support::read_file(d / kManifestName));
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0], uc::sha256_hex(std::string(1001, 'b')) + "  IMG_0001.JPG");
  }
  EXPECT_EQ(progress.back().done_files, 2u);
}

TEST_F(Card, AStopSeenAtTheStartOfAFileStillWritesTheLists) {
  five_files();
  on_progress = [this](const BackupProgress& p) {
    if (p.done_files == 1) stop = true;
  };
  auto rep = run({d1});
  ASSERT_FALSE(rep.ok());
  EXPECT_EQ(rep.error().kind(), uc::ErrorKind::Stopped);
  EXPECT_EQ(tree(d1), (std::vector<std::string>{"IMG_0001.JPG", kManifestName}));
}

TEST_F(Card, AListThatCannotBeWrittenKeepsTheOldOneAndIsReported) {
  put(card / "a.jpg", "alpha");
  put(d1 / kManifestName, "old list\n");
  // Something that cannot be removed holds the list's temporary name.
  put(d1 / (std::string(kManifestName) + kPartSuffix) / "x", "");
  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->verified, 1u);
  ASSERT_EQ(rep->manifest_failures.size(), 1u);
  EXPECT_EQ(rep->manifest_failures[0].destination, fs::canonical(d1).string());
  EXPECT_EQ(rep->manifest_failures[0].reason, "could not write to " + fs::canonical(d1).string() +
                                                  "/tarvix-backup.sha256.tarvix-part: Is a directory (os error 21)");
  EXPECT_EQ(support::read_file(d1 / kManifestName), "old list\n");
  EXPECT_EQ(lines(support::read_file(d2 / kManifestName)).size(), 1u);
}

TEST_F(Card, EveryFileFailingWritesNoListAndAnEmptyCardIsAnError) {
  fs::create_directories(card / "DCIM/empty");
  auto empty = run({d1});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(), "there are no files on " + card.string());

  put(card / "a.jpg", "alpha");
  put(d1 / "a.jpg", "other");
  put(d1 / kManifestName, "old list\n");
  auto rep = run({d1});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->verified, 0u);
  EXPECT_EQ(support::read_file(d1 / kManifestName), "old list\n");
}

TEST_F(Card, AStalePartFileLinkIsReplacedNotWrittenThrough) {
  put(card / "a.jpg", "alpha");
  put(dir / "victim", "keep me");
  fs::create_directories(d1);
  fs::create_symlink(dir / "victim", d1 / "a.jpg.tarvix-part");
  auto rep = run({d1});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->verified, 1u);
  EXPECT_EQ(support::read_file(dir / "victim"), "keep me");
  EXPECT_EQ(support::read_file(d1 / "a.jpg"), "alpha");
}

// A link placed in a destination never makes the card count as its own
// backup, and nothing is ever made on the card through it.
TEST_F(Card, ALinkToTheCardInADestinationCountsNothingAndTouchesNothing) {
  std::string raw(200000, '\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = char((i * 2654435761u) >> 13);
  put(card / "DCIM/100CANON/IMG_0001.CR3", raw);
  put(card / "DCIM/100CANON/IMG_0002.JPG", "jpeg");
  const auto before = support::tree_snapshot(card);

  // The backup folder itself is a link to the card: refused at the start.
  fs::create_directory_symlink(card, d1);
  auto whole = run({d1});
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().text(), d1.string() + " is a link, not a folder; choose another name or drive");
  EXPECT_EQ(support::tree_snapshot(card), before);

  // A folder inside the backup folder is a link into the card: each file
  // below it fails to have its folder made; the other drive's copies are
  // made, but no file counts as backed up without both.
  fs::create_directories(d2);
  fs::create_directory_symlink(card / "DCIM", d2 / "DCIM");
  fs::path d3 = dir / "drive1/Other";
  auto rep = run({d3, d2});
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(rep->verified, 0u);
  EXPECT_EQ(rep->already_there, 0u);
  ASSERT_EQ(rep->failures.size(), 2u);
  for (const auto& f : rep->failures)
    EXPECT_EQ(f.reason, "Could not create " + fs::canonical(d2).string() +
                            "/DCIM: Too many levels of symbolic links (os error 40)");
  std::vector<std::string> in_d2;
  for (auto& e : fs::directory_iterator(d2)) in_d2.push_back(e.path().filename().string());
  EXPECT_EQ(in_d2, (std::vector<std::string>{"DCIM"}));
  EXPECT_TRUE(fs::is_symlink(d2 / "DCIM"));
  EXPECT_TRUE(tree(d3).empty()) << "no copy and no list";
  EXPECT_EQ(support::tree_snapshot(card), before);
}

// The card's own file under a second name in the destination (a hard link)
// reads equal, yet it is no copy.
TEST_F(Card, TheCardFileItselfInTheDestinationIsNoCopy) {
  put(card / "a.jpg", "alpha");
  put(card / "b.jpg", "bravo");
  fs::create_directories(d1);
  fs::create_hard_link(card / "a.jpg", d1 / "a.jpg");
  const auto before = support::tree_snapshot(card);
  auto rep = run({d1});
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(rep->verified, 1u);
  EXPECT_EQ(rep->already_there, 0u);
  ASSERT_EQ(rep->failures.size(), 1u);
  EXPECT_EQ(rep->failures[0].file, "a.jpg");
  EXPECT_EQ(rep->failures[0].reason, "The file in " + fs::canonical(d1).string() +
                                         " is the card's own file, not a copy. It was left as it is.");
  EXPECT_EQ(lines(support::read_file(d1 / kManifestName)),
            (std::vector<std::string>{uc::sha256_hex("bravo") + "  b.jpg"}));
  EXPECT_EQ(support::tree_snapshot(card), before);
}

// A card file cut short, grown or rewritten while it is copied is not the
// file that was listed: it fails and leaves no copy; the next file goes on.
TEST_F(Card, ACardFileThatChangesWhileItIsCopiedFailsAndLeavesNoCopy) {
  struct Case {
    const char* what;
    std::function<void(int fd)> change;
  } cases[] = {
      {"cut short", [](int fd) { ASSERT_EQ(ftruncate(fd, off_t(kChunk + kChunk / 2)), 0); }},
      {"grown", [](int fd) { ASSERT_EQ(pwrite(fd, "more", 4, off_t(3 * kChunk)), 4); }},
      {"rewritten in place",
       [](int fd) {
         ASSERT_EQ(pwrite(fd, "XXXX", 4, off_t(2 * kChunk)), 4);
         struct timespec times[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
         ASSERT_EQ(futimens(fd, times), 0);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    case_card(n++);
    int changes = 0;
    BackupHooks hooks;
    hooks.after_chunk = [&](const std::string& source) {
      if (source != (card / "a.raw").string() || changes++ > 0) return;
      int fd = ::open(source.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      c.change(fd);
      ::close(fd);
    };
    auto rep = run({d1, d2}, &hooks);
    ASSERT_TRUE(rep.ok()) << rep.error().text();
    EXPECT_GT(changes, 1) << "the copy went on reading after the change";
    EXPECT_EQ(rep->verified, 1u);
    EXPECT_EQ(rep->failures, (std::vector<BackupFailure>{
                                 {"a.raw", "The file changed on the card while it was being copied, so its copies "
                                           "were removed."}}));
    for (const auto& d : {d1, d2}) EXPECT_EQ(tree(d), (std::vector<std::string>{"b.jpg", kManifestName}));
  }
}

// A new file renamed over a card file's name while it is copied leaves the
// open file as it was (same length and time): only the name shows that the
// card now holds another file, so the copies of the old one are not kept.
TEST_F(Card, ACardFileReplacedByRenameWhileItIsCopiedFailsAndLeavesNoCopy) {
  const fs::path raw = card / "a.raw";
  put(raw, std::string(64 * kChunk, 'r'));
  put(card / "b.jpg", "bravo");
  struct stat old_st {};
  ASSERT_EQ(::stat(raw.c_str(), &old_st), 0);
  int chunks = 0;
  BackupHooks hooks;
  hooks.after_chunk = [&](const std::string& source) {
    if (source != raw.string() || chunks++ > 0) return;
    // Same length and time as the file being read, under a name of its own,
    // then moved over the card file's name.
    const fs::path next = card / "a.raw.new";
    put(next, std::string(64 * kChunk, 'n'));
    struct timespec times[2] = {old_st.st_atim, old_st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, next.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(next.c_str(), raw.c_str()), 0);
  };
  auto rep = run({d1, d2}, &hooks);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(chunks, 64) << "the copy did not go on reading the file it had opened";
  EXPECT_EQ(rep->verified, 1u);
  EXPECT_EQ(rep->failures, (std::vector<BackupFailure>{
                               {"a.raw", "The file changed on the card while it was being copied, so its copies "
                                         "were removed."}}));
  for (const auto& d : {d1, d2}) {
    EXPECT_EQ(tree(d), (std::vector<std::string>{"b.jpg", kManifestName}));
    EXPECT_EQ(lines(support::read_file(d / kManifestName)),
              (std::vector<std::string>{uc::sha256_hex("bravo") + "  b.jpg"}));
  }
  EXPECT_EQ(support::read_file(raw), std::string(64 * kChunk, 'n'));  // the card itself is left as it is
}

// Names up to the file system's longest are backed up: a name that leaves
// no room for the part suffix gets a short part name of its own, and one
// left behind by an earlier run is replaced.
TEST_F(Card, NamesUpToTheLongestAreBackedUpOnTwoDrives) {
  if (pathconf(dir.path().c_str(), _PC_NAME_MAX) != 255) GTEST_SKIP() << "this file system's names are not 255 bytes";
  std::vector<std::string> names;
  for (size_t len : {243u, 244u, 255u}) {
    std::string name = "DCIM/" + std::string(len - 4, char('a' + len % 26)) + ".CR3";
    names.push_back(name);
    put(card / name, std::string(kChunk + len, char(len)));
  }
  put(d1 / "DCIM/.tarvix-long-1.tarvix-part", "left by a run that was cut off");
  auto rep = run({d1, d2});
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_TRUE(rep->failures.empty()) << rep->failures[0].reason;
  EXPECT_EQ(rep->verified, names.size());
  for (const auto& d : {d1, d2}) {
    std::vector<std::string> want = names;
    want.push_back(kManifestName);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(d), want);
    uc::process::Options o;
    o.cwd = d.string();
    auto check = uc::process::run({"sha256sum", "--strict", "-c", kManifestName}, o);
    ASSERT_TRUE(check.ok()) << check.error().text();
    EXPECT_EQ(check->exit_code, 0) << check->out << check->err;
  }
}

// The job's helper threads carry a name the system shows in full, and none
// is left once the job has ended: finished, stopped while a file was
// copied, or stopped as a copy was about to be read back.
TEST_F(Card, HelperThreadsAreNamedAndEndWithTheJob) {
  const std::string helper = "card-backup-io";
  ASSERT_LE(helper.size(), 15u);
  struct Case {
    const char* what;
    bool stop_in_copy;
    bool stop_at_read_back;
  } cases[] = {{"finished", false, false}, {"stopped in a copy", true, false}, {"stopped at a read-back", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    case_card(n++);
    stop = false;
    size_t during = 0;
    on_progress = [&](const BackupProgress& p) {
      during = std::max(during, threads_named(helper));
      if (c.stop_in_copy && p.done_files == 0 && p.done_bytes >= kChunk) stop = true;
    };
    BackupHooks hooks;
    hooks.before_read_back = [&](const std::string&) {
      during = std::max(during, threads_named(helper));
      if (c.stop_at_read_back) stop = true;
    };
    auto rep = run({d1, d2}, &hooks);
    EXPECT_GT(during, 0u);
    EXPECT_EQ(threads_named(helper), 0u) << "a helper thread outlived the job";
    if (c.stop_in_copy || c.stop_at_read_back) {
      ASSERT_FALSE(rep.ok());
      EXPECT_EQ(rep.error().kind(), uc::ErrorKind::Stopped);
      for (const auto& d : {d1, d2}) EXPECT_EQ(tree(d), std::vector<std::string>{}) << d;
    } else {
      ASSERT_TRUE(rep.ok()) << rep.error().text();
      EXPECT_EQ(rep->verified, 2u);
    }
  }
  // The digest of one file has helpers of its own, ended with it too.
  stop = false;
  auto digest = sha256_file((card / "a.raw").string(), stop);
  ASSERT_TRUE(digest.ok()) << digest.error().text();
  EXPECT_EQ(*digest, uc::sha256_hex(std::string(3 * kChunk, 'r')));
  EXPECT_EQ(threads_named(helper), 0u);
}

// A hook or the progress callback that throws while a file is copied: the
// exception reaches the caller, and no helper thread is left behind waiting
// for a chunk that never comes. Run in a child process with an alarm, so a
// job that hangs fails the test instead of hanging the suite.
TEST_F(Card, AnExceptionWhileAFileIsCopiedEndsTheJobAndItsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool from_progress;
  } cases[] = {{"from a hook", false}, {"from the progress callback", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    case_card(n++);
    // More chunks than buffers: the copy is still reading when it throws.
    put(card / "a.raw", std::string(8 * kChunk, 'r'));
    EXPECT_EXIT(
        {
          alarm(20);
          BackupHooks hooks;
          if (c.from_progress)
            on_progress = [](const BackupProgress& p) {
              if (p.done_files == 0 && p.done_bytes > 0) throw std::runtime_error("thrown");
            };
          else
            hooks.after_chunk = [](const std::string&) { throw std::runtime_error("thrown"); };
          bool thrown = false;
          try {
            (void)run({d1, d2}, &hooks);
          } catch (const std::runtime_error&) {
            thrown = true;
          }
          _exit(!thrown ? 1 : threads_named("card-backup-io") != 0 ? 2 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A drive that fills up while one file is written to both: whichever drive
// it is, the file fails with that drive's write error, neither drive keeps a
// copy or a part file of it, and the next file is backed up on both.
TEST_F(Card, AFullDriveFailsTheFileOnBothDrivesAndTheNextGoesOn) {
  const fs::path small = dir / "small";
  fs::create_directories(small);
  support::TmpfsMount mounted(small, "2m");
  if (!mounted.ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  std::string big(6 * kChunk, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  put(card / "a.raw", big);
  put(card / "b.jpg", "bravo");
  struct Case {
    const char* what;
    int full;  // which destination is the small drive
  } cases[] = {{"first drive full", 0}, {"second drive full", 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<fs::path> dests = {dir / "drive1" / ("Wedding" + std::to_string(n)),
                                   dir / "drive2" / ("Wedding" + std::to_string(n))};
    dests[c.full] = small / ("Wedding" + std::to_string(n));
    ++n;
    auto rep = run(dests);
    ASSERT_TRUE(rep.ok()) << rep.error().text();
    EXPECT_EQ(rep->verified, 1u);
    ASSERT_EQ(rep->failures.size(), 1u);
    EXPECT_EQ(rep->failures[0].file, "a.raw");
    EXPECT_EQ(rep->failures[0].reason, "Could not write to " + fs::canonical(dests[c.full]).string() +
                                           "/a.raw.tarvix-part: No space left on device (os error 28)");
    for (const auto& d : dests) {
      EXPECT_EQ(tree(d), (std::vector<std::string>{"b.jpg", kManifestName})) << d;
      EXPECT_EQ(support::read_file(d / "b.jpg"), "bravo");
    }
    fs::remove_all(dests[c.full]);  // room for the next case
  }
}

// A drive mounted read-only, or a backup folder that is itself a read-only
// mount: the backup says so once, in words, before anything is copied,
// rather than failing every file with the same path and system error; the
// other drive is left untouched.
TEST_F(Card, AReadOnlyDestinationIsSaidOnceAndNothingIsWritten) {
  five_files();
  const fs::path locked = dir / "locked";
  fs::create_directories(dir / "locked-source/Wedding");
  fs::create_directories(locked);
  support::ReadOnlyBindMount drive_ro(dir / "locked-source", locked);
  if (!drive_ro.ok) GTEST_SKIP() << "cannot mount read-only here (needs root): " << drive_ro.error;
  fs::create_directories(dir / "drive2/Bound");
  support::ReadOnlyBindMount folder_ro(dir / "locked-source/Wedding", dir / "drive2/Bound");
  if (!folder_ro.ok) GTEST_SKIP() << "cannot mount read-only here (needs root): " << folder_ro.error;
  struct Case {
    const char* what;
    std::vector<fs::path> dests;
    std::string error;
  } cases[] = {
      {"the only drive", {locked / "New"}, locked.string() + " cannot be written: it is read-only"},
      {"the second drive", {d1, locked / "Wedding"}, locked.string() + " cannot be written: it is read-only"},
      {"the backup folder itself", {d1, dir / "drive2/Bound"},
       (dir / "drive2/Bound").string() + " cannot be written: it is read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> given;
    for (const auto& d : c.dests) given.push_back(d.string());
    auto checked = check_backup_destinations(card.string(), given);
    EXPECT_FALSE(checked.ok()) << "accepted";
    if (!checked.ok()) {
      EXPECT_EQ(checked.error().text(), c.error);
    }
    progress.clear();
    auto rep = run(c.dests);
    EXPECT_FALSE(rep.ok()) << "a report of " << rep->failures.size() << " failures, the first: "
                           << (rep->failures.empty() ? "" : rep->failures[0].reason);
    if (!rep.ok()) {
      EXPECT_EQ(rep.error().text(), c.error);
    }
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(fs::exists(d1)) << "the writable drive was written to";
    fs::remove_all(d1);
  }
}

// Two drives that fill up at the same chunk of a file (twin drives that hold
// the same backups): the first drive's failure is the one told, whichever
// of the two writers came to that chunk first. The writers race, so the
// copy is made many times.
TEST_F(Card, TwoDrivesFullAtTheSameChunkTellTheFirst) {
  const std::vector<fs::path> drives = {dir / "small1", dir / "small2"};
  std::vector<std::unique_ptr<support::TmpfsMount>> mounted;
  for (const auto& d : drives) {
    fs::create_directories(d);
    mounted.push_back(std::make_unique<support::TmpfsMount>(d, "2m"));
    if (!mounted.back()->ok) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  }
  std::string big(6 * kChunk, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 % 251);
  put(card / "a.raw", big);
  int wrong = 0;
  std::string told;
  for (int round = 0; round < 40; ++round) {
    std::vector<fs::path> dests = {drives[0] / "Wedding", drives[1] / "Wedding"};
    auto rep = run(dests);
    ASSERT_TRUE(rep.ok()) << rep.error().text();
    ASSERT_EQ(rep->failures.size(), 1u);
    const std::string want = "Could not write to " + fs::canonical(dests[0]).string() +
                             "/a.raw.tarvix-part: No space left on device (os error 28)";
    if (rep->failures[0].reason != want) {
      ++wrong;
      told = rep->failures[0].reason;
    }
    for (const auto& d : dests) EXPECT_EQ(tree(d), std::vector<std::string>{}) << d;
    for (const auto& d : dests) fs::remove_all(d);
  }
  EXPECT_EQ(wrong, 0) << "of 40 rounds; one told: " << told;
}

TEST_F(Card, ReportJsonKeysInOrder) {
  BackupReport r;
  r.files = 2;
  r.bytes = 10;
  r.copies = 1;
  r.verified = 1;
  r.failures = {{"DCIM/a\\b.jpg", "Could not open x"}};
  r.destinations = {"/d/W"};
  r.manifest_failures = {{"/d/W", "could not write"}};
  BackupStatus s;
  s.running = false;
  s.progress = BackupProgress{2, 2, 10, 10};
  s.report = r;
  EXPECT_EQ(uc::dump_json(to_json(s)),
            R"({"running":false,"progress":{"done_files":2,"total_files":2,"done_bytes":10,"total_bytes":10},)"
            R"("report":{"files":2,"bytes":10,"copies":1,"verified":1,"already_there":0,)"
            R"("failures":[{"file":"DCIM/a\\b.jpg","reason":"Could not open x"}],"destinations":["/d/W"],)"
            R"("manifest_failures":[{"destination":"/d/W","reason":"could not write"}]},"stopped":false,"error":null})");
  EXPECT_EQ(uc::dump_json(to_json(BackupStatus{})),
            R"({"running":false,"progress":null,"report":null,"stopped":false,"error":null})");
}

// Names from the card and the drives are bytes: where they are not UTF-8
// the record shows U+FFFD for each bad sequence, never failing the record.
TEST_F(Card, ReportJsonShowsNamesThatAreNotUtf8) {
  BackupReport r;
  r.failures = {{"DCIM/a\xFF.jpg", "Could not open /c/a\xFF.jpg"}};
  r.destinations = {"/d/\xC3"};
  r.manifest_failures = {{"/d/\xC3", "could not write /d/\xC3"}};
  BackupStatus s;
  s.report = r;
  s.error = "the card /c\xFE is gone";
  const std::string bad = "\xEF\xBF\xBD";
  EXPECT_EQ(uc::dump_json(to_json(s)),
            R"({"running":false,"progress":null,"report":{"files":0,"bytes":0,"copies":0,"verified":0,)"
            R"("already_there":0,"failures":[{"file":"DCIM/a)" + bad + R"(.jpg","reason":"Could not open /c/a)" + bad +
                R"(.jpg"}],"destinations":["/d/)" + bad + R"("],"manifest_failures":[{"destination":"/d/)" + bad +
                R"(","reason":"could not write /d/)" + bad + R"("}]},"stopped":false,"error":"the card /c)" + bad +
                R"( is gone"})");
}

// A destination that is the card under another name (a bind mount) passes
// the path checks; the job refuses it by the folders' identities before it
// makes anything, so not even a folder's time changes on the card.
TEST_F(Card, TheCardUnderAnotherNameIsRefusedByIdentity) {
  put(card / "a.jpg", "alpha");
  fs::create_directories(card / "sub");
  fs::create_directories(dir / "mnt");
  support::BindMount mounted(card, dir / "mnt");
  if (!mounted.ok) GTEST_SKIP() << "bind mounts are not allowed here (they need root)";
  const auto before = support::tree_snapshot(card);
  for (const char* drive : {"mnt", "mnt/sub"}) {
    SCOPED_TRACE(drive);
    const fs::path dest = dir / drive / "Wedding";
    auto rep = run({dest});
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().text(), dest.string() + " is on the card itself; choose another drive");
    EXPECT_EQ(support::tree_snapshot(card), before);
  }

  // A folder of the card mounted inside the backup folder is no link, yet
  // the card: like a link, it is not entered, and nothing is made in it.
  put(card / "DCIM/x.jpg", "xray");
  fs::create_directories(d1 / "DCIM");
  {
    support::BindMount dcim(card / "sub", d1 / "DCIM");
    ASSERT_TRUE(dcim.ok) << dcim.error;
    const auto with_x = support::tree_snapshot(card);
    auto inside = run({d1});
    ASSERT_TRUE(inside.ok()) << inside.error().text();
    EXPECT_EQ(inside->verified, 1u);
    ASSERT_EQ(inside->failures.size(), 1u);
    EXPECT_EQ(inside->failures[0].file, "DCIM/x.jpg");
    EXPECT_EQ(inside->failures[0].reason,
              "Could not create " + fs::canonical(d1).string() + "/DCIM: Invalid cross-device link (os error 18)");
    EXPECT_EQ(support::tree_snapshot(card), with_x);
  }
  fs::remove_all(d1);

  // Two destinations that are one folder under two names.
  fs::create_directories(dir / "mnt2");
  support::BindMount mnt2(dir / "drive1", dir / "mnt2");
  ASSERT_TRUE(mnt2.ok) << mnt2.error;
  auto same = run({d1, dir / "mnt2/Wedding"});
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().text(), "both copies would go to the same place; choose two different drives");
  EXPECT_FALSE(fs::exists(d1));
}


// A folder of the card bound elsewhere is the card too, though going up
// from the bound place never meets the card: as the drive, or as the
// backup folder itself, it is refused before anything is made, and the
// card keeps every name, size and time.
TEST_F(Card, AFolderOfTheCardBoundAsTheDriveOrTheBackupFolderIsRefused) {
  put(card / "DCIM/100CANON/a.jpg", "alpha");
  fs::create_directories(dir / "alias");
  support::BindMount alias(card / "DCIM", dir / "alias");
  if (!alias.ok) GTEST_SKIP() << "bind mounts are not allowed here (they need root)";
  fs::create_directories(d1);
  support::BindMount bound_d1(card / "DCIM/100CANON", d1);
  ASSERT_TRUE(bound_d1.ok) << bound_d1.error;
  const auto before = support::tree_snapshot(card);
  for (const fs::path& dest : {dir / "alias/Wedding", dir / "alias/100CANON", d1}) {
    SCOPED_TRACE(dest.string());
    auto rep = run({dest});
    if (rep.ok())
      ADD_FAILURE() << "backed up onto the card: " << rep->verified << " verified";
    else
      EXPECT_EQ(rep.error().text(), dest.string() + " is on the card itself; choose another drive");
    EXPECT_EQ(support::tree_snapshot(card), before);
  }
}

}  // namespace

namespace {

// On a real block device (a loop-mounted ext4 image) the copy has no pages
// in memory when its read-back starts, so the read-back reaches the drive.
TEST(ReadBack, ThePartFileHasNoResidentPagesWhenItsReadBackStarts) {
  support::TempDir dir("backup-loop-");
  const fs::path img = dir / "drive.img", mnt = dir / "mnt";
  fs::create_directories(mnt);
  {
    auto mk = uc::process::run({"truncate", "-s", "64M", img.string()});
    auto fsm = uc::process::run({"mkfs.ext4", "-q", "-F", img.string()});
    if (!mk.ok() || !mk->success() || !fsm.ok() || !fsm->success()) GTEST_SKIP() << "mkfs.ext4 is not available";
  }
  auto m = uc::process::run({"mount", "-o", "loop", img.string(), mnt.string()});
  if (!m.ok() || !m->success()) GTEST_SKIP() << "loop mounts are refused here";
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)uc::process::run({"umount", p.string()}); }
  } unmount{mnt};

  const fs::path card = dir / "card";
  put(card / "big.raw", std::string(6 << 20, 'r'));
  put(card / "small.jpg", std::string(10000, 's'));
  std::vector<std::pair<std::string, size_t>> resident;
  BackupHooks hooks;
  hooks.before_read_back = [&](const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    fstat(fd, &st);
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = (size_t(st.st_size) + page - 1) / page;
    std::vector<unsigned char> vec(pages);
    ASSERT_EQ(mincore(p, size_t(st.st_size), vec.data()), 0);
    size_t n = 0;
    for (auto v : vec) n += v & 1;
    resident.emplace_back(path, n);
    munmap(p, size_t(st.st_size));
    ::close(fd);
  };
  std::atomic<bool> stop{false};
  // Two drives: both copies are flushed before either is read back, and the
  // second is checked while the first is being read.
  fs::create_directories(mnt / "one");
  fs::create_directories(mnt / "two");
  auto rep = back_up_card(card.string(), {(mnt / "one/Wedding").string(), (mnt / "two/Wedding").string()}, stop,
                          {}, &hooks);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  EXPECT_EQ(rep->verified, 2u);
  ASSERT_EQ(resident.size(), 4u);
  for (auto& [path, n] : resident) {
    EXPECT_NE(path.find(".tarvix-part"), std::string::npos);
    EXPECT_EQ(n, 0u) << path;
  }
}

}  // namespace
