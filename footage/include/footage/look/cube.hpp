// ".cube" 3-D lookup tables: the check that a chosen file is a complete
// table of a usable size, and the plain rewrite of it that ffmpeg is given.
//
// Debian 12's ffmpeg (5.1) reads far less of the format than the check
// accepts: it refuses a byte-order mark, lower-case or indented keywords,
// rows before the size line, rows split by non-breaking spaces and lines of
// more than 511 bytes, and it silently misreads others ("LUT_3D_SIZE 010" is
// octal 8; domain lines before the size are ignored; of a domain it applies
// only the scale 1 / (max - min), clipped to 0..1, never the minimum). So
// ffmpeg never sees the user's file: it gets the same table written in the
// one form it reads plainly, resampled onto 0..1 where its domain is one
// ffmpeg would misplace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace footage {

inline constexpr uint32_t kMaxCubeSize = 65;
inline constexpr uint64_t kMaxCubeFileBytes = 64ull << 20;

struct CubeInfo {
  uint32_t size = 0;
  std::optional<std::string> title;
};

uc::Json to_json(const CubeInfo& info);

// Checks the bytes of a .cube file. A domain (DOMAIN_MIN/DOMAIN_MAX, or
// LUT_3D_INPUT_RANGE for all three channels; 0..1 where the file gives none)
// whose maximum is not above its minimum in every channel fails with "This
// .cube file has a domain Tarvix cannot use.", after the other checks.
// When `plain` is given and the check passes, it receives the table
// rewritten for ffmpeg: one LUT_3D_SIZE line with the decimal size, then
// - for a domain whose minimum is 0 and whose maximum is at least 1 in
//   every channel: DOMAIN_MIN/DOMAIN_MAX when the file gives them (ffmpeg
//   only reads domain lines after the size), then one row a line, with the
//   numbers of both as the file writes them, joined by single blanks;
// - for any other domain: no domain line and the table sampled on an even
//   grid over 0..1 at the same size, each point interpolated from the file's
//   table as lut3d does (tetrahedral), so the look grades as the file means.
// No comment and no title.
uc::Result<CubeInfo> check_cube_text(std::string_view bytes, std::string* plain = nullptr);

// A checked table as the file means it: rows of three values with red
// changing fastest, over its domain.
struct CubeTable {
  uint32_t size = 0;
  std::array<float, 3> domain_min{0, 0, 0};
  std::array<float, 3> domain_max{1, 1, 1};
  std::vector<float> values;  // size^3 rows of r, g, b
};
uc::Result<CubeTable> read_cube_table(std::string_view bytes);

// The table's value at a point given in table coordinates (0 .. size-1 in
// each channel, clamped there), interpolated as ffmpeg's lut3d does with
// interp=tetrahedral.
using Rgb = std::array<double, 3>;
Rgb cube_at(const CubeTable& table, double r, double g, double b);

// Reads and checks the file at `path`; changes nothing.
uc::Result<CubeInfo> parse_cube(const std::string& path);

// Reads and checks the file and answers its plain rewrite (above). The
// check's messages stand alone; a file that cannot be opened or read fails
// with `read_failure` caused by the system's error.
struct PlainCube {
  CubeInfo info;
  std::string text;
};
uc::Result<PlainCube> read_plain_cube(const std::string& path, const char* read_failure);

}  // namespace footage
