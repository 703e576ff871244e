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

#include <climits>
#include <cstdlib>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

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

// The way to a folder, followed one step at a time: the same path as the
// system's realpath finds, each path told before it is looked at, and a
// refusal of a step ends it there.
TEST(RealPath, FollowsLinksAndDotDotAsTheSystemDoes) {
  support::TempDir dir("drives-real-");
  namespace fs = std::filesystem;
  const fs::path base = fs::canonical(dir.path());
  fs::create_directories(base / "a" / "b");
  fs::create_directory_symlink(base / "a", base / "abs");       // an absolute target
  fs::create_directory_symlink("a/b", base / "rel");            // a relative one, two steps deep
  fs::create_directory_symlink("rel", base / "chain");          // a link to a link
  fs::create_directory_symlink("..", base / "a" / "b" / "up");  // back up through the link's folder
  fs::create_symlink("loop2", base / "loop1");
  fs::create_symlink("loop1", base / "loop2");
  const std::string b = base.string();
  const char* followed[] = {"abs", "abs/b", "rel", "chain/", "chain/up/b/../b", "a/./b//", "rel/../../a"};
  for (const char* p : followed) {
    const std::string path = b + "/" + p;
    std::vector<std::string> told;
    auto real = uc::fs::real_path(path, [&](const std::string& step) -> uc::Status {
      told.push_back(step);
      return {};
    });
    char sys[PATH_MAX];
    ASSERT_NE(::realpath(path.c_str(), sys), nullptr) << path;
    ASSERT_TRUE(real.ok()) << path << ": " << real.error().text();
    EXPECT_EQ(*real, std::string(sys)) << path;
    // The last path looked at is the folder itself, where it really lies.
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), *real) << path;
  }
  // A relative path is taken from the current folder.
  const fs::path cwd = fs::current_path();
  fs::current_path(base);
  auto rel = uc::fs::real_path("chain", [](const std::string&) -> uc::Status { return {}; });
  fs::current_path(cwd);
  ASSERT_TRUE(rel.ok()) << rel.error().text();
  EXPECT_EQ(*rel, b + "/a/b");

  auto none = [](const std::string&) -> uc::Status { return {}; };
  auto loop = uc::fs::real_path(b + "/loop1", none);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().text(), uc::os_error_text(ELOOP));
  auto missing = uc::fs::real_path(b + "/abs/gone/x", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), uc::os_error_text(ENOENT));

  // A refused step: nothing past it is looked at.
  std::vector<std::string> told;
  auto refused = uc::fs::real_path(b + "/chain/x", [&](const std::string& step) -> uc::Status {
    told.push_back(step);
    if (step == b + "/a") return uc::Error("refused here");
    return {};
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "refused here");
  EXPECT_EQ(told.back(), b + "/a");
}

// A look that hangs (a call its drive never answers) is given up once it
// has made no progress for the threshold; the drive then gets no new look,
// and counts as not answering, until that look comes back.
TEST(DriveLooks, ALookThatHangsIsGivenUpAndKeepsItsDriveFromAnother) {
  const std::string drive = "/test-drives/look-hangs";
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto hang = [let_go]() -> uc::Status {
    while (!*let_go) std::this_thread::sleep_for(1ms);
    return {};
  };
  auto given_up = uc::drives::look_on(drive, "/media/card/DCIM", 100ms, hang);
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(given_up.error().text(), "/media/card/DCIM is not answering; try again once it answers.");
  EXPECT_EQ(uc::drives::not_answering(100ms), Paths{drive});

  // Refused at once: its body never runs.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto again = uc::drives::look_on(drive, "/media/card/DCIM", 100ms, [ran]() -> uc::Status {
    *ran = true;
    return {};
  });
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "/media/card/DCIM is not answering; try again once it answers.");
  EXPECT_FALSE(*ran);
  // Another drive is looked at as ever.
  EXPECT_TRUE(uc::drives::look_on("/test-drives/look-other", "x", 10s, [] { return uc::Status(); }).ok());

  *let_go = true;
  EXPECT_TRUE(support::wait_until([&] { return uc::drives::not_answering(100ms).empty(); }, 10s));
  auto answered = uc::drives::look_on<int>(drive, "/media/card/DCIM", 10s, [] { return uc::Result<int>(7); });
  ASSERT_TRUE(answered.ok()) << answered.error().text();
  EXPECT_EQ(*answered, 7);
}

