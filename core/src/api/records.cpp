#include "core/api/records.hpp"

#include "common/record.hpp"

namespace uc {

namespace {

// A record's view of one object of an answer: the object is checked, and a
// key the record reads that the answer gave twice is refused.
class Fields : public FieldView {
 public:
  static Result<Fields> of(const Json& v, const char* record) {
    if (!v.is_object()) return Error(type_error(v, std::string("struct ") + record));
    return Fields(v);
  }

  template <class T>
  Result<T> record(const char* key) const {
    const Json* v = TRY(required(key));
    auto r = record_from_json<T>(*v);
    if (!r) return detail::nested_error(r.error(), key);
    return r;
  }
  template <class T>
  Result<std::optional<T>> opt_record(const char* key) const {
    const Json* v = TRY(find(key));
    if (!v || v->is_null()) return std::optional<T>();
    auto r = record_from_json<T>(*v);
    if (!r) return detail::nested_error(r.error(), key);
    return std::optional<T>(std::move(*r));
  }
  template <class T>
  Result<std::vector<T>> list_or_empty(const char* key) const {
    const Json* v = TRY(find(key));
    if (!v) return std::vector<T>();
    auto r = record_list_from_json<T>(*v);
    if (!r) return detail::nested_error(r.error(), key);
    return r;
  }

 private:
  explicit Fields(const Json& v) : FieldView(v) {}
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
  return parse_json_marking_repeats(body, JsonErrorText::Untagged);
}

// ---- one field list per record ----
//
// Each record names its fields once, in declared order (the kinds are those
// of common/record.hpp); the reader below and the one writer of records both
// walk that list. As the service's answers are read, a kind is:
//   text(key, m)            a required text
//   text(key, m, dflt)      a text with a default for a missing key
//   opt_text(key, m)        an optional text (missing or null: absent)
//   boolean(key, m)         a required boolean
//   i64(key, m[, dflt])     an integer, required or with a default
//   u64(key, m)             a required unsigned integer
//   record(key, m)          a required nested record
//   opt_record(key, m)      an optional nested record (missing or null)
//   list(key, m)            a list of records, empty when missing
//   any(key, m)             any JSON value, required

template <class V, RecordOf<UserOut> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("company_id", r.company_id);
  v.text("name", r.name);
  v.text("phone", r.phone);
  v.text("role", r.role);
}

template <class V, RecordOf<CompanyOut> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("name", r.name);
}

template <class V, RecordOf<MeOut> R>
void fields(V& v, R& r) {
  v.record("user", r.user);
  v.record("company", r.company);
}

template <class V, RecordOf<OtpRequestOut> R>
void fields(V& v, R& r) {
  v.text("phone", r.phone);
  v.i64("expires_in_seconds", r.expires_in_seconds);
}

template <class V, RecordOf<TokenOut> R>
void fields(V& v, R& r) {
  v.text("access_token", r.access_token);
  v.text("token_type", r.token_type, "bearer");
  v.i64("expires_in_seconds", r.expires_in_seconds, 0);
}

template <class V, RecordOf<CompanyChoice> R>
void fields(V& v, R& r) {
  v.text("company_id", r.company_id);
  v.text("company_name", r.company_name);
  v.text("role", r.role);
}

template <class V, RecordOf<OtpVerifyOut> R>
void fields(V& v, R& r) {
  v.opt_record("token", r.token);
  v.opt_text("selection_token", r.selection_token);
  v.list("companies", r.companies);
}

template <class V, RecordOf<FunctionOut> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("wedding_id", r.wedding_id);
  v.text("name", r.name);
  v.opt_text("date", r.date);
  v.opt_text("start_time", r.start_time);
  v.opt_text("venue", r.venue);
  v.i64("position", r.position, 0);
  v.i64("photo_count", r.photo_count, 0);
}

template <class V, RecordOf<WeddingOut> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("title", r.title);
  v.text("couple_names", r.couple_names, "");
  v.text("status", r.status, "");
  v.list("functions", r.functions);
}

