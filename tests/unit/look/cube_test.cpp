// The .cube check: every message, in the order its checks are met, and the
// plain rewrite given to ffmpeg.
#include <gtest/gtest.h>

#include <string>

#include "footage/look/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Builds n copies of one row, each ending in a newline, so a case can give exactly the row count a
// size needs: size N needs N cubed rows, so size 2 needs 8 and size 10 needs 1000.
std::string rows(size_t n, const char* row = "0 0.5 1") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(row) + "\n";
  return out;
}

// Flattens a check's result into one string that a case can compare: the message after "error: "
// on failure, otherwise the size and the title in brackets, or "null" when there is no title; the
// brackets keep a title with a space, such as "B c", readable.
std::string check_text(const std::string& text) {
  auto r = footage::check_cube_text(text);
  if (!r.ok()) return "error: " + r.error().text();
  return "size " + std::to_string(r->size) + " title " + (r->title ? "[" + *r->title + "]" : "null");
}

// The order of the cases shows which check wins. A bad row is reported before a later LUT_1D_SIZE
// line. A later unreadable size spoils an earlier good one. The last size and the last title are
// the ones kept.
TEST(CubeCheck, AcceptsAndRefusesAsTheTableSays) {
  // Used below to build rows whose numbers are separated by these bytes instead of spaces.
  const std::string nbsp = "\xC2\xA0";
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", "error: This .cube file does not say how large its table is."},
      {"comments only", "# a\n\n   \n#LUT_3D_SIZE 2\n", "error: This .cube file does not say how large its table is."},
      {"two points, eight rows", "LUT_3D_SIZE 2\n" + rows(8), "size 2 title null"},
      {"seven rows", "LUT_3D_SIZE 2\n" + rows(7),
       "error: This .cube file is incomplete: it has 7 rows and its size needs 8."},
      {"nine rows", "LUT_3D_SIZE 2\n" + rows(9),
       "error: This .cube file is incomplete: it has 9 rows and its size needs 8."},
      {"size 1", "LUT_3D_SIZE 1\n" + rows(1),
       "error: This .cube file's table is 1 points a side. Tarvix takes 2 to 65."},
      {"size 66", "LUT_3D_SIZE 66\n", "error: This .cube file's table is 66 points a side. Tarvix takes 2 to 65."},
      {"lower-case keywords", "lut_3d_size 2\ntitle \"Warm\"\n" + rows(8), "size 2 title [Warm]"},
      {"plus sign", "LUT_3D_SIZE +2\n" + rows(8), "size 2 title null"},
      {"leading zero is decimal", "LUT_3D_SIZE 010\n" + rows(1000), "size 10 title null"},
      {"decimal point size", "LUT_3D_SIZE 2.0\n" + rows(8),
       "error: This .cube file does not say how large its table is."},
      {"later unreadable size", "LUT_3D_SIZE 2\nLUT_3D_SIZE x\n" + rows(8),
       "error: This .cube file does not say how large its table is."},
      {"later size wins", "LUT_3D_SIZE 3\nLUT_3D_SIZE 2\n" + rows(8), "size 2 title null"},
      {"empty title", "TITLE\nLUT_3D_SIZE 2\n" + rows(8), "size 2 title null"},
      {"quotes only", "TITLE \"\"\nLUT_3D_SIZE 2\n" + rows(8), "size 2 title null"},
      {"last title", "TITLE \"A\"\nTITLE  \"B c\" \nLUT_3D_SIZE 2\n" + rows(8), "size 2 title [B c]"},
      {"two numbers", "LUT_3D_SIZE 2\n0 1\n", "error: This .cube file has a line Tarvix cannot read: 0 1"},
      {"four numbers", "LUT_3D_SIZE 2\n0 1 1 1\n", "error: This .cube file has a line Tarvix cannot read: 0 1 1 1"},
      {"not a number", "LUT_3D_SIZE 2\n0 x 1\n", "error: This .cube file has a line Tarvix cannot read: 0 x 1"},
      {"nan", "LUT_3D_SIZE 2\n0 nan 1\n", "error: This .cube file has a line Tarvix cannot read: 0 nan 1"},
      {"too large for 32 bits", "LUT_3D_SIZE 2\n0 1e39 1\n",
       "error: This .cube file has a line Tarvix cannot read: 0 1e39 1"},
      {"hexadecimal", "LUT_3D_SIZE 2\n0 0x1p-1 1\n",
       "error: This .cube file has a line Tarvix cannot read: 0 0x1p-1 1"},
      {"tabs and blanks", "LUT_3D_SIZE 2\n" + rows(8, "0\t\t0.5    1"), "size 2 title null"},
      {"non-breaking spaces", "LUT_3D_SIZE 2\n" + rows(8, ("0" + nbsp + "0.5" + nbsp + "1").c_str()),
       "size 2 title null"},
      {"number forms", "LUT_3D_SIZE 2\n" + rows(8, "+.5 1. -2.5e-1"), "size 2 title null"},
      {"byte-order mark", "\xEF\xBB\xBFLUT_3D_SIZE 2\n" + rows(8), "size 2 title null"},
      {"carriage returns", "TITLE \"x\"\r\nLUT_3D_SIZE 2\r\n" + rows(8, "0 0.5 1\r"), "size 2 title [x]"},
      {"rows first", rows(8) + "LUT_3D_SIZE 2\n", "size 2 title null"},
      {"one-dimensional", "LUT_3D_SIZE 2\nLUT_1D_SIZE 2\n" + rows(8),
       "error: This is a one-dimensional LUT. A look needs a three-dimensional .cube file."},
      {"one-dimensional after a bad row", "x\nLUT_1D_SIZE 2\n",
       "error: This .cube file has a line Tarvix cannot read: x"},
      {"domains ignored", "DOMAIN_MIN what\nLUT_3D_INPUT_RANGE\nDOMAIN_MAX 1 1\nLUT_3D_SIZE 2\n" + rows(8),
       "size 2 title null"},
      {"not plain text", "LUT_3D_SIZE 2\n\xFF\n", "error: This is not a .cube file: it is not plain text."},
  };
  // Each case is compared on its own and its `what` is printed on a mismatch; EXPECT lets the loop
  // go on past a failure.
  for (const auto& c : cases) EXPECT_EQ(check_text(c.text), c.want) << c.what;
}

