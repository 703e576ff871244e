// The settings file reader: any bytes either give a record or an error, and
// a record read is written back to a file that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/settings/settings.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto s = app::parse_settings(bytes);
  if (!s.ok()) {
    FUZZ_CHECK(!s.error().text().empty(), "an empty error text");
    return 0;
  }
  auto text = app::settings_file_text(*s);
  if (!text.ok()) return 0;  // a job folder that is not UTF-8 cannot be written
  auto again = app::parse_settings(*text);
  FUZZ_CHECK(again.ok(), *text + "\n" + again.error().text());
  FUZZ_CHECK(*again == *s, *text);
  return 0;
}
