// Any text given to the sidecar locator: no crash or hang, offsets inside
// the text, and a raise of a text the parser accepts never yields one it
// refuses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "core/xmp/sidecar.hpp"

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
    if (loc.value_start > loc.value_end || loc.value_end > text.size()) abort();
    if (loc.value < -1 || loc.value > 5) abort();
  } else if (loc.kind == RatingLocation::Unrated) {
    if (loc.insert_at >= text.size()) abort();
  }

  auto raised = raised_sidecar_text(text, rating);
  if (raised.ok() && !raised->already_rated) {
    const RatingLocation again = locate_rating(raised->text);
    if (again.kind != RatingLocation::Rated || again.value != rating) abort();
    // The edit itself must not break a text the parser accepted.
    if (check_sidecar_form(text, loc).ok() && !check_sidecar_form(raised->text, again).ok()) abort();
  }
  auto checked = checked_raised_sidecar_text(text, rating);
  if (checked.ok() && !checked->already_rated && !check_sidecar_form(checked->text, locate_rating(checked->text)).ok())
    abort();
  return 0;
}
