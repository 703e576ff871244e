// The drives photos are read from: the mount table's reader, the drive a
// path lies on by its text, and the registry of calls to drives that tells
// which of them do not answer and which are held back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/drives.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

TEST(Mountinfo, TheFifthFieldOfEachLineDecoded) {
  struct Case {
    std::string text;
    Paths mounts;
  } cases[] = {
      {"28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n", {"/"}},
      {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue\n"
       "37 36 0:40 / /media/EOS_DIGITAL rw - fuseblk /dev/sdb1 rw",  // no line feed at the end
       {"/mnt/parent", "/media/EOS_DIGITAL"}},
      // The kernel's escapes of a space, a tab, a line feed and a backslash.
      {"1 1 0:1 / /media/My\\040Card rw - vfat /dev/sdc1 rw\n"
       "2 1 0:2 / /a\\011b\\012c\\134d rw - tmpfs t rw\n",
       {"/media/My Card", "/a\tb\nc\\d"}},
      // Not escapes: a backslash without three octal digits, and a value
      // past a byte, stay as they are.
      {"1 1 0:1 / /x\\8yz\\4001\\04 rw - t t rw\n", {"/x\\8yz\\4001\\04"}},
      // Left out: too few fields, a mount point that is not absolute, one
      // holding a NUL once decoded, and empty lines.
      {"1 1 0:1 /\n\n1 1 0:1 / relative rw - t t rw\n1 1 0:1 / /nul\\000here rw\n1 1 0:1 / /ok rw\n", {"/ok"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(uc::drives::parse_mountinfo(c.text), c.mounts) << c.text;
}

TEST(Mountinfo, TheDriveOfAPathIsTheLongestMountItLiesOn) {
  const Paths mounts = {"/", "/media/card", "/media/card/inner", "/media/cardx", "/media/My Card"};
  struct Case {
    const char* path;
    const char* drive;
  } cases[] = {
      {"/media/card/DCIM/100CANON/IMG_0001.JPG", "/media/card"},
      {"/media/card", "/media/card"},
      {"/media/card/inner/x.jpg", "/media/card/inner"},
      {"/media/cardx/y.jpg", "/media/cardx"},  // not on /media/card: the name only begins the same
      {"/media/My Card/z.jpg", "/media/My Card"},
      {"/home/asha/Pictures/a.jpg", "/"},
      {"relative/a.jpg", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(uc::drives::mount_of(c.path, mounts), c.drive) << c.path;
  // Without "/" in the table a path on no mount still has one.
  EXPECT_EQ(uc::drives::mount_of("/home/a.jpg", Paths{"/media/card"}), "/");

  EXPECT_EQ(uc::drives::mounts_within("/media/card", mounts), Paths{"/media/card/inner"});
  EXPECT_EQ(uc::drives::mounts_within("/media/cardx", mounts), Paths{});
  EXPECT_EQ(uc::drives::mounts_within("/", Paths{"/", "/a", "/b", "/a"}), (Paths{"/a", "/b"}));
}

// This process's own table follows a mount as it comes and goes.
TEST(Mountinfo, TheTableFollowsTheMountsOfThisProcess) {
  support::TempDir dir("drives-test-");
  const std::string at = (dir / "card").string();
  std::filesystem::create_directories(at);
  EXPECT_NE(uc::drives::drive_of(at + "/a.jpg"), at);
  {
    support::TmpfsMount card(at, "1m");
    if (!card.ok) GTEST_SKIP() << "no tmpfs mount here: " << card.error;
    EXPECT_EQ(uc::drives::drive_of(at + "/DCIM/a.jpg"), at);
  }
  EXPECT_NE(uc::drives::drive_of(at + "/a.jpg"), at);
}

TEST(DriveCalls, AReadOutstandingPastTheThresholdMeansNotAnswering) {
  const std::string drive = "/test-drives/slow";
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  uc::drives::OwnedBy owned(stopped);
  EXPECT_FALSE(uc::drives::call_since(std::this_thread::get_id()));
  {
    uc::drives::Op read(drive);
    const auto since = uc::drives::call_since(std::this_thread::get_id());
    ASSERT_TRUE(since);
    EXPECT_LE(*since, uc::drives::Clock::now());
    // Past no threshold yet, then past one of zero.
    EXPECT_EQ(uc::drives::not_answering(1h), Paths{});
    EXPECT_FALSE(uc::drives::is_held_back(drive, 1h));
    EXPECT_EQ(uc::drives::not_answering(0s), Paths{drive});
    EXPECT_TRUE(uc::drives::is_held_back(drive, 0s));
    EXPECT_FALSE(uc::drives::is_held_back("/test-drives/other", 0s));
    // Another thread's calls are its own.
    std::thread([&] { EXPECT_FALSE(uc::drives::call_since(std::this_thread::get_id())); }).join();
    // Two calls to one drive name it once.
    uc::drives::Op again(drive);
    EXPECT_EQ(uc::drives::not_answering(0s), Paths{drive});
  }
  EXPECT_EQ(uc::drives::not_answering(0s), Paths{});
  EXPECT_FALSE(uc::drives::call_since(std::this_thread::get_id()));
}

// A call whose owner has been stopped holds its drive back at once, a read
// or a listing alike; a listing is never "not answering" by its age alone
// (a large folder of a slow share takes long to list).
TEST(DriveCalls, ACallOfAStoppedOwnerHoldsItsDriveBack) {
  for (const auto call : {uc::drives::Call::Read, uc::drives::Call::Listing}) {
    const std::string drive = call == uc::drives::Call::Read ? "/test-drives/read" : "/test-drives/listing";
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> in_call{false}, let_go{false};
    std::thread caller([&] {
      uc::drives::OwnedBy owned(stopped);
      uc::drives::Op op(drive, call);
      in_call = true;
      while (!let_go) std::this_thread::sleep_for(1ms);
    });
    while (!in_call) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(uc::drives::is_held_back(drive, 1h));
    EXPECT_EQ(uc::drives::not_answering(0s),
              call == uc::drives::Call::Read ? Paths{drive} : Paths{});
    *stopped = true;
    EXPECT_TRUE(uc::drives::is_held_back(drive, 1h));
    EXPECT_EQ(uc::drives::held_back(1h), Paths{drive});
    let_go = true;
    caller.join();
    EXPECT_FALSE(uc::drives::is_held_back(drive, 0s));
    EXPECT_EQ(uc::drives::held_back(0s), Paths{});
  }
  // A call made outside any owner is never left behind.
  uc::drives::Op unowned("/test-drives/unowned");
  EXPECT_FALSE(uc::drives::is_held_back("/test-drives/unowned", 1h));
}

// Whoever waits for a drive hears of a call that may have held it back
// coming back: a call of a stopped owner (or one that lasted), not a
// short call of an owner still running; and only while it lives.
TEST(DriveCalls, AListenerHearsOfACallThatHeldItsDriveBackComingBack) {
  auto alive = std::make_shared<int>(0);
  std::atomic<int> heard{0};
  uc::drives::on_answer(alive, [&heard] { ++heard; });
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  uc::drives::OwnedBy owned(stopped);
  { uc::drives::Op quick("/test-drives/heard"); }
  EXPECT_EQ(heard.load(), 0);
  {
    uc::drives::Op left("/test-drives/heard");
    *stopped = true;
  }
  EXPECT_EQ(heard.load(), 1);
  alive.reset();
  { uc::drives::Op again("/test-drives/heard"); }
  EXPECT_EQ(heard.load(), 1) << "heard after its owner had gone";
}

// A thread's hook runs as each of its calls comes back, a short one too,
// once that call no longer counts against its drive; never for a call of
// another thread or one the hook makes itself, nor once it has gone.
TEST(DriveCalls, AThreadsHookRunsAsEachOfItsCallsComesBack) {
  const std::string drive = "/test-drives/hooked", nested = "/test-drives/nested";
  std::vector<Paths> seen;  // the drives with a call outstanding, as the hook ran
  {
    uc::drives::AfterEachCall hook([&] {
      seen.push_back(uc::drives::not_answering(0s));
      uc::drives::Op own(drive);
    });
    { uc::drives::Op quick(drive); }
    {
      uc::drives::Op outer(drive);
      uc::drives::Op inner(nested);
    }
    std::thread([&] { uc::drives::Op other(drive); }).join();
  }
  { uc::drives::Op after(drive); }
  EXPECT_EQ(seen, (std::vector<Paths>{{}, {drive}, {}}));
}

}  // namespace
