// The name rules of the footage run: camera names, display names, media
// extensions, the project's file stem, and the project file's escaping and
// addresses. Every answer is well-formed UTF-8; escaped text holds nothing
// that XML 1.0 forbids and no bare markup; a stem is a usable file name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "footage/export/project.hpp"
#include "footage/probe/media.hpp"
#include "footage/run/job_plan.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      std::string cam = footage::camera_name("/w/Wedding", "/w/Wedding/" + input);
      FUZZ_CHECK(!cam.empty() && uc::is_valid_utf8(cam), cam);
      FUZZ_CHECK(cam.find('/') == std::string::npos, cam);
      std::string shown = footage::display_file_name(input);
      FUZZ_CHECK(uc::is_valid_utf8(shown), shown);
      (void)footage::has_media_extension(input);
      // The path vocabulary the camera name rests on: what lies below the
      // root is found below it again, and the order is a strict one.
      const std::string below = "/w/Wedding/" + input;
      FUZZ_CHECK(uc::fs::path_within(below, "/w/Wedding"), below);
      FUZZ_CHECK(uc::fs::same_path(below, below) && !uc::fs::path_less(below, below), below);
      std::string joined;
      for (auto c : uc::fs::path_components(input))
        if (c != "/" && c != ".") joined += (joined.empty() ? "" : "/") + std::string(c);
      auto rel = uc::fs::relative_below(below, "/w/Wedding");
      FUZZ_CHECK(rel.value_or("") == joined, below + " -> " + rel.value_or("(none)"));
      if (rel) FUZZ_CHECK(uc::fs::same_path(below, "/w/Wedding/" + *rel), below);
      FUZZ_CHECK(!(uc::fs::path_less(input, below) && uc::fs::path_less(below, input)), below);
      break;
    }
    case 1: {
      std::string e = footage::xml_escape(input);
      FUZZ_CHECK(uc::is_valid_utf8(e), e);
      FUZZ_CHECK(e.find('<') == std::string::npos && e.find('>') == std::string::npos, e);
      for (unsigned char c : e) FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r', e);
      FUZZ_CHECK(e.find("\xEF\xBF\xBE") == std::string::npos && e.find("\xEF\xBF\xBF") == std::string::npos, e);
      break;
    }
    case 2: {
      std::string a = footage::path_address(input);
      FUZZ_CHECK(a.rfind("file://localhost/", 0) == 0, a);
      for (unsigned char c : a)
        FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       std::string_view("-._~/:%").find(static_cast<char>(c)) != std::string_view::npos,
                   a);
      break;
    }
    default: {
      if (!uc::is_valid_utf8(input)) break;  // titles arrive as JSON text
      std::string stem = footage::project_stem(input);
      FUZZ_CHECK(!stem.empty() && uc::is_valid_utf8(stem), stem);
      FUZZ_CHECK(stem.find_first_of("\"*/:<>?\\|") == std::string::npos, stem);
      FUZZ_CHECK(stem.front() != ' ' && stem.back() != ' ', stem);
      FUZZ_CHECK(stem != "." && stem != "..", stem);
      break;
    }
  }
  return 0;
}
