// The folder watcher on real folders and a real queue store.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include "common/log.hpp"
#include "core/scan/scan.hpp"
#include "core/watch/watcher.hpp"
#include "tests/support/read_gate.hpp"
#include "tests/unit/watch/watch_fixture.hpp"

namespace watch_test {
namespace {

// Short intervals so the tests wait on conditions instead of seconds; the
// periodic rescan is pushed far out where a test must prove that inotify,
// not a rescan, found the change.
constexpr uc::WatchTimings kFast{300ms, 50ms, 500ms};
constexpr uc::WatchTimings kNoRescan{300ms, 50ms, 600s};

uc::WatchJob job_for(const std::string& folder, bool include_raw = false) {
  return uc::WatchJob{folder, "fn-1", "wed-1", include_raw};
}

// The watcher's loop, not the clock, tells a test where it stands: each of
// these waits (20 s at most) for something the loop has done.
using Watcher = std::shared_ptr<uc::WatcherHandle>;

// `n` more cycles begun: the loop has had that many chances (and at least
// that many waits of its poll period) to act on what the test did before.
bool cycles_pass(const Watcher& w, uint64_t n) {
  const uint64_t from = w->activity().cycles;
  return wait_until([&] { return w->activity().cycles >= from + n; }, 20s);
}
// Enough cycles for `span` of the loop's time to have passed.
uint64_t cycles_for(std::chrono::milliseconds span, const uc::WatchTimings& t) { return span / t.poll + 1; }
// `n` more rescans done.
bool rescans_pass(const Watcher& w, uint64_t n) {
  const uint64_t from = w->activity().rescans;
  return wait_until([&] { return w->activity().rescans >= from + n; }, 20s);
}
// A cycle has ended with `n` folders watched by inotify (and the rescan that
// the change of folders brought about done).
bool watching(const Watcher& w, size_t n) {
  return wait_until([&] { return w->activity().watched_folders == n; }, 20s);
}

struct Calls {
  std::mutex mu;
  std::vector<uint64_t> counts;
  uc::EnqueueCallback callback() {
    return [this](uint64_t n) {
      std::lock_guard lk(mu);
      counts.push_back(n);
    };
  }
  uint64_t total() {
    std::lock_guard lk(mu);
    uint64_t t = 0;
    for (auto n : counts) t += n;
    return t;
  }
  size_t calls() {
    std::lock_guard lk(mu);
    return counts.size();
  }
};

using WatcherTest = TempTree;

// The real 2 s rule: a file written in pieces is queued once, with its final
// size, and never before it has stayed unchanged for 2 s.
TEST_F(WatcherTest, SlowWriteIsQueuedOnlyAfterTwoQuietSeconds) {
  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback());
  ASSERT_TRUE(w.ok()) << w.error().text();

  const std::string photo = folder + "/IMG_0001.jpg";
  Clock::time_point last_write;
  for (int i = 0; i < 6; ++i) {
    append_file(photo, std::string(4096, char('a' + i)));
    last_write = Clock::now();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(row_count(), 0u) << "queued while still being written";
  }
  ASSERT_TRUE(wait_until([&] { return row_count() > 0; }, 8s));
  auto queued_after = Clock::now() - last_write;
  EXPECT_GE(queued_after, 2s);

  auto r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].path, photo);
  EXPECT_EQ(r[0].size, 6u * 4096);
  EXPECT_EQ(r[0].function_id, "fn-1");
  EXPECT_EQ(r[0].wedding_id, "wed-1");
  // The callback follows the insert's commit on the watcher thread; a test
  // that reads the row first may get there before it.
  EXPECT_TRUE(wait_until([&] { return calls.total() >= 1; }, 5s));
  EXPECT_EQ(calls.total(), 1u);
}