TEST(CubeCheck, QuotesALongLineByItsFirstFortyCharacters) {
  // The quote keeps forty characters, not forty bytes: the two-byte é counts as one, so the
  // message ends in é and 39 x's and the two bytes are never split.
  std::string line = "\xC3\xA9" + std::string(50, 'x');  // é then x...
  auto r = footage::check_cube_text("LUT_3D_SIZE 2\n" + line + "\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "This .cube file has a line Tarvix cannot read: \xC3\xA9" + std::string(39, 'x'));
}

TEST(CubeCheck, LargestTableIsAccepted) {
  std::string text = "LUT_3D_SIZE 65\n";
  // Each row "0 0 0\n" is 6 bytes, and 65 cubed is 274625 rows, so reserving 1647750 bytes lets
  // the loop append without regrowing.
  text.reserve(65 * 65 * 65 * 6);
  for (int i = 0; i < 65 * 65 * 65; ++i) text += "0 0 0\n";
  auto r = footage::check_cube_text(text);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size, 65u);
}

TEST(CubeFile, RefusesWhatIsNotAUsableFile) {
  support::TempDir dir("look-cube-");
  auto missing = footage::parse_cube(dir.path() + "/none.cube");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "could not open " + dir.path() + "/none.cube: No such file or directory (os error 2)");

  // A folder gets the general refusal rather than an open error.
  auto folder = footage::parse_cube(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "This is not a .cube file Tarvix can use.");

  // One byte over 64 MiB is refused before anything is read.
  std::string big = (dir / "big.cube").string();
  // The comma expression first creates the empty file, then passes `big` to resize_file, which
  // extends it to 64 MiB plus 1, that is 67108865 bytes.
  std::filesystem::resize_file((support::write_file(big, ""), big), (64ull << 20) + 1);
  auto large = footage::parse_cube(big);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().text(), "This is not a .cube file Tarvix can use.");

  support::write_file(dir / "ok.cube", "TITLE \"Teal\"\nLUT_3D_SIZE 2\n" + rows(8));
  auto ok = footage::parse_cube((dir / "ok.cube").string());
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // to_json turns a parse result into its size and title.
  EXPECT_EQ(uc::dump_json(footage::to_json(*ok)), R"({"size":2,"title":"Teal"})");
}

TEST(CubePlain, WritesOnlyWhatFfmpegReadsPlainly) {
  const std::string nbsp = "\xC2\xA0";
  // The input mixes a byte-order mark, CRLF endings, a comment, lower-case keywords, the size
  // written "02", domain and input-range lines, and a row separated by a non-breaking space, with
  // rows both before and after the size line.
  std::string text = "\xEF\xBB\xBF# made by hand\r\n  title \"Warm\"\r\n" "0\t0  0\r\n" "domain_min 0 0 0\r\n" +
                     std::string("  lut_3d_size 02\r\n") + "LUT_3D_INPUT_RANGE 0.0 1.0\r\n" + "1" + nbsp +
                     "0 0\r\n" + rows(6, "0.25 +.5 1e0");
  std::string plain;
  auto r = footage::check_cube_text(text, &plain);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The rewrite puts the size first as "2", then writes DOMAIN_MIN and DOMAIN_MAX as 0 and 1, then
  // every row with single spaces and "\n". Numbers such as "+.5" and "1e0" stay as written. The
  // mark, comments and title are gone.
  EXPECT_EQ(plain,
            "LUT_3D_SIZE 2\n"
            "DOMAIN_MIN 0.0 0.0 0.0\n"
            "DOMAIN_MAX 1.0 1.0 1.0\n"
            "0 0 0\n"
            "1 0 0\n" +
                rows(6, "0.25 +.5 1e0"));
}

TEST(CubePlain, ShortensRowsFfmpegWouldCutInTwo) {
  // Each value is "0." followed by 300 fives, 302 characters in all, so the last row is over 600
  // bytes before the rewrite shortens it.
  std::string longv = "0." + std::string(300, '5');
  std::string plain;
  auto r = footage::check_cube_text("LUT_3D_SIZE 2\n" + rows(7) + longv + " " + longv + " 1\n", &plain);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NE(plain.find("\n0.5555556 0.5555556 1\n"), std::string::npos) << plain.substr(plain.size() - 60);
  size_t start = 0;
  // Walks plain line by line and checks that every line, not counting its newline, is under 511
  // bytes.
  for (size_t nl; (nl = plain.find('\n', start)) != std::string::npos; start = nl + 1) EXPECT_LT(nl - start, 511u);
}

}  // namespace
