/*
 * Tests copy_selected_raws_blocking against reviews made by preview_selected_raws_blocking over a
 * small temporary tree. Each test reviews first and then copies with that review, so the copy can
 * refuse a review that no longer matches the folders. CopyHooks installed through
 * set_copy_hooks_for_test run test code at two points in the copy. The first gets the source file
 * path before an entry is copied, and the second gets the target path just before the copy is
 * published. These hooks simulate a source that grows, a target that appears, a destination folder
 * that is swapped, and an original replaced by a FIFO.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/raws/copy.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/raws/tree.hpp"

namespace uc::raws {
namespace {

namespace stdfs = std::filesystem;
using rawtest::put;

// Lists the top-level names in dir that carry the RAW partial-file prefix. rfind with position 0
// only matches at the start, so it is a prefix test.
std::vector<std::string> partial_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind(".tarvix-raw-", 0) == 0) out.push_back(n);
  }
  return out;
}

// The text expected when a failed entry leaves its partial file behind; the tests append ": " and
// the specific reason to it.
std::string outer(const std::string& partial) {
  return "Copy could not be completed. A temporary file named " + partial +
         " may remain in the destination. Review the folders before retrying.";
}

class Copy : public ::testing::Test {
 protected:
  void SetUp() override {
    src = stdfs::path(dir.path()) / "src";
    dst = stdfs::path(dir.path()) / "dst";
    // Only the destination is created here, and it stays empty until a copy runs.
    stdfs::create_directories(dst);
    put(src, "day1/IMG_1.CR2", std::string(20'000, 'a'));  // several pieces
    put(src, "day1/IMG_2.NEF", "second");
    put(src, "IMG_3.ARW", "third");
  }
  // The hooks point at a CopyHooks local to the test body, so they must be cleared before that
  // object goes out of scope and before the next test runs.
  void TearDown() override { set_copy_hooks_for_test(nullptr); }

  // On failure the test is marked failed, but an empty Review is returned so the caller can still
  // go on.
  Review review(const std::vector<std::string>& names) {
    auto r = preview_selected_raws_blocking(src, dst, names);
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : Review{};
  }

  support::TempDir dir{"copy-"};
  stdfs::path src, dst;
  // IMG_9.jpg has no RAW file in src, so it is the one skipped entry. The other three match by
  // stem regardless of case and folder, for example IMG_1.jpg to day1/IMG_1.CR2.
  const std::vector<std::string> names = {"IMG_1.jpg", "IMG_2.jpg", "IMG_9.jpg", "IMG_3.jpg"};
};

TEST_F(Copy, CopiesEveryReadyEntryUnderItsOwnName) {
  const Review r = review(names);
  auto res = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  // Three ready entries are copied; IMG_9.jpg counts as skipped, not failed.
  EXPECT_EQ(res->copied, 3u);
  EXPECT_EQ(res->skipped, 1u);
  EXPECT_TRUE(res->failed.empty());
  EXPECT_EQ(support::read_file(dst / "IMG_1.CR2"), std::string(20'000, 'a'));
  EXPECT_EQ(support::read_file(dst / "IMG_2.NEF"), "second");
  EXPECT_EQ(support::read_file(dst / "IMG_3.ARW"), "third");
  // A successful copy leaves no partial file behind.
  EXPECT_TRUE(partial_files(dst).empty());
  EXPECT_EQ(dump_json(to_json(*res)), "{\"copied\":3,\"skipped\":1,\"failed\":[]}");

  // The same review again: every entry is now destination_exists, so the
  // review is stale and nothing is touched.
  auto again = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "The source or destination changed. Review the matches again before copying.");
}

// Each refusal uses the same stale text, and nothing is written to the destination.
TEST_F(Copy, StaleReviewsAreRefused) {
  const std::string stale = "The source or destination changed. Review the matches again before copying.";
  const Review r = review(names);
  // A RAW file touched since the review.
  const struct timespec t[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "IMG_3.ARW").c_str(), t, 0), 0);
  auto touched = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_FALSE(touched.ok());
  EXPECT_EQ(touched.error().text(), stale);

  // One name more than reviewed.
  const Review r2 = review(names);
  auto more = names;
  more.push_back("IMG_4.jpg");
  auto longer = copy_selected_raws_blocking(src, dst, more, r2);
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().text(), stale);
  // The refusal happens before any file is written.
  EXPECT_TRUE(stdfs::is_empty(dst));

  // An unrelated file in the destination changes nothing.
  put(dst, "notes.txt", "x");
  auto fine = copy_selected_raws_blocking(src, dst, names, r2);
  ASSERT_TRUE(fine.ok()) << fine.error().text();
  EXPECT_EQ(fine->copied, 3u);
}

TEST_F(Copy, NameCountComesFirst) {
  // An empty name list is refused before the nonexistent folders are opened.
  auto none = copy_selected_raws_blocking("/nonexistent", "/nonexistent", {}, Review{});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "Select between 1 and 25000 filenames.");
}

std::string g_grow_path;
// Used as the first hook: it appends to the chosen source once the copy of that entry has begun,
// so the copied bytes no longer match the original.
void grow_source(const std::string& source_file) {
  if (source_file != g_grow_path) return;
  support::append_file(source_file, "more");
  g_grow_path.clear();  // once
}

// Only IMG_1 fails. Its partial file is kept and the final name is never created, while the other
// two entries are still copied.
TEST_F(Copy, ASourceChangingDuringTheCopyIsCaught) {
  const Review r = review(names);
  g_grow_path = (src / "day1/IMG_1.CR2").string();
  const CopyHooks hooks{grow_source, nullptr};
  set_copy_hooks_for_test(&hooks);
  auto res = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->copied, 2u);
  ASSERT_EQ(res->failed.size(), 1u);
  EXPECT_EQ(res->failed[0].filename, "IMG_1.jpg");
  const auto partials = partial_files(dst);
  ASSERT_EQ(partials.size(), 1u);  // kept, and named in the reason
  EXPECT_EQ(res->failed[0].reason, outer(partials[0]) + ": The original changed during copying.");
  EXPECT_FALSE(stdfs::exists(dst / "IMG_1.CR2"));
}

std::string g_appear_target;
// Used as the second hook: it creates the target just before publish, standing in for another
// writer.
void appear(const std::string& target) {
  if (target == g_appear_target) support::write_file(target, "someone else's");
}

// Publishing without overwrite fails with EEXIST, error 17. The other writer's file stays intact,
// and the partial keeps the copied bytes.
TEST_F(Copy, AFileAppearingBeforePublishingIsNeverOverwritten) {
  const Review r = review(names);
  g_appear_target = (dst / "IMG_2.NEF").string();
  const CopyHooks hooks{nullptr, appear};
  set_copy_hooks_for_test(&hooks);
  auto res = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->copied, 2u);
  ASSERT_EQ(res->failed.size(), 1u);
  const auto partials = partial_files(dst);
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(res->failed[0].reason,
            outer(partials[0]) + ": Publish the copy without overwriting a destination file: File exists (os error 17)");
  EXPECT_EQ(support::read_file(dst / "IMG_2.NEF"), "someone else's");
  EXPECT_EQ(support::read_file(dst / partials[0]), "second");
}

stdfs::path g_dst;
bool g_swapped = false;
// Used as the first hook and fires only once, at the first entry. The path then names a new, empty
// folder.
void swap_destination(const std::string&) {
  if (g_swapped) return;
  g_swapped = true;
  // The folder is renamed away and a new one takes its path: the same text,
  // another folder.
  stdfs::rename(g_dst, g_dst.string() + "-old");
  stdfs::create_directories(g_dst);
}

// All three ready entries fail. Only the first had already created a partial file, in the folder
// now renamed to "-old". The later entries fail before any partial file is made, and the new
// folder stays empty.
TEST_F(Copy, ADestinationSwappedDuringTheCommandIsNoticed) {
  const Review r = review(names);
  g_dst = dst;
  g_swapped = false;
  const CopyHooks hooks{swap_destination, nullptr};
  set_copy_hooks_for_test(&hooks);
  auto res = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->copied, 0u);
  ASSERT_EQ(res->failed.size(), 3u);
  const auto partials = partial_files(dst.string() + "-old");
  ASSERT_EQ(partials.size(), 1u);
  EXPECT_EQ(res->failed[0].reason, outer(partials[0]) + ": The destination folder was moved.");
  EXPECT_EQ(res->failed[1].reason, "The destination folder was moved.");
  EXPECT_EQ(res->failed[2].reason, "The destination folder was moved.");
  EXPECT_TRUE(stdfs::is_empty(dst));
}

stdfs::path g_fifo_at;
// Used as the second hook: when the first entry is published, it replaces IMG_3.ARW with a FIFO,
// once.
void fifo_in_place(const std::string&) {
  if (g_fifo_at.empty()) return;
  stdfs::remove(g_fifo_at);
  ::mkfifo(g_fifo_at.c_str(), 0644);
  g_fifo_at.clear();
}

// Opening a FIFO for reading blocks until a writer appears. IMG_3.jpg comes last in names, so its
// original is already a FIFO when it is reached. It must be refused as changed without being read,
// and no partial file is left.
TEST_F(Copy, AFifoInTheOriginalsPlaceDoesNotHang) {
  const Review r = review(names);
  g_fifo_at = src / "IMG_3.ARW";  // replaced while the first entry is published
  const CopyHooks hooks{nullptr, fifo_in_place};
  set_copy_hooks_for_test(&hooks);
  auto res = copy_selected_raws_blocking(src, dst, names, r);
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->copied, 2u);
  ASSERT_EQ(res->failed.size(), 1u);
  EXPECT_EQ(res->failed[0].filename, "IMG_3.jpg");
  EXPECT_EQ(res->failed[0].reason, "The original changed since the review.");
  EXPECT_TRUE(partial_files(dst).empty());
}

}  // namespace
}  // namespace uc::raws
