#include "core/api/records.hpp"

namespace uc {

namespace {

// Arrays and objects nested deeper than this do not read.
constexpr size_t kMaxDepth = 128;

// A key given twice in one object leaves this mark beside it. The mark
// starts with a byte that never occurs in valid UTF-8, so no key of a parsed
// document can look like one.
const std::string kDupMark = "\xff";

bool is_mark(const std::string& key) { return !key.empty() && key[0] == '\xff'; }

// Builds the document like nlohmann's own DOM parser, but notes keys given
// twice instead of silently keeping the last.
class AnswerSax : public nlohmann::json_sax<Json> {
 public:
  Json root;
  std::string error;

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json(v)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) obj[kDupMark + k] = true;
    keys_.back() = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: ..."
    auto pos = error.find("] ");
    if (error.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) error = error.substr(pos + 2);
    return false;
  }

 private:
  // Places a value where the parser is: the root, the end of an array, or
  // the current key of an object (replacing an earlier value of that key).
  Json* place(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    Json& slot = top[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // Writing or copying a value recurses once per level: an answer nested
    // without bound would overflow the stack, so it counts as unreadable.
    if (stack_.size() + 1 >= kMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    Json* p = place(std::move(v));
    stack_.push_back(p);
    keys_.emplace_back();
    return true;
  }

  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
};

// A record's view of one JSON object: checks the object, and refuses a
// named key that the answer gave twice before reading it.
class Fields {
 public:
  static Result<Fields> of(const Json& v, const char* record) {
    if (!v.is_object()) return Error(type_error(v, std::string("struct ") + record));
    return Fields(v);
  }

  Result<std::string> text(const char* key) const {
    TRY_VOID(once(key));
    return field_string(obj_, key);
  }
  Result<std::string> text_or(const char* key, const char* dflt) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key)) return std::string(dflt);
    return as_string(obj_.at(key));
  }
  Result<std::optional<std::string>> opt_text(const char* key) const {
    TRY_VOID(once(key));
    return field_opt_string(obj_, key);
  }
  Result<bool> boolean(const char* key) const {
    TRY_VOID(once(key));
    return field_bool(obj_, key);
  }
  Result<int64_t> i64(const char* key) const {
    TRY_VOID(once(key));
    return field_i64(obj_, key);
  }
  Result<int64_t> i64_or(const char* key, int64_t dflt) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key)) return dflt;
    return as_i64(obj_.at(key));
  }
  Result<uint64_t> u64(const char* key) const {
    TRY_VOID(once(key));
    return field_u64(obj_, key);
  }
  template <class T>
  Result<T> record(const char* key) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key)) return Error(std::string("missing field `") + key + "`");
    auto r = record_from_json<T>(obj_.at(key));
    if (!r) return detail::nested_error(r.error(), key);
    return r;
  }
  template <class T>
  Result<std::optional<T>> opt_record(const char* key) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key) || obj_.at(key).is_null()) return std::optional<T>();
    auto r = record_from_json<T>(obj_.at(key));
    if (!r) return detail::nested_error(r.error(), key);
    return std::optional<T>(std::move(*r));
  }
  template <class T>
  Result<std::vector<T>> list_or_empty(const char* key) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key)) return std::vector<T>();
    auto r = record_list_from_json<T>(obj_.at(key));
    if (!r) return detail::nested_error(r.error(), key);
    return r;
  }
  Result<Json> any(const char* key) const {
    TRY_VOID(once(key));
    if (!obj_.contains(key)) return Error(std::string("missing field `") + key + "`");
    return strip_duplicate_marks(obj_.at(key));
  }

 private:
  explicit Fields(const Json& v) : obj_(v) {}
  Status once(const char* key) const {
    if (obj_.contains(kDupMark + key)) return Error(std::string("duplicate field `") + key + "`");
    return {};
  }
  const Json& obj_;
};


}  // namespace

namespace detail {
Error nested_error(const Error& inner, const std::string& segment) {
  static const std::string kAt = " (at ";
  std::string msg = inner.message();
  auto pos = msg.rfind(kAt);
  if (pos != std::string::npos && !msg.empty() && msg.back() == ')') {
    std::string rest = msg.substr(pos + kAt.size());
    std::string sep = (!rest.empty() && rest[0] == '[') ? "" : ".";
    msg = msg.substr(0, pos) + kAt + segment + sep + rest;
  } else {
    msg += kAt + segment + ")";
  }
  return Error(msg);
}
}  // namespace detail

