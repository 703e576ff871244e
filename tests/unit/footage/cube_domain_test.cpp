// The domain of a .cube table: a look grades as its file means whatever
// domain the file gives, or the file is refused. Debian's ffmpeg applies a
// domain only as the scale 1 / (max - min), clipped to 0..1, so pictures
// are compared after grading through ffmpeg itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/look.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Fn = std::function<std::array<double, 3>(double, double, double)>;

// A table of `n` points a side over [lo, hi] in every channel whose value
// at (r, g, b) is f(r, g, b).
std::string table(int n, const std::array<double, 3>& lo, const std::array<double, 3>& hi, const Fn& f) {
  std::string out;
  char buf[160];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        auto at = [&](int c, int i) { return lo[c] + (hi[c] - lo[c]) * i / (n - 1); };
        auto v = f(at(0, r), at(1, g), at(2, b));
        std::snprintf(buf, sizeof buf, "%.9g %.9g %.9g\n", v[0], v[1], v[2]);
        out += buf;
      }
  return out;
}

std::array<double, 3> identity(double r, double g, double b) { return {r, g, b}; }
std::array<double, 3> swapped(double r, double g, double b) { return {1 - r, b, g}; }

const char* kBadDomain = "This .cube file has a domain Tarvix cannot use.";

}  // namespace

TEST(CubeDomain, InvertedOrEmptyDomainsAreRefusedAfterTheOtherChecks) {
  const std::string rows = table(2, {0, 0, 0}, {1, 1, 1}, identity);
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"DOMAIN_MIN 1 1 1\nDOMAIN_MAX 0 0 0\nLUT_3D_SIZE 2\n" + rows, kBadDomain},
      {"LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 0 1\n" + rows, kBadDomain},
      {"LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 1 0\n" + rows, kBadDomain},
      {"LUT_3D_SIZE 2\nDOMAIN_MAX -1 1 1\n" + rows, kBadDomain},  // below the minimum of 0 it leaves
      {"LUT_3D_SIZE 2\nDOMAIN_MIN 2 2 2\n" + rows, kBadDomain},   // above the maximum of 1 it leaves
      // The size and the rows are judged first.
      {"LUT_3D_SIZE 1\nDOMAIN_MIN 1 1 1\n0 0 0\n",
       "This .cube file's table is 1 points a side. Tarvix takes 2 to 65."},
      {"LUT_3D_SIZE 2\nDOMAIN_MIN 1 1 1\n0 0 0\n",
       "This .cube file is incomplete: it has 1 rows and its size needs 8."},
      // Lines that do not read as a domain are passed over, as before.
      {"LUT_3D_SIZE 2\nDOMAIN_MIN 1 1\nDOMAIN_MAX x 0 0\n" + rows, ""},
      {"LUT_3D_SIZE 2\nDOMAIN_MIN -0.5 0 0\nDOMAIN_MAX 1.5 1e-30 1\n" + rows, ""},
  };
  for (const auto& c : cases) {
    std::string plain;
    auto r = footage::check_cube_text(c.text, &plain);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text.substr(0, 60) << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.ok()) << c.text.substr(0, 60);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(CubeDomain, TheRewriteKeepsOnlyDomainsFfmpegAppliesExactly) {
  struct Case {
    std::string text, plain;
  } cases[] = {
      // Minimum 0 and maximum 1 or more: ffmpeg scales by 1 / max.
      {"LUT_3D_SIZE 2\nDOMAIN_MAX 2 2 4\n" + table(2, {0, 0, 0}, {2, 2, 4}, identity),
       "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 4\n" + table(2, {0, 0, 0}, {2, 2, 4}, identity)},
      {"LUT_3D_SIZE 2\n" + table(2, {0, 0, 0}, {1, 1, 1}, identity),
       "LUT_3D_SIZE 2\n" + table(2, {0, 0, 0}, {1, 1, 1}, identity)},
      // Anything else is resampled onto 0..1: an identity stays an identity.
      {"LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE -0.5 1.5\n" + table(2, {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}, identity),
       "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"},
      // A maximum below 1 holds the table's last value from there on.
      {"LUT_3D_SIZE 3\nDOMAIN_MAX 0.5 1 1\n" + table(3, {0, 0, 0}, {0.5, 1, 1}, identity),
       "LUT_3D_SIZE 3\n" + table(3, {0, 0, 0}, {1, 1, 1}, [](double r, double g, double b) {
         return std::array<double, 3>{std::min(r, 0.5), g, b};
       })},
  };
  for (const auto& c : cases) {
    std::string plain;
    auto r = footage::check_cube_text(c.text, &plain);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // The resampled rows are written shortest; compare numbers, not digits.
    auto expected = footage::read_cube_table(c.plain);
    auto got = footage::read_cube_table(plain);
    ASSERT_TRUE(expected.ok() && got.ok()) << plain.substr(0, 120);
    EXPECT_EQ(got->domain_min, expected->domain_min) << plain.substr(0, 120);
    EXPECT_EQ(got->domain_max, expected->domain_max) << plain.substr(0, 120);
    ASSERT_EQ(got->values.size(), expected->values.size());
    for (size_t i = 0; i < got->values.size(); ++i) EXPECT_NEAR(got->values[i], expected->values[i], 1e-6) << i;
    EXPECT_EQ(plain.find("DOMAIN") == std::string::npos, c.plain.find("DOMAIN") == std::string::npos) << plain;
  }
}