// Photos already there are queued together, once, with one callback; only
// supported formats are taken, RAW only when asked for.
TEST_F(WatcherTest, ExistingPhotosAreQueuedOnceWithOneCallback) {
  for (int i = 0; i < 12; ++i) write_file(folder + "/p" + std::to_string(i) + ".jpg", "jpeg-bytes");
  write_file(folder + "/x.CR2", "raw-bytes");
  write_file(folder + "/.hidden.jpg", "hidden");
  write_file(folder + "/empty.jpg", "");
  write_file(folder + "/notes.txt", "text");
  mkfifo((folder + "/fifo.jpg").c_str(), 0600);

  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder, false), queue, calls.callback(), kFast);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(wait_until([&] { return calls.total() >= 12; }, 5s));
  ASSERT_TRUE(cycles_pass(*w, cycles_for(kFast.settle + 4 * kFast.poll, kFast)));
  EXPECT_EQ(row_count(), 12u);
  EXPECT_EQ(calls.calls(), 1u);

  // A second watcher that takes RAW files finds only the RAW file new.
  Calls raw_calls;
  auto w2 = uc::spawn_watcher(job_for(folder, true), queue, raw_calls.callback(), kFast);
  ASSERT_TRUE(w2.ok());
  ASSERT_TRUE(wait_until([&] { return raw_calls.total() >= 1; }, 5s));
  ASSERT_TRUE(cycles_pass(*w2, cycles_for(kFast.settle + 4 * kFast.poll, kFast)));
  EXPECT_EQ(raw_calls.total(), 1u);
  EXPECT_EQ(row_count(), 13u);
  EXPECT_EQ(rows().back().path, folder + "/x.CR2");
}

TEST_F(WatcherTest, RenamedInFileIsQueued) {
  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback(), kNoRescan);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(watching(*w, 1));  // first rescan of the empty folder done

  std::filesystem::create_directories(root + "/outside");
  write_file(root + "/outside/moved.jpg", "jpeg");
  std::filesystem::rename(root + "/outside/moved.jpg", folder + "/moved.jpg");
  ASSERT_TRUE(wait_until([&] { return row_count() == 1; }, 3s));
  EXPECT_EQ(rows()[0].path, folder + "/moved.jpg");
}

// With no periodic rescan in reach, only the watch of a folder created after
// the start can report what is written into it: the photo is written only
// once the rescan that the new folder brought about is over.
TEST_F(WatcherTest, NewSubfoldersAreWatched) {
  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback(), kNoRescan);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(watching(*w, 1));

  std::filesystem::create_directories(folder + "/day2");
  ASSERT_TRUE(watching(*w, 2));  // the new folder's watch is in place
  write_file(folder + "/day2/a.jpg", "jpeg");
  ASSERT_TRUE(wait_until([&] { return row_count() == 1; }, 3s));

  // A whole tree moved in at once: its inner folders are watched as well.
  std::filesystem::create_directories(root + "/staging/deep/er");
  std::filesystem::rename(root + "/staging", folder + "/import");
  ASSERT_TRUE(watching(*w, 5));
  write_file(folder + "/import/deep/er/b.jpg", "jpeg");
  ASSERT_TRUE(wait_until([&] { return row_count() == 2; }, 3s));
  EXPECT_EQ(rows()[1].path, folder + "/import/deep/er/b.jpg");
}

TEST_F(WatcherTest, FolderThatDisappearsAndComesBack) {
  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback(), kFast);
  ASSERT_TRUE(w.ok());
  write_file(folder + "/a.jpg", "first");
  ASSERT_TRUE(wait_until([&] { return row_count() == 1; }, 3s));

  std::filesystem::rename(folder, root + "/away");
  ASSERT_TRUE(watching(*w, 0));
  // Photos written into the folder while it is elsewhere are not its own.
  write_file(root + "/away/elsewhere.jpg", "x");
  ASSERT_TRUE(cycles_pass(*w, cycles_for(kFast.settle + kFast.rescan, kFast)));
  EXPECT_EQ(row_count(), 1u);

  // Back under its name: armed and rescanned again; the photo it brought
  // along and a new one are queued.
  std::filesystem::rename(root + "/away", folder);
  write_file(folder + "/b.jpg", "second");
  ASSERT_TRUE(wait_until([&] { return row_count() == 3; }, 5s));

  // Deleted and made anew: a different folder under the same name.
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(cycles_pass(*w, 2));  // a whole cycle without the folder
  std::filesystem::create_directories(folder);
  write_file(folder + "/c.jpg", "third!");
  ASSERT_TRUE(wait_until([&] { return row_count() == 4; }, 5s));
  EXPECT_EQ(rows()[3].path, folder + "/c.jpg");
}

