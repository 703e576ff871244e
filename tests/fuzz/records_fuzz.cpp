// The service's answer records and the detail of its refusals. The first
// byte picks the record type, the rest is the answer body. A record read is written and read again to the
// same text; a refusal is shown as one bounded line without the client's secrets.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/api/client.hpp"
#include "core/api/records.hpp"
#include "core/api/secrets.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

template <class T>
void one(std::string_view body) {
  auto r = uc::decode_record<T>(body);
  if (!r.ok()) {
    FUZZ_CHECK(!r.error().text().empty(), "an empty error text");
    return;
  }
  const std::string written = uc::dump_json(uc::record_to_json(*r));
  auto again = uc::decode_record<T>(written);
  FUZZ_CHECK(again.ok(), written + "\n" + again.error().text());
  FUZZ_CHECK(uc::dump_json(uc::record_to_json(*again)) == written, written);
}

template <class T>
void list(std::string_view body) {
  auto r = uc::decode_record_list<T>(body);
  if (!r.ok()) return;
  uc::Json arr = uc::Json::array();
  for (const auto& item : *r) arr.push_back(uc::record_to_json(item));
  auto again = uc::decode_record_list<T>(uc::dump_json(arr));
  FUZZ_CHECK(again.ok() && again->size() == r->size(), uc::dump_json(arr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 19) {
    case 0: one<uc::UserOut>(body); break;
    case 1: one<uc::CompanyOut>(body); break;
    case 2: one<uc::MeOut>(body); break;
    case 3: one<uc::OtpRequestOut>(body); break;
    case 4: one<uc::TokenOut>(body); break;
    case 5: one<uc::CompanyChoice>(body); break;
    case 6: one<uc::OtpVerifyOut>(body); break;
    case 7: one<uc::FunctionOut>(body); break;
    case 8: one<uc::WeddingOut>(body); break;
    case 9: one<uc::AssignmentOut>(body); break;
    case 10: one<uc::CameraSession>(body); break;
    case 11: one<uc::CameraPaired>(body); break;
    case 12: one<uc::UploadSlot>(body); break;
    case 13: one<uc::CompleteOut>(body); break;
    case 14: one<uc::ErrorOut>(body); break;
    case 15: list<uc::WeddingOut>(body); break;
    case 16: list<uc::AssignmentOut>(body); break;
    case 17: list<uc::UploadSlot>(body); break;
    case 18: {
      // The detail of a refusal: the service's text, or the body itself,
      // shown as one line of at most kDetailChars characters in which no
      // secret stands as a word of its own (before the cut, which may end
      // the line inside a word).
      std::string detail = uc::error_detail(body);
      (void)uc::http_error(400, detail).text();
      const auto secrets = std::make_shared<const std::vector<std::string>>(
          uc::secret_list({"test-token", "c3R1ZGlvOnB3", std::string(body.substr(0, 6))}));
      const std::string hidden = uc::hide_secrets(uc::one_line(uc::lossy_utf8(detail)), *secrets);
      for (const auto& secret : *secrets)
        FUZZ_CHECK(std::string(uc::kHidden).find(secret) != std::string::npos ||
                       secret.find_first_of("[]") != std::string::npos || !uc::holds_secret(hidden, secret),
                   secret + "\n" + hidden);
      auto refused = uc::read_answer<uc::MeOut>(uc::HttpAnswer{403, std::string(body), true, "", secrets});
      FUZZ_CHECK(!refused.ok(), "a refusal read as a record");
      const std::string& shown = refused.error().detail();
      FUZZ_CHECK(uc::one_line(shown) == shown, shown);
      FUZZ_CHECK(uc::code_points(shown).size() <= uc::kDetailChars, shown);
      FUZZ_CHECK(refused.error().text() == "403 Forbidden: " + shown, refused.error().text());
      break;
    }
  }
  return 0;
}
