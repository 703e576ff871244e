// The service's answer records and the detail of its refusals. The first
// byte picks the record type, the rest is the answer body. A record read is written and read again to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/api/client.hpp"
#include "core/api/records.hpp"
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
      // The detail of a refusal: the service's text, or the body itself.
      std::string detail = uc::error_detail(body);
      (void)uc::http_error(400, detail).text();
      break;
    }
  }
  return 0;
}