// Two watchers on one folder (the moment a restart overlaps) both try to
// queue the same photos; every photo still becomes one row, and the
// callbacks together report each row once.
TEST_F(WatcherTest, TwoWatchersInsertNothingTwice) {
  for (int i = 0; i < 40; ++i) write_file(folder + "/p" + std::to_string(i) + ".jpg", "jpeg");
  Calls a, b;
  auto wa = uc::spawn_watcher(job_for(folder), queue, a.callback(), kFast);
  auto wb = uc::spawn_watcher(job_for(folder), queue, b.callback(), kFast);
  ASSERT_TRUE(wa.ok() && wb.ok());
  ASSERT_TRUE(wait_until([&] { return a.total() + b.total() >= 40; }, 5s));
  write_file(folder + "/late.jpg", "jpeg");
  ASSERT_TRUE(wait_until([&] { return a.total() + b.total() >= 41; }, 5s));
  ASSERT_TRUE(cycles_pass(*wa, cycles_for(kFast.settle + kFast.rescan, kFast)));
  ASSERT_TRUE(cycles_pass(*wb, 1));
  EXPECT_EQ(row_count(), 41u);
  EXPECT_EQ(a.total() + b.total(), 41u);
}

TEST_F(WatcherTest, ChangedPhotoIsQueuedAgainAsNewRow) {
  Calls calls;
  auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback(), kFast);
  ASSERT_TRUE(w.ok());
  write_file(folder + "/a.jpg", "v1");
  ASSERT_TRUE(wait_until([&] { return row_count() == 1; }, 3s));
  write_file(folder + "/a.jpg", "version two");
  ASSERT_TRUE(wait_until([&] { return row_count() == 2; }, 3s));
  EXPECT_EQ(rows()[1].size, 11u);
  EXPECT_EQ(calls.calls(), 2u);
}

// While the store fails, the ready files are offered again every cycle with
// a warning each time; once it works they are queued.
TEST_F(WatcherTest, FailingStoreOffersFilesAgain) {
  write_file(folder + "/a.jpg", "jpeg");
  write_file(folder + "/b.jpg", "jpeg");
  std::atomic<int> failures_left{3};
  std::atomic<int> offers{0};
  std::mutex mu;
  std::vector<std::vector<std::string>> offered;
  uc::EnqueueSink sink = [&](const std::vector<uc::ScannedFile>& files) -> uc::Result<uint64_t> {
    ++offers;
    {
      std::lock_guard lk(mu);
      offered.emplace_back();
      for (const auto& f : files) offered.back().push_back(f.path);
    }
    if (failures_left.fetch_sub(1) > 0) return uc::Error("database is locked");
    return queue->enqueue(files, "fn-1", "wed-1");
  };
  Calls calls;
  uc::log::init("warn", false);
  testing::internal::CaptureStderr();
  {
    auto w = uc::spawn_watcher(job_for(folder), sink, calls.callback(), kFast);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(wait_until([&] { return calls.total() == 2; }, 5s));
  }
  std::string log = testing::internal::GetCapturedStderr();
  uc::log::init("info", false);

  EXPECT_EQ(offers.load(), 4);
  for (const auto& o : offered) EXPECT_EQ(o, (std::vector<std::string>{folder + "/a.jpg", folder + "/b.jpg"}));
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("watch: queue unavailable: database is locked", at)) != std::string::npos; ++at)
    ++warnings;
  EXPECT_EQ(warnings, 3u);
  EXPECT_NE(log.find("uploader_core::watch"), std::string::npos);
  EXPECT_EQ(row_count(), 2u);
}

