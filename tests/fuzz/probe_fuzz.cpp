// ffprobe's answer (read once, for the footage run and the look alike) and
// the date-time texts cameras write. The first byte picks the reader (even:
// the answer); the rest is its input. Whatever the bytes, the readers
// answer; a clip the footage run accepts has a duration above zero and a
// usable rate, and a clip without video has none of a picture's facts; a
// look's clip has a duration above zero and a colour matrix ffmpeg knows,
// and is a clip the footage run accepts with the same picture and length.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  if (data[0] % 2 == 0) {
    auto probe = footage::read_probe_output(input);
    auto clip = footage::clip_from_probe(input, 1714558830.0, "/w", "/w/Cam/a.mp4");
    FUZZ_CHECK(clip.ok() == (probe.ok() && probe->duration.has_value()), std::string(input));
    if (!clip.ok()) return 0;
    FUZZ_CHECK(clip->duration > 0, std::string(input));
    FUZZ_CHECK(clip->fps_num > 0 && clip->fps_den > 0, std::string(input));
    FUZZ_CHECK(clip->camera == "Cam", clip->camera);
    if (!clip->has_video)
      FUZZ_CHECK(clip->width == 0 && clip->height == 0 && clip->fps_num == 25 && clip->fps_den == 1, std::string(input));
    auto info = footage::look_clip_info(*probe);
    if (!info) {
      FUZZ_CHECK(!clip->has_video, std::string(input));
      return 0;
    }
    FUZZ_CHECK(info->duration > 0 && info->duration == clip->duration, std::string(input));
    FUZZ_CHECK(clip->has_video && info->width == clip->width && info->height == clip->height, std::string(input));
    for (const char* m : {"bt709", "bt2020", "bt470", "smpte170m", "smpte240m"})
      if (info->matrix == m) return 0;
    FUZZ_CHECK(false, info->matrix);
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