Result<Json> parse_answer_json(std::string_view body) {
  if (body.size() >= 3 && static_cast<unsigned char>(body[0]) == 0xEF &&
      static_cast<unsigned char>(body[1]) == 0xBB && static_cast<unsigned char>(body[2]) == 0xBF) {
    return Error("expected value at line 1 column 1 (byte-order mark)");
  }
  AnswerSax sax;
  bool ok = false;
  try {
    ok = Json::sax_parse(body.begin(), body.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  if (!ok) return Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

Json strip_duplicate_marks(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_mark(it.key())) continue;
      out[it.key()] = strip_duplicate_marks(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(strip_duplicate_marks(item));
    return out;
  }
  return v;
}

// ---- readers ----

template <>
Result<UserOut> record_from_json<UserOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "UserOut"));
  UserOut r;
  r.id = TRY(f.text("id"));
  r.company_id = TRY(f.text("company_id"));
  r.name = TRY(f.text("name"));
  r.phone = TRY(f.text("phone"));
  r.role = TRY(f.text("role"));
  return r;
}

template <>
Result<CompanyOut> record_from_json<CompanyOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "CompanyOut"));
  CompanyOut r;
  r.id = TRY(f.text("id"));
  r.name = TRY(f.text("name"));
  return r;
}

template <>
Result<MeOut> record_from_json<MeOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "MeOut"));
  MeOut r;
  r.user = TRY(f.record<UserOut>("user"));
  r.company = TRY(f.record<CompanyOut>("company"));
  return r;
}

template <>
Result<OtpRequestOut> record_from_json<OtpRequestOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "OtpRequestOut"));
  OtpRequestOut r;
  r.phone = TRY(f.text("phone"));
  r.expires_in_seconds = TRY(f.i64("expires_in_seconds"));
  return r;
}

template <>
Result<TokenOut> record_from_json<TokenOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "TokenOut"));
  TokenOut r;
  r.access_token = TRY(f.text("access_token"));
  r.token_type = TRY(f.text_or("token_type", "bearer"));
  r.expires_in_seconds = TRY(f.i64_or("expires_in_seconds", 0));
  return r;
}

template <>
Result<CompanyChoice> record_from_json<CompanyChoice>(const Json& v) {
  auto f = TRY(Fields::of(v, "CompanyChoice"));
  CompanyChoice r;
  r.company_id = TRY(f.text("company_id"));
  r.company_name = TRY(f.text("company_name"));
  r.role = TRY(f.text("role"));
  return r;
}

template <>
Result<OtpVerifyOut> record_from_json<OtpVerifyOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "OtpVerifyOut"));
  OtpVerifyOut r;
  r.token = TRY(f.opt_record<TokenOut>("token"));
  r.selection_token = TRY(f.opt_text("selection_token"));
  r.companies = TRY(f.list_or_empty<CompanyChoice>("companies"));
  return r;
}

template <>
Result<FunctionOut> record_from_json<FunctionOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "FunctionOut"));
  FunctionOut r;
  r.id = TRY(f.text("id"));
  r.wedding_id = TRY(f.text("wedding_id"));
  r.name = TRY(f.text("name"));
  r.date = TRY(f.opt_text("date"));
  r.start_time = TRY(f.opt_text("start_time"));
  r.venue = TRY(f.opt_text("venue"));
  r.position = TRY(f.i64_or("position", 0));
  r.photo_count = TRY(f.i64_or("photo_count", 0));
  return r;
}

template <>
Result<WeddingOut> record_from_json<WeddingOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "WeddingOut"));
  WeddingOut r;
  r.id = TRY(f.text("id"));
  r.title = TRY(f.text("title"));
  r.couple_names = TRY(f.text_or("couple_names", ""));
  r.status = TRY(f.text_or("status", ""));
  r.functions = TRY(f.list_or_empty<FunctionOut>("functions"));
  return r;
}

template <>
Result<AssignmentOut> record_from_json<AssignmentOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "AssignmentOut"));
  AssignmentOut r;
  r.id = TRY(f.text("id"));
  r.function_id = TRY(f.text("function_id"));
  r.user_id = TRY(f.text("user_id"));
  r.role_label = TRY(f.text_or("role_label", ""));
  return r;
}

template <>
Result<CameraSession> record_from_json<CameraSession>(const Json& v) {
  auto f = TRY(Fields::of(v, "CameraSession"));
  CameraSession r;
  r.id = TRY(f.text("id"));
  r.function_id = TRY(f.text("function_id"));
  r.wedding_id = TRY(f.text("wedding_id"));
  r.function_name = TRY(f.text("function_name"));
  r.wedding_title = TRY(f.text("wedding_title"));
  r.label = TRY(f.text("label"));
  r.status = TRY(f.text("status"));
  r.expires_at = TRY(f.text("expires_at"));
  r.pairing_expires_at = TRY(f.text("pairing_expires_at"));
  r.device_name = TRY(f.opt_text("device_name"));
  r.last_seen_at = TRY(f.opt_text("last_seen_at"));
  r.folder_ready = TRY(f.boolean("folder_ready"));
  r.queued = TRY(f.u64("queued"));
  r.ready = TRY(f.u64("ready"));
  r.processing = TRY(f.u64("processing"));
  r.failed = TRY(f.u64("failed"));
  r.last_error = TRY(f.opt_text("last_error"));
  return r;
}

