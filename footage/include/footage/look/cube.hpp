// ".cube" 3-D lookup tables: the check that a chosen file is a complete
// table of a usable size, and the plain rewrite of it that ffmpeg is given.
//
// Debian 12's ffmpeg (5.1) reads far less of the format than the check
// accepts: it refuses a byte-order mark, lower-case or indented keywords,
// rows before the size line, rows split by non-breaking spaces and lines of
// more than 511 bytes, and it silently misreads others ("LUT_3D_SIZE 010" is
// octal 8; domain lines before the size are ignored). So ffmpeg never sees
// the user's file: it gets the same table written in the one form it reads
// plainly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Checks the bytes of a .cube file. When `plain` is given and the check
// passes, it receives the table rewritten for ffmpeg: DOMAIN_MIN/DOMAIN_MAX
// when the file gives a domain or an input range, after one LUT_3D_SIZE line
// with the decimal size (ffmpeg only reads domain lines after the size), then
// one row a line, its three values as the file writes them, joined by single
// blanks. No comment and no title.
uc::Result<CubeInfo> check_cube_text(std::string_view bytes, std::string* plain = nullptr);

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
