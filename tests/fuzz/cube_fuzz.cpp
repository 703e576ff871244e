// The .cube check and its plain rewrite for ffmpeg. Whatever the bytes, the
// check answers; a table it accepts is rewritten into text that the check
// accepts again with the same size, that rewrites to itself, and that a
// reader working the way ffmpeg 5.1's lut3d does (512-byte line buffer,
// exact upper-case keywords at the start of a line, domain lines only after
// the size, "%f %f %f" rows) reads as the whole table. Read as ffmpeg
// applies a domain (the scale 1 / (max - min) clipped to 0..1, no offset),
// the rewrite means what the file means over its own domain, on the grid
// of the rewritten table.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "footage/look/cube.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Rows read the way ffmpeg 5.1 reads a .cube file, or -1 when it would
// refuse the file; `size` receives the size it read.
long ffmpeg_like_rows(const std::string& text, long* size) {
  size_t pos = 0;
  auto next_line = [&](std::string& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    if (end - pos > 511) end = pos + 511;  // fgets into 512 bytes
    line.assign(text, pos, end - pos);
    pos = end;
    return true;
  };
  auto skip = [](const std::string& l) {
    size_t i = 0;
    while (i < l.size() && (l[i] == ' ' || (l[i] >= '\t' && l[i] <= '\r'))) ++i;
    return i == l.size() || l[i] == '#';
  };
  std::string line;
  while (next_line(line)) {
    if (line.compare(0, 11, "LUT_3D_SIZE") != 0) continue;
    *size = std::strtol(line.c_str() + 12, nullptr, 0);
    if (*size < 2 || *size > 256) return -1;
    long rows = 0, want = *size * *size * *size;
    while (rows < want) {
      do {
        if (!next_line(line)) return -1;
        if (line.compare(0, 7, "DOMAIN_") == 0) {
          if (line.compare(7, 4, "MIN ") != 0 && line.compare(7, 4, "MAX ") != 0) return -1;
          line.clear();  // read, then the next line
        } else if (line.compare(0, 5, "TITLE") == 0) {
          line.clear();
        }
      } while (skip(line));
      float r, g, b;
      if (std::sscanf(line.c_str(), "%f %f %f", &r, &g, &b) != 3) return -1;
      ++rows;
    }
    return rows;
  }
  return -1;
}

// The rewrite graded as ffmpeg grades it against the file's own meaning,
// at up to five grid points of the rewrite a channel.
void check_meaning(const footage::CubeTable& file, const footage::CubeTable& rewrite, const std::string& plain) {
  for (size_t c = 0; c < 3; ++c)
    FUZZ_CHECK(file.domain_max[c] > file.domain_min[c], "an accepted domain is empty or inverted");
  const int n = int(file.size);
  double largest = 0;
  for (float v : file.values) largest = std::max(largest, double(std::fabs(v)));
  const double tolerance = 1e-4 * (1 + largest);
  double scale[3];
  for (size_t c = 0; c < 3; ++c) {
    float width = rewrite.domain_max[c] - rewrite.domain_min[c];
    scale[c] = std::clamp(1.0 / double(width), 0.0, 1.0);
  }
  const int picks[] = {0, 1, n / 2, n - 2, n - 1};
  for (int r : picks)
    for (int g : picks)
      for (int b : picks) {
        const int at[3] = {r, g, b};
        double by_ffmpeg[3], meant[3];
        for (size_t c = 0; c < 3; ++c) {
          double x = double(at[c]) / (n - 1);
          by_ffmpeg[c] = x * scale[c] * (n - 1);
          double lo = file.domain_min[c], hi = file.domain_max[c];
          meant[c] = (x - lo) / (hi - lo) * (n - 1);
        }
        auto got = footage::cube_at(rewrite, by_ffmpeg[0], by_ffmpeg[1], by_ffmpeg[2]);
        auto want = footage::cube_at(file, meant[0], meant[1], meant[2]);
        for (size_t c = 0; c < 3; ++c)
          FUZZ_CHECK(std::fabs(got[c] - want[c]) <= tolerance,
                     "the rewrite grades " + std::to_string(got[c]) + " where the file means " +
                         std::to_string(want[c]) + "\n" + plain.substr(0, 200));
      }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string plain;
  auto info = footage::check_cube_text(input, &plain);
  if (!info.ok()) {
    FUZZ_CHECK(!info.error().text().empty(), "an empty message");
    return 0;
  }
  FUZZ_CHECK(info->size >= 2 && info->size <= 65, std::to_string(info->size));

  std::string again;
  auto second = footage::check_cube_text(plain, &again);
  FUZZ_CHECK(second.ok(), plain.substr(0, 200) + "\n" + second.error().text());
  FUZZ_CHECK(second->size == info->size, plain.substr(0, 200));
  FUZZ_CHECK(!second->title, "the rewrite kept a title");
  FUZZ_CHECK(again == plain, "the rewrite is not its own rewrite");

  long read_size = 0;
  long rows = ffmpeg_like_rows(plain, &read_size);
  FUZZ_CHECK(read_size == long(info->size), plain.substr(0, 200));
  FUZZ_CHECK(rows == long(info->size) * info->size * info->size, plain.substr(0, 200));

  auto file = footage::read_cube_table(input);
  auto rewrite = footage::read_cube_table(plain);
  FUZZ_CHECK(file.ok() && rewrite.ok(), "the table of an accepted file does not read");
  FUZZ_CHECK(file->size == info->size && rewrite->size == info->size, plain.substr(0, 200));
  check_meaning(*file, *rewrite, plain);
  return 0;
}
