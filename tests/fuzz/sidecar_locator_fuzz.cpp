// The sidecar locator and its raise. The first byte picks the rating to
// raise to, the rest is the sidecar's text. Offsets stay inside the text, a
// raise reads back as the rating asked for, and what the checked raise
// hands out to be written is well-formed XML that passes the check again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "core/xmp/sidecar.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using namespace uc::xmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t rating = static_cast<uint8_t>(1 + data[0] % 5);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The locator's callers only ever give it valid UTF-8 (read_sidecar
  // refuses anything else).
  if (!uc::is_valid_utf8(text)) return 0;

  const RatingLocation loc = locate_rating(text);
  if (loc.kind == RatingLocation::Rated) {
    FUZZ_CHECK(loc.value_start <= loc.value_end && loc.value_end <= text.size(), text);
    FUZZ_CHECK(loc.value >= -1 && loc.value <= 5, text);
  } else if (loc.kind == RatingLocation::Unrated) {
    FUZZ_CHECK(loc.insert_at < text.size(), text);
  }

  auto raised = raised_sidecar_text(text, rating);
  if (raised.ok() && !raised->already_rated) {
    const RatingLocation again = locate_rating(raised->text);
    FUZZ_CHECK(again.kind == RatingLocation::Rated && again.value == rating, raised->text);
  }
  auto checked = checked_raised_sidecar_text(text, rating);
  // The text locator alone can edit inside a processing instruction and so
  // break the XML; what the checked raise hands out to be written never is.
  if (checked.ok() && !checked->already_rated) {
    FUZZ_CHECK(is_well_formed_xml(checked->text), text + "\n--- raised to ---\n" + checked->text);
    FUZZ_CHECK(check_sidecar_form(checked->text, locate_rating(checked->text)).ok(), checked->text);
    FUZZ_CHECK(checked_sidecar_rating(checked->text).ok(), checked->text);
  }
  return 0;
}
