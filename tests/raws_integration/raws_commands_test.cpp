/*
 * Drives the RAW-matching and pick-rating commands through a real command host against a small
 * folder tree. SetUp builds a source folder with one RAW inside a subfolder and one at its root,
 * an empty destination, and a data folder for the host. Each test first calls a preview or review
 * command, then the copy or write command that acts on it, and checks exact JSON answers and error
 * texts. Every test gets a fresh temporary directory and host.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

namespace stdfs = std::filesystem;

// The host is created only after the files exist, so each command sees the full tree. Members are
// destroyed in reverse order, so the host ends before the temporary directory is removed.
class RawsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    src = stdfs::path(dir.path()) / "src";
    dst = stdfs::path(dir.path()) / "dst";
    stdfs::create_directories(src / "day1");
    stdfs::create_directories(dst);
    stdfs::create_directories(dir / "data");
    // The RAW sits one level down, so its candidate is reported relative to the source folder as
    // "day1/IMG_1.CR2".
    support::write_file(src / "day1" / "IMG_1.CR2", "first raw");
    support::write_file(src / "IMG_2.NEF", "second raw");
    host = std::make_unique<host::CommandHost>((dir / "data").string(), (dir / "host.log").string());
  }
  support::TempDir dir{"raws-cmd-"};
  stdfs::path src, dst;
  std::unique_ptr<host::CommandHost> host;
};

// A review is taken, a copy using a review with one altered fingerprint is refused, and a copy
// using the untouched review succeeds. Then a review with an invalid status fails while its
// arguments are parsed.
TEST_F(RawsCommands, ReviewThenCopyWithTheReviewSentBack) {
  // IMG_1 and IMG_2 match the RAWs by stem, while IMG_3 has no RAW and comes back "missing" with a
  // null fingerprint.
  const uc::Json names = {"IMG_1.JPG", "IMG_2.JPG", "IMG_3.JPG"};
  auto review = host->call("preview_selected_raws", {{"source", src.string()}, {"destination", dst.string()}, {"filenames", names}});
  ASSERT_TRUE(review.ok) << review.error;
  EXPECT_EQ(review.value["source"], src.string());
  ASSERT_EQ(review.value["entries"].size(), 3u);
  EXPECT_EQ(review.value["entries"][0]["status"], "ready");
  EXPECT_EQ(review.value["entries"][0]["candidates"][0], "day1/IMG_1.CR2");
  EXPECT_EQ(review.value["entries"][2]["status"], "missing");
  EXPECT_TRUE(review.value["entries"][2]["fingerprint"].is_null());

  // A review whose fingerprint was changed on the way is stale.
  uc::Json tampered = review.value;
  tampered["entries"][0]["fingerprint"] = "9:Ok(1s)";
  // The same filenames are sent with a review whose entry no longer matches the disk, so the
  // command refuses the whole copy.
  auto stale = host->call("copy_selected_raws", {{"source", src.string()}, {"destination", dst.string()},
                                                 {"filenames", names}, {"review", tampered}});
  ASSERT_FALSE(stale.ok);
  EXPECT_EQ(stale.error, "The source or destination changed. Review the matches again before copying.");

  auto copied = host->call("copy_selected_raws", {{"source", src.string()}, {"destination", dst.string()},
                                                  {"filenames", names}, {"review", review.value}});
  ASSERT_TRUE(copied.ok) << copied.error;
  // Two RAWs are copied, and IMG_3, which has no match, counts as skipped rather than failed.
  EXPECT_EQ(uc::dump_json(copied.value), "{\"copied\":2,\"skipped\":1,\"failed\":[]}");
  EXPECT_EQ(support::read_file(dst / "IMG_1.CR2"), "first raw");

  uc::Json broken = review.value;
  // Status is read as a closed set of variants, so an unknown one fails at argument parsing,
  // before any comparison with the disk.
  broken["entries"][0]["status"] = "done";
  auto refused = host->call("copy_selected_raws", {{"source", src.string()}, {"destination", dst.string()},
                                                   {"filenames", names}, {"review", broken}});
  ASSERT_FALSE(refused.ok);
  // rfind(prefix, 0) == 0 checks only that the error starts with this text.
  EXPECT_EQ(refused.error.rfind("invalid args `review` for command `copy_selected_raws`: unknown variant `done`", 0), 0u)
      << refused.error;
}

// Each command validates in its own order. The RAW review rejects an empty name list before it
// looks at the missing folder. The rating preview opens the folder first. The rating writer checks
// the star range, and a value too large for its integer type fails earlier, while arguments are
// parsed.
TEST_F(RawsCommands, EachPairKeepsItsOwnOrderOfChecks) {
  const std::string nowhere = dir.path() + "/none";
  auto raws = host->call("preview_selected_raws",
                         {{"source", nowhere}, {"destination", nowhere}, {"filenames", uc::Json::array()}});
  ASSERT_FALSE(raws.ok);
  EXPECT_EQ(raws.error, "Select between 1 and 25000 filenames.");
  auto ratings = host->call("preview_pick_ratings", {{"source", nowhere}, {"filenames", uc::Json::array()}, {"rating", 0}});
  ASSERT_FALSE(ratings.ok);
  EXPECT_EQ(ratings.error, "Open the RAW folder: No such file or directory (os error 2)");
  auto stars = host->call("write_pick_ratings", {{"source", src.string()}, {"filenames", {"IMG_1.JPG"}}, {"rating", 0}});
  ASSERT_FALSE(stars.ok);
  EXPECT_EQ(stars.error, "Choose between one and five stars.");
  auto not_u8 = host->call("write_pick_ratings", {{"source", src.string()}, {"filenames", {"IMG_1.JPG"}}, {"rating", 300}});
  ASSERT_FALSE(not_u8.ok);
  EXPECT_EQ(not_u8.error.rfind("invalid args `rating` for command `write_pick_ratings`", 0), 0u) << not_u8.error;
}

// With no sidecar present, every entry plans "create" and has a null current rating. The first
// write creates two sidecars, and a second identical write only counts both as already rated.
TEST_F(RawsCommands, PreviewThenWriteRatings) {
  const uc::Json names = {"IMG_1.JPG", "IMG_2.JPG"};
  auto preview = host->call("preview_pick_ratings", {{"source", src.string()}, {"filenames", names}, {"rating", 4}});
  ASSERT_TRUE(preview.ok) << preview.error;
  EXPECT_EQ(uc::dump_json(preview.value),
            "{\"rating\":4,\"entries\":[{\"filename\":\"IMG_1.JPG\",\"plan\":\"create\",\"candidates\":[\"day1/"
            "IMG_1.CR2\"],\"current\":null},{\"filename\":\"IMG_2.JPG\",\"plan\":\"create\",\"candidates\":[\"IMG_2."
            "NEF\"],\"current\":null}]}");
  auto written = host->call("write_pick_ratings", {{"source", src.string()}, {"filenames", names}, {"rating", 4}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(uc::dump_json(written.value),
            "{\"rating\":4,\"created\":2,\"raised\":0,\"already_rated\":0,\"skipped\":0,\"failed\":[]}");
  // The sidecar goes next to the RAW inside its subfolder and takes the RAW's stem.
  EXPECT_TRUE(stdfs::exists(src / "day1" / "IMG_1.xmp"));
  auto again = host->call("write_pick_ratings", {{"source", src.string()}, {"filenames", names}, {"rating", 4}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value["already_rated"], 2);
}

}  // namespace
