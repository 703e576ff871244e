// ffprobe's answer (as the footage run and the look read it) and the
// date-time texts cameras write. The first byte picks the reader; the rest
// is its input. Whatever the bytes, the readers answer; a clip they accept
// has a duration above zero and a usable rate, and a clip without video has
// none of a picture's facts; a look's clip has a duration above zero and a
// colour matrix ffmpeg knows.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "footage/look/look.hpp"
#include "footage/probe/probe.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool same(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] == 2) {
    auto json = uc::parse_json_strict(input);
    if (!json.ok()) return 0;
    auto info = footage::look_clip_info(*json);
    if (!info) return 0;
    FUZZ_CHECK(info->duration > 0, std::string(input));
    for (const char* m : {"bt709", "bt2020", "bt470", "smpte170m", "smpte240m"})
      if (info->matrix == m) return 0;
    FUZZ_CHECK(false, info->matrix);
    return 0;
  }
  if (data[0] % 2 == 0) {
    auto clip = footage::clip_from_probe(input, 1714558830.0, "/w", "/w/Cam/a.mp4");
    if (!clip.ok()) return 0;
    FUZZ_CHECK(clip->duration > 0, std::string(input));
    FUZZ_CHECK(clip->fps_num > 0 && clip->fps_den > 0, std::string(input));
    FUZZ_CHECK(clip->camera == "Cam", clip->camera);
    if (!clip->has_video)
      FUZZ_CHECK(clip->width == 0 && clip->height == 0 && clip->fps_num == 25 && clip->fps_den == 1, std::string(input));
    return 0;
  }
  std::string text(input);
  auto value = footage::parse_timestamp(text);
  // Blanks around the text and trailing "Z"s change nothing when the text
  // itself ends in a digit.
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') {
    auto padded = footage::parse_timestamp(" \t" + text + "ZZ \n");
    FUZZ_CHECK(same(value, padded), text);
  }
  return 0;
}