class CubeDomainGrading : public ::testing::Test {
 protected:
  void SetUp() override {
    run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1",
         "-pix_fmt", "rgb24", (dir_ / "src.png").string()});
    source_ = run({"ffmpeg", "-v", "error", "-nostdin", "-i", (dir_ / "src.png").string(), "-f", "rawvideo",
                   "-pix_fmt", "rgb24", "pipe:1"});
  }

  static std::string run(const std::vector<std::string>& argv, const std::string& cwd = {}) {
    uc::process::Options o;
    o.cwd = cwd;
    o.time_limit = std::chrono::seconds(60);
    auto r = uc::process::run(argv, o);
    if (!r.ok() || r->exit_code != 0) {
      ADD_FAILURE() << argv[0] << ": " << (r.ok() ? r->err : r.error().text());
      return {};
    }
    return r->out;
  }

  // The picture graded with the staged look, as the look job's lut3d stage
  // grades it.
  std::string graded(const std::string& cube_text) {
    const std::string cube = (dir_ / "user.cube").string();
    support::write_file(cube, cube_text);
    auto staged = footage::stage_look(cube);
    if (!staged.ok()) return "staging failed: " + staged.error().text();
    std::string out = run({"ffmpeg", "-v", "error", "-nostdin", "-i", (dir_ / "src.png").string(), "-vf",
                           "lut3d=file=look.cube:interp=tetrahedral", "-f", "rawvideo", "-pix_fmt", "rgb24",
                           "pipe:1"},
                          *staged);
    footage::remove_look_folder(*staged);
    return out;
  }

  support::TempDir dir_{"cube-domain-"};
  std::string source_;
};

TEST_F(CubeDomainGrading, EveryUsableDomainGradesAsTheFileMeans) {
  ASSERT_EQ(source_.size(), 64u * 48 * 3);
  struct Case {
    const char* what;
    std::string text;
    Fn means;  // on 0..1 values of the source
  } cases[] = {
      {"identity over 0..2",
       "LUT_3D_SIZE 5\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 2 2 2\n" + table(5, {0, 0, 0}, {2, 2, 2}, identity), identity},
      {"identity over -0.5..1.5",
       "LUT_3D_SIZE 5\nDOMAIN_MIN -0.5 -0.5 -0.5\nDOMAIN_MAX 1.5 1.5 1.5\n" +
           table(5, {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}, identity),
       identity},
      {"input range -0.5..1.5",
       "LUT_3D_SIZE 5\nLUT_3D_INPUT_RANGE -0.5 1.5\n" + table(5, {-0.5, -0.5, -0.5}, {1.5, 1.5, 1.5}, identity),
       identity},
      {"a swap over a domain of its own per channel",
       "LUT_3D_SIZE 9\nDOMAIN_MIN -1 -0.5 0\nDOMAIN_MAX 1 1.5 3\n" + table(9, {-1, -0.5, 0}, {1, 1.5, 3}, swapped),
       swapped},
      {"identity over 0..0.5, held above",
       "LUT_3D_SIZE 9\nDOMAIN_MAX 0.5 0.5 0.5\n" + table(9, {0, 0, 0}, {0.5, 0.5, 0.5}, identity),
       [](double r, double g, double b) {
         return std::array<double, 3>{std::min(r, 0.5), std::min(g, 0.5), std::min(b, 0.5)};
       }},
  };
  for (const auto& c : cases) {
    std::string out = graded(c.text);
    ASSERT_EQ(out.size(), source_.size()) << c.what << ": " << out.substr(0, 80);
    int worst = 0;
    for (size_t i = 0; i + 2 < source_.size(); i += 3) {
      auto want =
          c.means(uint8_t(source_[i]) / 255.0, uint8_t(source_[i + 1]) / 255.0, uint8_t(source_[i + 2]) / 255.0);
      for (size_t k = 0; k < 3; ++k)
        worst = std::max(worst, std::abs(int(uint8_t(out[i + k])) - int(want[k] * 255 + 0.5)));
    }
    EXPECT_LE(worst, 2) << c.what;
  }
}

TEST_F(CubeDomainGrading, ResamplingInterpolatesAsLut3dDoes) {
  // A table without any order in it, where each interpolation gives other
  // colours: every pixel ffmpeg grades with it is the table's value there.
  const int n = 5;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  std::string rows;
  char buf[96];
  for (int i = 0; i < n * n * n; ++i) {
    std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", u(rng), u(rng), u(rng));
    rows += buf;
  }
  const std::string text = "LUT_3D_SIZE 5\n" + rows;
  std::string pixels;
  for (int i = 0; i < 64 * 64 * 3; ++i) pixels += char(rng() & 0xFF);
  support::write_file(dir_ / "noise.rgb", pixels);
  support::write_file(dir_ / "look.cube", text);
  std::string out = run({"ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "64x64",
                         "-i", (dir_ / "noise.rgb").string(), "-vf", "lut3d=file=look.cube:interp=tetrahedral", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                        dir_.path());
  ASSERT_EQ(out.size(), pixels.size());
  auto table = footage::read_cube_table(text);
  ASSERT_TRUE(table.ok());
  int worst = 0;
  for (size_t i = 0; i + 2 < pixels.size(); i += 3) {
    auto v = footage::cube_at(*table, uint8_t(pixels[i]) / 255.0 * (n - 1), uint8_t(pixels[i + 1]) / 255.0 * (n - 1),
                              uint8_t(pixels[i + 2]) / 255.0 * (n - 1));
    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(uint8_t(out[i + k])) - int(v[k] * 255)));
  }
  EXPECT_LE(worst, 1);
}