template <>
Result<CameraPaired> record_from_json<CameraPaired>(const Json& v) {
  auto f = TRY(Fields::of(v, "CameraPaired"));
  CameraPaired r;
  r.session = TRY(f.record<CameraSession>("session"));
  r.upload_token = TRY(f.text("upload_token"));
  return r;
}

template <>
Result<UploadSlot> record_from_json<UploadSlot>(const Json& v) {
  auto f = TRY(Fields::of(v, "UploadSlot"));
  UploadSlot r;
  r.photo_id = TRY(f.text("photo_id"));
  r.filename = TRY(f.text("filename"));
  r.upload_url = TRY(f.text("upload_url"));
  r.key = TRY(f.text("key"));
  return r;
}

template <>
Result<CompleteOut> record_from_json<CompleteOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "CompleteOut"));
  CompleteOut r;
  r.queued = TRY(f.u64("queued"));
  return r;
}

template <>
Result<ErrorOut> record_from_json<ErrorOut>(const Json& v) {
  auto f = TRY(Fields::of(v, "ErrorOut"));
  ErrorOut r;
  r.detail = TRY(f.any("detail"));
  return r;
}

// ---- writers ----

Json record_to_json(const UserOut& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["company_id"] = r.company_id;
  j["name"] = r.name;
  j["phone"] = r.phone;
  j["role"] = r.role;
  return j;
}

Json record_to_json(const CompanyOut& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  return j;
}

Json record_to_json(const MeOut& r) {
  Json j = Json::object();
  j["user"] = record_to_json(r.user);
  j["company"] = record_to_json(r.company);
  return j;
}

Json record_to_json(const OtpRequestOut& r) {
  Json j = Json::object();
  j["phone"] = r.phone;
  j["expires_in_seconds"] = r.expires_in_seconds;
  return j;
}

Json record_to_json(const TokenOut& r) {
  Json j = Json::object();
  j["access_token"] = r.access_token;
  j["token_type"] = r.token_type;
  j["expires_in_seconds"] = r.expires_in_seconds;
  return j;
}

Json record_to_json(const CompanyChoice& r) {
  Json j = Json::object();
  j["company_id"] = r.company_id;
  j["company_name"] = r.company_name;
  j["role"] = r.role;
  return j;
}

Json record_to_json(const OtpVerifyOut& r) {
  Json j = Json::object();
  j["token"] = r.token ? record_to_json(*r.token) : Json(nullptr);
  j["selection_token"] = uc::json_or_null(r.selection_token);
  Json list = Json::array();
  for (const auto& c : r.companies) list.push_back(record_to_json(c));
  j["companies"] = std::move(list);
  return j;
}

Json record_to_json(const FunctionOut& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["wedding_id"] = r.wedding_id;
  j["name"] = r.name;
  j["date"] = uc::json_or_null(r.date);
  j["start_time"] = uc::json_or_null(r.start_time);
  j["venue"] = uc::json_or_null(r.venue);
  j["position"] = r.position;
  j["photo_count"] = r.photo_count;
  return j;
}

Json record_to_json(const WeddingOut& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["title"] = r.title;
  j["couple_names"] = r.couple_names;
  j["status"] = r.status;
  Json list = Json::array();
  for (const auto& f : r.functions) list.push_back(record_to_json(f));
  j["functions"] = std::move(list);
  return j;
}

Json record_to_json(const AssignmentOut& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["function_id"] = r.function_id;
  j["user_id"] = r.user_id;
  j["role_label"] = r.role_label;
  return j;
}

Json record_to_json(const CameraSession& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["function_id"] = r.function_id;
  j["wedding_id"] = r.wedding_id;
  j["function_name"] = r.function_name;
  j["wedding_title"] = r.wedding_title;
  j["label"] = r.label;
  j["status"] = r.status;
  j["expires_at"] = r.expires_at;
  j["pairing_expires_at"] = r.pairing_expires_at;
  j["device_name"] = uc::json_or_null(r.device_name);
  j["last_seen_at"] = uc::json_or_null(r.last_seen_at);
  j["folder_ready"] = r.folder_ready;
  j["queued"] = r.queued;
  j["ready"] = r.ready;
  j["processing"] = r.processing;
  j["failed"] = r.failed;
  j["last_error"] = uc::json_or_null(r.last_error);
  return j;
}

Json record_to_json(const CameraPaired& r) {
  Json j = Json::object();
  j["session"] = record_to_json(r.session);
  j["upload_token"] = r.upload_token;
  return j;
}

Json record_to_json(const UploadSlot& r) {
  Json j = Json::object();
  j["photo_id"] = r.photo_id;
  j["filename"] = r.filename;
  j["upload_url"] = r.upload_url;
  j["key"] = r.key;
  return j;
}

Json record_to_json(const CompleteOut& r) {
  Json j = Json::object();
  j["queued"] = r.queued;
  return j;
}

Json record_to_json(const ErrorOut& r) {
  Json j = Json::object();
  j["detail"] = r.detail;
  return j;
}

}  // namespace uc
