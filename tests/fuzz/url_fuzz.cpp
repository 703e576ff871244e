// The URL parser. The first byte picks what to do with the rest: parse it
// alone, resolve it against a fixed base, feed it to a setter, or check it
// as the service's origin. A parsed URL serialises to text that parses to
// the same URL (the Standard's round trip).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/api/url.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

void round_trip(const uc::Url& u) {
  const std::string href = u.href();
  auto again = uc::Url::parse(href);
  FUZZ_CHECK(again.ok(), href + "\n" + again.error().text());
  FUZZ_CHECK(again->href() == href, href + "\n" + again->href());
  (void)u.origin();
  (void)u.host_and_port();
  (void)u.port_or_default();
  (void)u.pathname();
  (void)u.search();
  (void)u.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const uc::Url base = *uc::Url::parse("https://user:pw@studio.example:8443/a/b/c?q=1#frag");
  switch (data[0] % 10) {
    case 0:
    case 1: {
      auto u = uc::Url::parse(input);
      if (u.ok()) round_trip(*u);
      break;
    }
    case 2:
    case 3: {
      auto u = base.join(input);
      if (u.ok()) round_trip(*u);
      break;
    }
    case 4: {
      auto origin = uc::normalize_api_origin(input);
      if (origin.ok()) {
        auto u = uc::Url::parse(*origin);
        FUZZ_CHECK(u.ok(), *origin);
        FUZZ_CHECK(uc::normalize_api_origin(*origin).ok(), *origin);
      }
      break;
    }
    default: {
      uc::Url u = base;
      switch (data[0] % 10) {
        case 5: u.set_host(input); break;
        case 6: u.set_hostname(input); break;
        case 7: u.set_port(input); break;
        case 8: u.set_pathname(input); break;
        default:
          u.set_search(input);
          u.set_hash(input);
          break;
      }
      round_trip(u);
      break;
    }
  }
  return 0;
}
