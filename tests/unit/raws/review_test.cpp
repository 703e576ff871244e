/*
 * Tests preview_selected_raws_blocking, which matches picked image names to RAW files under a
 * source folder. Each entry gets a status, its candidate paths relative to the source, and a
 * fingerprint when it is ready. The tests cover the statuses, the fingerprint text, the limit on
 * the number of names (checked before any folder is opened), the refusal of bad folder pairs, and
 * the depth and entry limits of the scan. The last test round-trips a Review through JSON and
 * checks which differences reviews_equal tolerates.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/raws/copy.hpp"
#include "core/raws/review.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/raws/tree.hpp"

namespace uc::raws {
namespace {

using rawtest::put;
namespace stdfs = std::filesystem;

// The expected result for one name: the status text, the candidates in order, and whether a
// fingerprint is present.
struct Expect {
  std::string status;
  std::vector<std::string> candidates;
  bool fingerprint;
};

class ReviewTree : public ::testing::Test {
 protected:
  void SetUp() override {
    src = stdfs::path(dir.path()) / "src";
    dst = stdfs::path(dir.path()) / "dst";
    stdfs::create_directories(src);
    stdfs::create_directories(dst);
  }
  support::TempDir dir{"review-"};
  stdfs::path src, dst;
};

TEST_F(ReviewTree, StatusesOfAFixtureTree) {
  // A lower-case RAW stem still matches an upper-case picked name: keys ignore case and folder.
  put(src, "day1/img_0412.CR2");
  put(src, "a/IMG_1.CR2");
  put(src, "b/IMG_1.DNG");
  // IMG_2.JPG and img_2.png below share the key img_2, so both are ambiguous despite the single
  // candidate.
  put(src, "IMG_2.NEF");
  put(src, "IMG_3.ARW");
  put(dst, "img_3.arw", "already there");
  put(src, "IMG_4.jpg");  // a JPEG is never a candidate
  // The hidden folder and the hidden file, the symlinked file, the empty file and the FIFO are all
  // left out, so names 5 to 9 are missing.
  put(src, ".hidden/IMG_5.CR2");
  put(src, ".IMG_6.CR2");
  put(dir / "elsewhere", "IMG_7.CR2");
  stdfs::create_symlink(dir / "elsewhere" / "IMG_7.CR2", src / "IMG_7.CR2");
  put(src, "IMG_8.CR2", "");  // empty
  rawtest::put_fifo(src, "IMG_9.CR2");
  // The name IMG_10 has no extension but still keys to img_10.
  put(src, "IMG_10.RAF");
  put(src, "IMG_11.ORF");
  stdfs::create_directories(dst / "img_11.orf");  // a folder of that name counts too
  // "B/Z.CR2" sorts before "Z.DNG" and "a/Z.NEF" because upper-case letters come before lower-case
  // ones in byte order.
  put(src, "B/Z.CR2");
  put(src, "a/Z.NEF");
  put(src, "Z.DNG");
  stdfs::create_symlink(dir / "elsewhere", src / "linked");  // never entered

  const std::vector<std::string> names = {
      "IMG_0412.JPG", "IMG_1.jpg", "IMG_2.JPG", "img_2.png", "IMG_3.jpg", "IMG_4.jpg", "IMG_5.jpg",
      "IMG_6.jpg",    "IMG_7.jpg", "IMG_8.jpg", "IMG_9.jpg", "IMG_10",    "IMG_11.jpg", "z.jpg",
      "a/b.jpg",      "..",        "",          "C:x.jpg"};
  // Rows line up with names by index. The last four names contain a slash, are "..", are empty, or
  // carry a drive letter, so they are invalid.
  const Expect expect[] = {
      {"ready", {"day1/img_0412.CR2"}, true},
      {"ambiguous", {"a/IMG_1.CR2", "b/IMG_1.DNG"}, false},
      {"ambiguous", {"IMG_2.NEF"}, false},
      {"ambiguous", {"IMG_2.NEF"}, false},
      {"destination_exists", {"IMG_3.ARW"}, false},
      {"missing", {}, false},
      {"missing", {}, false},
      {"missing", {}, false},
      {"missing", {}, false},
      {"missing", {}, false},
      {"missing", {}, false},
      {"ready", {"IMG_10.RAF"}, true},
      {"destination_exists", {"IMG_11.ORF"}, false},
      {"ambiguous", {"B/Z.CR2", "Z.DNG", "a/Z.NEF"}, false},  // byte order, component by component
      {"invalid_name", {}, false},
      {"invalid_name", {}, false},
      {"invalid_name", {}, false},
      {"invalid_name", {}, false},
  };
  auto review = preview_selected_raws_blocking(src, dst, names);
  ASSERT_TRUE(review.ok()) << review.error().text();
  EXPECT_EQ(review->source, src.string());
  EXPECT_EQ(review->destination, dst.string());
  ASSERT_EQ(review->entries.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const RawMatch& m = review->entries[i];
    EXPECT_EQ(m.filename, names[i]);
    EXPECT_EQ(match_status_text(m.status), expect[i].status) << names[i];
    EXPECT_EQ(m.candidates, expect[i].candidates) << names[i];
    EXPECT_EQ(m.fingerprint.has_value(), expect[i].fingerprint) << names[i];
  }
  // 9 is the size of the default content written by put.
  EXPECT_EQ(review->entries[0].fingerprint->rfind("9:Ok(", 0), 0u);  // "raw bytes" is 9 bytes
}

// The fingerprint is the file size plus the modification time, formatted as in the pick tests.
// "old.jpg" matches OLD.CR2 regardless of case.
TEST_F(ReviewTree, FingerprintOfTheFileOnDisk) {
  put(src, "IMG_1.CR2", "0123456789ab");
  put(src, "OLD.CR2", "abc");
  const struct timespec t1[2] = {{0, UTIME_OMIT}, {86400, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "IMG_1.CR2").c_str(), t1, 0), 0);
  const struct timespec t2[2] = {{0, UTIME_OMIT}, {-2, 500'000'000}};  // 1.5 s before 1970
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "OLD.CR2").c_str(), t2, 0), 0);
  auto review = preview_selected_raws_blocking(src, dst, {"IMG_1.jpg", "old.jpg"});
  ASSERT_TRUE(review.ok()) << review.error().text();
  EXPECT_EQ(review->entries[0].fingerprint, "12:Ok(86400.5s)");
  EXPECT_EQ(review->entries[1].fingerprint, "3:Err(SystemTimeError(1.5s))");
}

TEST_F(ReviewTree, NameCountIsCheckedBeforeTheFolders) {
  const std::string msg = "Select between 1 and 25000 filenames.";
  for (size_t n : {size_t{0}, size_t{25'001}}) {
    // Both 0 and 25,001 names are refused before the nonexistent folders could cause an error.
    auto r = preview_selected_raws_blocking("/nonexistent/src", "/nonexistent/dst", std::vector<std::string>(n, "a.jpg"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), msg);
  }
  put(src, "IMG_1.CR2");
  std::vector<std::string> names;
  for (int i = 0; i < 25'000; ++i) names.push_back("IMG_" + std::to_string(i) + ".jpg");
  auto r = preview_selected_raws_blocking(src, dst, names);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->entries.size(), 25'000u);
  // entries[1] is IMG_1.jpg, the only name that has a RAW file.
  EXPECT_EQ(r->entries[1].status, MatchStatus::Ready);
}

TEST_F(ReviewTree, FolderRefusals) {
  support::write_file(dir / "file.txt", "");
  stdfs::create_directories(src / "inner");
  // This folder differs from src only in case and is still treated as the same folder.
  stdfs::create_directories(dir / "SRC");  // another folder, the same but for letter case
  struct Case {
    std::string source, destination, text;
  };
  // The pair is refused when the folders are the same or one is inside the other, in either order.
  // A trailing slash on a path changes nothing.
  const Case cases[] = {
      {dir.path() + "/none", dst, "Open the original RAW folder: No such file or directory (os error 2)"},
      {src, dir.path() + "/none", "Open the destination folder: No such file or directory (os error 2)"},
      {src, dir.path() + "/file.txt", "Choose two folders."},
      {src, src, "Choose a destination separate from the source folder."},
      {src, src / "inner", "Choose a destination separate from the source folder."},
      {src / "inner", src.string() + "/", "Choose a destination separate from the source folder."},
      {src, dir.path() + "/SRC", "Choose a destination separate from the source folder."},
  };
  for (const auto& c : cases) {
    auto r = preview_selected_raws_blocking(c.source, c.destination, {"a.jpg"});
    ASSERT_FALSE(r.ok()) << c.source << " " << c.destination;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(ReviewTree, DepthLimit) {
  std::string deep;
  // Builds 63 "d/" components, so the file sits at depth 64.
  for (int i = 1; i < 64; ++i) deep += "d/";
  put(src, deep + "IMG_1.CR2");  // depth 64: looked at
  auto ok = preview_selected_raws_blocking(src, dst, {"IMG_1.jpg"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->entries[0].status, MatchStatus::Ready);
  // One level deeper makes the whole preview fail, rather than skipping the file.
  put(src, deep + "d/x");  // depth 65
  auto too_deep = preview_selected_raws_blocking(src, dst, {"IMG_1.jpg"});
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "This source folder is too large to scan. Choose a folder closer to the shoot.");
}

TEST_F(ReviewTree, EntryCountLimit) {
  // 99,999 entries below the folder, the folder itself being the 100,000th.
  stdfs::create_directories(src / "s");
  // made starts at 1 to count the folder s, so the loop creates 99,998 files.
  int made = 1;
  for (int i = 0; made < 99'999; ++i, ++made) {
    int fd = ::open((src / "s" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto ok = preview_selected_raws_blocking(src, dst, {"a.jpg"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // One more entry pushes the total past the limit.
  put(src, "one-more");
  auto too_many = preview_selected_raws_blocking(src, dst, {"a.jpg"});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(), "This source folder is too large to scan. Choose a folder closer to the shoot.");
}

TEST(ReviewJson, RoundTripAndRefusals) {
  Review r{"/s", "/d", {}};
  r.entries.push_back(RawMatch{"IMG_1.JPG", MatchStatus::Ready, {"a/IMG_1.CR2"}, "3:Ok(1.5\xC2\xB5s)"});
  r.entries.push_back(RawMatch{"x", MatchStatus::InvalidName, {}, std::nullopt});
  auto j = review_to_json(r);
  ASSERT_TRUE(j.ok());
  // Fields are written in a fixed order, and an absent fingerprint is written as null.
  EXPECT_EQ(dump_json(*j),
            "{\"source\":\"/s\",\"destination\":\"/d\",\"entries\":[{\"filename\":\"IMG_1.JPG\",\"status\":\"ready\","
            "\"candidates\":[\"a/IMG_1.CR2\"],\"fingerprint\":\"3:Ok(1.5\xC2\xB5s)\"},{\"filename\":\"x\",\"status\":"
            "\"invalid_name\",\"candidates\":[],\"fingerprint\":null}]}");
  auto back = review_from_json(*j);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(reviews_equal(r, *back));

  // Paths equal as paths, everything else exactly.
  Json k = *j;
  k["source"] = "/s/";
  k["entries"][0]["candidates"][0] = "a//IMG_1.CR2";
  k["entries"][1].erase("fingerprint");  // absent reads as null
  k["extra"] = 1;                         // ignored
  // reviews_equal treats a trailing slash and a doubled slash as the same path.
  EXPECT_TRUE(reviews_equal(r, *review_from_json(k)));
  Json f = *j;
  // Fingerprints must match byte for byte, so a trailing space makes the reviews unequal.
  f["entries"][0]["fingerprint"] = "3:Ok(1.5\xC2\xB5s) ";
  EXPECT_FALSE(reviews_equal(r, *review_from_json(f)));
  Json c = *j;
  // A candidate path differing only in letter case is a different path.
  c["entries"][0]["candidates"][0] = "a/img_1.CR2";
  EXPECT_FALSE(reviews_equal(r, *review_from_json(c)));

  Json bad = *j;
  bad["entries"][0]["status"] = "done";
  auto refused = review_from_json(bad);
  ASSERT_FALSE(refused.ok());
  // An unknown status is refused with a text listing all five accepted ones.
  EXPECT_EQ(refused.error().text(),
            "unknown variant `done`, expected one of `ready`, `missing`, `ambiguous`, `destination_exists`, "
            "`invalid_name`");
  Json missing = *j;
  missing.erase("destination");
  EXPECT_EQ(review_from_json(missing).error().text(), "missing field `destination`");

  Review odd = r;
  odd.entries[0].candidates[0] = "a/IMG_\xFF.CR2";
  auto unwritable = review_to_json(odd);
  ASSERT_FALSE(unwritable.ok());
  // A path that is not valid UTF-8 cannot be written to JSON, so the whole conversion fails.
  EXPECT_EQ(unwritable.error().text(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace uc::raws