// A look that keeps moving on is waited for however long it takes; its
// own failure is its answer.
TEST(DriveLooks, ALookThatMovesOnIsWaitedFor) {
  auto slow = uc::drives::look_on<int>("/test-drives/look-slow", "big folder", 1s, []() -> uc::Result<int> {
    const auto end = uc::drives::Clock::now() + 1500ms;
    while (uc::drives::Clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      uc::drives::progressed();
    }
    return 3;
  });
  ASSERT_TRUE(slow.ok()) << slow.error().text();
  EXPECT_EQ(*slow, 3);
  auto failed = uc::drives::look_on("/test-drives/look-slow", "x", 1h, [] { return uc::Status(uc::Error("its own")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "its own");
}

// However often the user asks, a drive keeps no more than its share of
// looks outstanding: the next is refused at once, another drive's is not.
TEST(DriveLooks, ADriveKeepsItsShareOfLooksAndNoMore) {
  const std::string drive = "/test-drives/look-busy";
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<size_t>>(0);
  std::vector<std::thread> askers;
  for (size_t i = 0; i < uc::drives::kLooksPerDrive; ++i)
    askers.emplace_back([=] {
      EXPECT_TRUE(uc::drives::look_on(drive, "card", 1h, [let_go, entered]() -> uc::Status {
        ++*entered;
        while (!*let_go) std::this_thread::sleep_for(1ms);
        return {};
      }).ok());
    });
  ASSERT_TRUE(support::wait_until([&] { return *entered == uc::drives::kLooksPerDrive; }, 10s));
  auto more = uc::drives::look_on(drive, "/media/card", 1h, [] { return uc::Status(); });
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().text(), "/media/card is still being read for earlier requests; try again in a moment.");
  EXPECT_TRUE(uc::drives::look_on("/test-drives/look-busy-other", "x", 1h, [] { return uc::Status(); }).ok());
  // Busy is not "not answering": these looks move on as far as anyone knows.
  EXPECT_EQ(uc::drives::not_answering(1h), Paths{});
  *let_go = true;
  for (auto& t : askers) t.join();
  EXPECT_TRUE(uc::drives::look_on(drive, "card", 1h, [] { return uc::Status(); }).ok());
}

// A folder reached through a link is looked at on the drive the link leads
// to: a look there that hangs names that drive, not the one the link lies
// on, and the body is handed the folder where it really lies.
TEST(DriveLooks, AFolderThroughALinkIsLookedAtOnItsOwnDrive) {
  support::TempDir dir("drives-link-");
  namespace fs = std::filesystem;
  const fs::path base = fs::canonical(dir.path());
  const std::string card = (base / "card").string();
  fs::create_directories(card);
  support::TmpfsMount mounted(card, "1m");
  if (!mounted.ok) GTEST_SKIP() << "no tmpfs mount here: " << mounted.error;
  fs::create_directories(base / "card" / "DCIM");
  fs::create_directory_symlink(base / "card" / "DCIM", base / "Card");
  const std::string link = (base / "Card").string();
  ASSERT_NE(uc::drives::drive_of(link), card);

  auto let_go = std::make_shared<std::atomic<bool>>(false);
  auto given_up = uc::drives::look_at_folder(link, 1s, [let_go](const std::string&) -> uc::Status {
    while (!*let_go) std::this_thread::sleep_for(1ms);
    return {};
  });
  ASSERT_FALSE(given_up.ok());
  EXPECT_EQ(uc::drives::not_answering(1s), Paths{card});
  // The local disk's folders are looked at meanwhile.
  EXPECT_TRUE(uc::drives::look_at_folder(base.string(), 10s, [](const std::string&) { return uc::Status(); }).ok());
  // The card is not, through the link or by its own path.
  for (const std::string& p : {link, card + "/DCIM"}) {
    auto refused = uc::drives::look_at_folder(p, 1s, [](const std::string&) { return uc::Status(); });
    ASSERT_FALSE(refused.ok()) << p;
    EXPECT_EQ(refused.error().text(), p + " is not answering; try again once it answers.");
  }
  *let_go = true;
  EXPECT_TRUE(support::wait_until([&] { return uc::drives::not_answering(1s).empty(); }, 10s));
  auto real = uc::drives::look_at_folder<std::string>(link, 1h, [](const std::string& r) { return uc::Result<std::string>(r); });
  ASSERT_TRUE(real.ok()) << real.error().text();
  EXPECT_EQ(*real, card + "/DCIM");
}

}  // namespace