// A folder whose rescans fail (here: a photo over the 200 MiB limit) is
// reported once per reason, not every cycle; photos the watcher already
// knows are still queued, and a recovery is reported too.
TEST_F(WatcherTest, FailingRescansAreReportedOncePerReason) {
  write_file(folder + "/known.jpg", "jpeg");
  Calls calls;
  uc::log::init("info", false);
  testing::internal::CaptureStderr();
  {
    uc::WatchTimings t{800ms, 50ms, 100ms};
    auto w = uc::spawn_watcher(job_for(folder), queue, calls.callback(), t);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(rescans_pass(*w, 1));  // known.jpg is in view, not settled yet
    const std::string big = folder + "/big.jpg";
    {
      int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t(uc::kScanMaxPhotoBytes) + 1), 0);  // sparse: no disk used
      ::close(fd);
    }
    ASSERT_TRUE(wait_until([&] { return row_count() == 1; }, 3s));  // known.jpg despite the failures
    // The page is told too, not only the log.
    const std::string shown = "watch: new photos in " + folder + " are not being queued, its rescan fails: " +
                              big + " exceeds the 200 MiB photo limit; choose a folder without oversized files.";
    ASSERT_TRUE(wait_until([&] { return (*w)->problem() == shown; }, 3s)) << (*w)->problem().value_or("none");
    EXPECT_FALSE((*w)->ended_on_its_own());
    ASSERT_TRUE(rescans_pass(*w, 3));  // several more failing rescans
    std::filesystem::remove(big);
    write_file(folder + "/after.jpg", "jpeg");
    ASSERT_TRUE(wait_until([&] { return row_count() == 2; }, 3s));
    EXPECT_EQ((*w)->problem(), std::nullopt);
  }
  std::string log = testing::internal::GetCapturedStderr();
  const std::string warning = "watch: new photos in " + folder + " are not being queued, its rescan fails: " +
                              folder + "/big.jpg exceeds the 200 MiB photo limit";
  size_t n = 0;
  for (size_t at = 0; (at = log.find(warning, at)) != std::string::npos; ++at) ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_NE(log.find("WARN  uploader_core::watch"), std::string::npos);
  EXPECT_NE(log.find("watch: rescans of " + folder + " work again"), std::string::npos);
}

// The stop message ends the wait at once, however long the cycle's wait.
TEST_F(WatcherTest, StopIsPromptAndJoinsTheThread) {
  auto w = uc::spawn_watcher(job_for(folder), queue, nullptr, uc::WatchTimings{2s, 10s, 5s});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(cycles_pass(*w, 1));  // at its first wait
  auto t0 = Clock::now();
  (*w)->stop();
  EXPECT_LT(Clock::now() - t0, 8s);  // inside the 10 s wait, with room for a busy machine
  (*w)->stop();  // a second stop is harmless
}

// A cut-off while the folder's listing hangs (a network mount that stops
// answering) returns at once, and what the listing brings back once it
// answers is handed on to no one: with no settling time, every file it
// finds would be queued in that very cycle. The thread then ends on its own.
TEST_F(WatcherTest, ACutOffDuringAHeldListingReturnsAtOnceAndHandsNothingOn) {
  std::atomic<int> handed{0};
  uc::EnqueueSink sink = [&](const std::vector<uc::ScannedFile>& files) -> uc::Result<uint64_t> {
    handed += int(files.size());
    return uint64_t(files.size());
  };
  auto w = uc::spawn_watcher(job_for(folder), sink, nullptr, uc::WatchTimings{0ms, 50ms, 100ms});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(rescans_pass(*w, 1));  // the empty folder listed once

  support::ReadGate gate({folder});
  if (!gate.ok) GTEST_SKIP() << "no read gate here: " << gate.error;
  write_file(folder + "/a.jpg", "jpeg");
  ASSERT_TRUE(wait_until([&] { return gate.reached(); }, 20s)) << "the watcher never listed its folder again";

  auto cut = std::async(std::launch::async, [&] { (*w)->cut_off(); });
  EXPECT_EQ(cut.wait_for(20s), std::future_status::ready) << "the cut-off waited for the listing";
  EXPECT_TRUE(gate.reached()) << "the listing was not held";
  gate.release();
  cut.wait();
  EXPECT_TRUE(wait_until([&] { return (*w)->activity().ended; }, 20s)) << "the thread did not end";
  EXPECT_EQ(handed.load(), 0) << "a file was handed on after the cut-off";
  (*w)->stop();
}

// Let go, the thread ends on its own and the handle, dropped, waits for
// nothing; the files it finds afterwards go nowhere.
TEST_F(WatcherTest, ALetGoWatcherEndsOnItsOwn) {
  std::atomic<int> handed{0};
  uc::EnqueueSink sink = [&handed](const std::vector<uc::ScannedFile>& files) -> uc::Result<uint64_t> {
    handed += int(files.size());
    return uint64_t(files.size());
  };
  auto w = uc::spawn_watcher(job_for(folder), sink, nullptr, uc::WatchTimings{0ms, 50ms, 100ms});
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(rescans_pass(*w, 1));
  (*w)->let_go();
  write_file(folder + "/a.jpg", "jpeg");
  EXPECT_TRUE(wait_until([&] { return (*w)->activity().ended; }, 20s));
  EXPECT_EQ(handed.load(), 0);
  EXPECT_FALSE((*w)->problem().has_value());
}

}  // namespace
}  // namespace watch_test
