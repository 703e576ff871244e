// The .cube check and its plain rewrite for ffmpeg. Whatever the bytes, the
// check answers; a table it accepts is rewritten into text that the check
// accepts again with the same size, that rewrites to itself, and that a
// reader working the way ffmpeg 5.1's lut3d does (512-byte line buffer,
// exact upper-case keywords at the start of a line, domain lines only after
// the size, "%f %f %f" rows) reads as the whole table.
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
  return 0;
}