template <class V, RecordOf<AssignmentOut> R>
void fields(V& v, R& r) {
  v.text("id", r.id);
  v.text("function_id", r.function_id);
  v.text("user_id", r.user_id);
  v.text("role_label", r.role_label, "");
}

// CameraSession's list is in the header: the settings file holds one.

template <class V, RecordOf<CameraPaired> R>
void fields(V& v, R& r) {
  v.record("session", r.session);
  v.text("upload_token", r.upload_token);
}

template <class V, RecordOf<UploadSlot> R>
void fields(V& v, R& r) {
  v.text("photo_id", r.photo_id);
  v.text("filename", r.filename);
  v.text("upload_url", r.upload_url);
  v.text("key", r.key);
}

template <class V, RecordOf<CompleteOut> R>
void fields(V& v, R& r) {
  v.u64("queued", r.queued);
}

template <class V, RecordOf<ErrorOut> R>
void fields(V& v, R& r) {
  v.any("detail", r.detail);
}

namespace {

// Fills a record from its fields in list order; the first failure stops
// the reading and is the record's error.
class Reader {
 public:
  explicit Reader(const Fields& f) : f_(f) {}

  void text(const char* key, std::string& m) { take(m, [&] { return f_.text(key); }); }
  void text(const char* key, std::string& m, const char* dflt) { take(m, [&] { return f_.text_or(key, dflt); }); }
  void opt_text(const char* key, std::optional<std::string>& m) { take(m, [&] { return f_.opt_text(key); }); }
  void boolean(const char* key, bool& m) { take(m, [&] { return f_.boolean(key); }); }
  void i64(const char* key, int64_t& m) { take(m, [&] { return f_.i64(key); }); }
  void i64(const char* key, int64_t& m, int64_t dflt) { take(m, [&] { return f_.i64_or(key, dflt); }); }
  void u64(const char* key, uint64_t& m) { take(m, [&] { return f_.u64(key); }); }
  template <class T>
  void record(const char* key, T& m) {
    take(m, [&] { return f_.record<T>(key); });
  }
  template <class T>
  void opt_record(const char* key, std::optional<T>& m) {
    take(m, [&] { return f_.opt_record<T>(key); });
  }
  template <class T>
  void list(const char* key, std::vector<T>& m) {
    take(m, [&] { return f_.list_or_empty<T>(key); });
  }
  void any(const char* key, Json& m) { take(m, [&] { return f_.any(key); }); }

  Status status() && { return std::move(status_); }

 private:
  template <class M, class Read>
  void take(M& m, Read read) {
    if (!status_.ok()) return;
    auto r = read();
    if (!r.ok()) {
      status_ = std::move(r).error();
      return;
    }
    m = std::move(r).value();
  }

  const Fields& f_;
  Status status_;
};

template <class T>
Result<T> read_answer_record(const Json& v, const char* name) {
  auto f = TRY(Fields::of(v, name));
  T r;
  Reader reader(f);
  fields(reader, r);
  TRY_VOID(std::move(reader).status());
  return r;
}

}  // namespace

#define UC_RECORD(T)                                                                        \
  template <>                                                                               \
  Result<T> record_from_json<T>(const Json& v) {                                            \
    return read_answer_record<T>(v, #T);                                                    \
  }                                                                                         \
  Json record_to_json(const T& r) { return write_record(r); }

UC_RECORD(UserOut)
UC_RECORD(CompanyOut)
UC_RECORD(MeOut)
UC_RECORD(OtpRequestOut)
UC_RECORD(TokenOut)
UC_RECORD(CompanyChoice)
UC_RECORD(OtpVerifyOut)
UC_RECORD(FunctionOut)
UC_RECORD(WeddingOut)
UC_RECORD(AssignmentOut)
UC_RECORD(CameraSession)
UC_RECORD(CameraPaired)
UC_RECORD(UploadSlot)
UC_RECORD(CompleteOut)
UC_RECORD(ErrorOut)

#undef UC_RECORD

}  // namespace uc
