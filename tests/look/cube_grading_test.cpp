// Every form of a .cube file that the check accepts grades, once rewritten
// for ffmpeg, to the colours its table means: pixels are compared, because
// Debian's ffmpeg misreads some forms without any error.
#include <gtest/gtest.h>

#include <cstdio>

#include "fixtures.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"

namespace {

// (1 - r, b, g): linear, so tetrahedral interpolation gives it exactly.
std::string table_rows(int n, const std::string& sep = " ", const std::string& eol = "\n") {
  std::string out;
  char buf[128];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        double R = double(r) / (n - 1), G = double(g) / (n - 1), B = double(b) / (n - 1);
        std::snprintf(buf, sizeof buf, "%.6f%s%.6f%s%.6f", 1 - R, sep.c_str(), B, sep.c_str(), G);
        out += buf + eol;
      }
  return out;
}

class CubeGrading : public ::testing::Test {
 protected:
  void SetUp() override {
    lookfix::run_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v",
                     "1", "-pix_fmt", "rgb24", (dir / "src.png").string()});
    source_ = grade_in(dir.path(), "");  // without a look: the picture itself
  }

  // The picture through lut3d with the look.cube of `folder` (no look when
  // `folder` is the test folder and the chain is empty).
  std::string grade_in(const std::string& folder, const std::string& chain = "lut3d=file=look.cube:interp=tetrahedral") {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-i", (dir / "src.png").string()};
    if (!chain.empty()) argv.insert(argv.end(), {"-vf", chain});
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    uc::process::Options o;
    o.cwd = folder;
    auto r = uc::process::run(argv, o);
    if (!r.ok() || r->exit_code != 0) return "ffmpeg failed";
    return r->out;
  }

  std::string grade_staged(const std::string& cube_text) {
    auto cube = (dir / "user.cube").string();
    support::write_file(cube, cube_text);
    auto staged = footage::stage_look(cube);
    if (!staged.ok()) return "stage failed: " + staged.error().text();
    std::string out = grade_in(*staged);
    footage::remove_look_folder(*staged);
    return out;
  }

  support::TempDir dir{"look-grade-"};
  std::string source_;
};

TEST_F(CubeGrading, EveryAcceptedFormGradesAsItsTableMeans) {
  const int n = 10;
  std::string reference = grade_staged("LUT_3D_SIZE 10\n" + table_rows(n));
  ASSERT_EQ(reference.size(), source_.size());
  // The reference itself means (1 - r, b, g).
  int worst = 0;
  for (size_t i = 0; i + 2 < source_.size(); i += 3) {
    int r = uint8_t(source_[i]), g = uint8_t(source_[i + 1]), b = uint8_t(source_[i + 2]);
    worst = std::max({worst, std::abs(int(uint8_t(reference[i])) - (255 - r)),
                      std::abs(int(uint8_t(reference[i + 1])) - b), std::abs(int(uint8_t(reference[i + 2])) - g)});
  }
  EXPECT_LE(worst, 2);

  const std::string nbsp = "\xC2\xA0";
  const std::string long_comment = "# " + std::string(600, 'x') + "\n";
  struct Form {
    const char* what;
    std::string text;
  } forms[] = {
      {"size with a leading zero", "LUT_3D_SIZE 010\n" + table_rows(n)},
      {"byte-order mark", "\xEF\xBB\xBFLUT_3D_SIZE 10\n" + table_rows(n)},
      {"lower-case keywords", "title \"x\"\nlut_3d_size 10\n" + table_rows(n)},
      {"indented keywords", "  TITLE \"x\"\n\tLUT_3D_SIZE 10\n" + table_rows(n)},
      {"rows before the size", table_rows(n) + "LUT_3D_SIZE 10\n"},
      {"input range after the size", "LUT_3D_SIZE 10\nLUT_3D_INPUT_RANGE 0.0 1.0\n" + table_rows(n)},
      {"domain before the size", "DOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\nLUT_3D_SIZE 10\n" + table_rows(n)},
      {"two size lines", "LUT_3D_SIZE 4\nLUT_3D_SIZE 10\n" + table_rows(n)},
      {"a long line after the size", "LUT_3D_SIZE 10\n" + long_comment + table_rows(n)},
      {"non-breaking spaces", "LUT_3D_SIZE 10\n" + table_rows(n, nbsp)},
      {"tabs and carriage returns", "LUT_3D_SIZE 10\r\n" + table_rows(n, "\t ", "\r\n")},
  };
  for (const auto& f : forms) {
    std::string out = grade_staged(f.text);
    EXPECT_EQ(lookfix::max_difference(out, reference), 0) << f.what << ": " << out.substr(0, 60);
  }

  // Handed over byte for byte, ffmpeg reads "010" as octal 8 and grades
  // other colours without an error: the rewrite is what prevents it.
  std::filesystem::create_directories(dir / "copy");
  support::write_file(dir / "copy" / "look.cube", forms[0].text);
  std::string misread = grade_in((dir / "copy").string());
  EXPECT_GT(lookfix::max_difference(misread, reference), 16);
}

}  // namespace

namespace {

// Tables from outside the project: the LUTs Debian's kdenlive-data installs
// grade through the rewrite exactly as ffmpeg grades the files themselves.
TEST_F(CubeGrading, OutsideTablesGradeAsTheFilesThemselves) {
  const std::filesystem::path luts = "/usr/share/kdenlive/luts";
  if (!std::filesystem::is_directory(luts)) GTEST_SKIP() << "kdenlive-data is not installed (scripts/deps.sh)";
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator(luts)) {
    if (e.path().extension() != ".cube") continue;
    ++seen;
    auto info = footage::parse_cube(e.path().string());
    ASSERT_TRUE(info.ok()) << e.path() << ": " << info.error().text();
    std::filesystem::path own = dir / "own";
    std::filesystem::create_directories(own);
    std::filesystem::copy_file(e.path(), own / "look.cube", std::filesystem::copy_options::overwrite_existing);
    std::string direct = grade_in(own.string());
    ASSERT_NE(direct, "ffmpeg failed") << e.path();
    EXPECT_EQ(lookfix::max_difference(grade_staged(support::read_file(e.path())), direct), 0) << e.path();
    EXPECT_GT(lookfix::max_difference(direct, source_), 2) << e.path() << " changes nothing";
  }
  EXPECT_GE(seen, 1);
}

}  // namespace
