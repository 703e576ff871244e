// The JSON records of the studio's web service.
//
// Reading is strict: a record is a JSON object; keys match exactly; a key a
// record does not name is skipped whatever its value (even repeated); a
// named key given twice or a required key missing fails; a default applies
// only to a missing key, never to null; an optional text is absent when
// missing or null; integers must be JSON integers in range.
//
// Writing keeps the declared field order; an absent optional text is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/upload_api.hpp"  // UploadSlot, CompleteOut
#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace uc {

struct UserOut {
  std::string id;
  std::string company_id;
  std::string name;
  std::string phone;
  std::string role;
};

struct CompanyOut {
  std::string id;
  std::string name;
};

struct MeOut {
  UserOut user;
  CompanyOut company;
};

struct OtpRequestOut {
  std::string phone;
  int64_t expires_in_seconds = 0;
};

struct TokenOut {
  std::string access_token;
  std::string token_type = "bearer";
  int64_t expires_in_seconds = 0;
};

struct CompanyChoice {
  std::string company_id;
  std::string company_name;
  std::string role;
};

struct OtpVerifyOut {
  std::optional<TokenOut> token;
  std::optional<std::string> selection_token;
  std::vector<CompanyChoice> companies;
};

struct FunctionOut {
  std::string id;
  std::string wedding_id;
  std::string name;
  std::optional<std::string> date;
  std::optional<std::string> start_time;
  std::optional<std::string> venue;
  int64_t position = 0;
  int64_t photo_count = 0;
};

struct WeddingOut {
  std::string id;
  std::string title;
  std::string couple_names;
  std::string status;
  std::vector<FunctionOut> functions;
};

struct AssignmentOut {
  std::string id;
  std::string function_id;
  std::string user_id;
  std::string role_label;
};

struct CameraSession {
  std::string id;
  std::string function_id;
  std::string wedding_id;
  std::string function_name;
  std::string wedding_title;
  std::string label;
  std::string status;
  std::string expires_at;
  std::string pairing_expires_at;
  std::optional<std::string> device_name;
  std::optional<std::string> last_seen_at;
  bool folder_ready = false;
  uint64_t queued = 0;
  uint64_t ready = 0;
  uint64_t processing = 0;
  uint64_t failed = 0;
  std::optional<std::string> last_error;

  bool operator==(const CameraSession&) const = default;
};
template <class V, RecordOf<CameraSession> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("function_id", r.function_id);
  v.text("wedding_id", r.wedding_id);
  v.text("function_name", r.function_name);
  v.text("wedding_title", r.wedding_title);
  v.text("label", r.label);
  v.text("status", r.status);
  v.text("expires_at", r.expires_at);
  v.text("pairing_expires_at", r.pairing_expires_at);
  v.opt_text("device_name", r.device_name);
  v.opt_text("last_seen_at", r.last_seen_at);
  v.boolean("folder_ready", r.folder_ready);
  v.u64("queued", r.queued);
  v.u64("ready", r.ready);
  v.u64("processing", r.processing);
  v.u64("failed", r.failed);
  v.opt_text("last_error", r.last_error);
}

struct CameraPaired {
  CameraSession session;
  std::string upload_token;
};

// The body of a refused answer; `detail` may be any JSON value, null too.
struct ErrorOut {
  Json detail;
};

// record_from_json<T>(value): reads one record from a JSON value already
// parsed (for example from the settings file). Errors name the problem, the
// record ("expected struct CameraSession") and, inside nested values, where.
template <class T>
Result<T> record_from_json(const Json& v);

template <> Result<UserOut> record_from_json<UserOut>(const Json& v);
template <> Result<CompanyOut> record_from_json<CompanyOut>(const Json& v);
template <> Result<MeOut> record_from_json<MeOut>(const Json& v);
template <> Result<OtpRequestOut> record_from_json<OtpRequestOut>(const Json& v);
template <> Result<TokenOut> record_from_json<TokenOut>(const Json& v);
template <> Result<CompanyChoice> record_from_json<CompanyChoice>(const Json& v);
template <> Result<OtpVerifyOut> record_from_json<OtpVerifyOut>(const Json& v);
template <> Result<FunctionOut> record_from_json<FunctionOut>(const Json& v);
template <> Result<WeddingOut> record_from_json<WeddingOut>(const Json& v);
template <> Result<AssignmentOut> record_from_json<AssignmentOut>(const Json& v);
template <> Result<CameraSession> record_from_json<CameraSession>(const Json& v);
template <> Result<CameraPaired> record_from_json<CameraPaired>(const Json& v);
template <> Result<UploadSlot> record_from_json<UploadSlot>(const Json& v);
template <> Result<CompleteOut> record_from_json<CompleteOut>(const Json& v);
template <> Result<ErrorOut> record_from_json<ErrorOut>(const Json& v);

// A JSON array of records.
template <class T>
Result<std::vector<T>> record_list_from_json(const Json& v);

// Parses an answer body for record reading, by the one strict reader
// (parse_json_marking_repeats, its parse errors without the library's tag):
// the whole text must be one JSON value with only white space after it; a
// byte-order mark is refused. A key given twice in an object is remembered
// (the last value is kept) so that a record naming that key refuses it,
// while unknown keys may repeat freely.
Result<Json> parse_answer_json(std::string_view body);

// parse_answer_json + record_from_json / record_list_from_json.
template <class T>
Result<T> decode_record(std::string_view body);
template <class T>
Result<std::vector<T>> decode_record_list(std::string_view body);

// Records in declared key order; absent optional texts as null.
Json record_to_json(const UserOut& r);
Json record_to_json(const CompanyOut& r);
Json record_to_json(const MeOut& r);
Json record_to_json(const OtpRequestOut& r);
Json record_to_json(const TokenOut& r);
Json record_to_json(const CompanyChoice& r);
Json record_to_json(const OtpVerifyOut& r);
Json record_to_json(const FunctionOut& r);
Json record_to_json(const WeddingOut& r);
Json record_to_json(const AssignmentOut& r);
Json record_to_json(const CameraSession& r);
Json record_to_json(const CameraPaired& r);
Json record_to_json(const UploadSlot& r);
Json record_to_json(const CompleteOut& r);
Json record_to_json(const ErrorOut& r);

// ---- template definitions ----

namespace detail {
// Places a nested value's failure: "missing field `x` (at functions[1])".
Error nested_error(const Error& inner, const std::string& segment);
}  // namespace detail

template <class T>
Result<std::vector<T>> record_list_from_json(const Json& v) {
  if (!v.is_array()) return Error(type_error(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  size_t i = 0;
  for (const auto& item : v) {
    auto r = record_from_json<T>(item);
    if (!r) return detail::nested_error(r.error(), "[" + std::to_string(i) + "]");
    out.push_back(std::move(*r));
    ++i;
  }
  return out;
}

template <class T>
Result<T> decode_record(std::string_view body) {
  Json v = TRY(parse_answer_json(body));
  return record_from_json<T>(v);
}

template <class T>
Result<std::vector<T>> decode_record_list(std::string_view body) {
  Json v = TRY(parse_answer_json(body));
  return record_list_from_json<T>(v);
}

}  // namespace uc
