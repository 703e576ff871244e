// Records in and out of the program by one list of fields each.
//
// A record names its fields once, in order, in a function template in the
// record's own namespace (so that the reader and the writer find it):
//
//   template <class V, uc::RecordOf<StartResult> R>
//   void fields(V& v, R& r) {
//     v.u64("enqueued", r.enqueued);
//     v.u64("already_known", r.already_known);
//   }
//
// `write_record` writes it as a JSON object, the keys in list order;
// `read_arguments` reads it as the page sends it among a command's
// arguments. The service's answers and the settings file have readers of
// their own (their texts differ), over the same kinds, and the same writer.
// The kinds of field, and what each is when read from arguments:
//   text(key, m)                  a text; required
//   opt_text(key, m)              a text; missing or null: absent
//   path(key, m)                  a text naming a file; required; one that
//                                 holds a NUL is refused (check_path_text)
//   opt_path(key, m)              the same; missing or null: absent
//   path_list(key, m)             a list of paths; required
//   flag(key, m)                  a boolean; false when missing
//   u8(key, m)                    an integer from 0 to 255; required
//   choice(key, m, texts, what)   one of `texts`, naming the enum value of
//                                 its place; required (`what` names it in
//                                 the type error: "a MatchStatus")
//   list(key, m, name)            a list of records of the type `name`;
//                                 empty when missing
//   required_list(key, m, name)   the same; required
// and kinds that no argument holds:
//   text(key, m, dflt)            a text with a default for a missing key
//   boolean(key, m)               a boolean; required
//   text_list(key, m)             a list of texts
//   lossy_text(key, m)            a text that may hold a file's name as the
//                                 file system's bytes (a reason naming the
//                                 file): U+FFFD for each bad sequence, by
//                                 either writer
//   opt_lossy_text(key, m)        the same, or null
//   u64(key, m), i64(key, m)      an integer
//   i64(key, m, dflt)             an integer with a default
//   opt_integer(key, m)           an integer or null
//   number(key, m)                a number; null when it is not finite
//   opt_number(key, m)            the same, or null
//   record(key, m)                a record
//   opt_record(key, m[, name])    a record or null
//   any(key, m)                   any JSON value
// A record with no field list of its own nested in one that has is written
// by its `to_json`.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace uc {

template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// ---- writing -----------------------------------------------------------------

// How a path that is not valid UTF-8 is written: refused ("path contains
// invalid UTF-8 characters"), or with each bad sequence replaced by U+FFFD.
enum class PathText { Strict, Lossy };

// Writes one record's fields in list order; absent values are null.
class RecordWriter {
 public:
  explicit RecordWriter(PathText paths) : paths_(paths) {}

  Json out = Json::object();
  Status status;

  void text(const char* key, std::string_view m) { out[key] = std::string(m); }
  void text(const char* key, std::string_view m, const char*) { text(key, m); }
  void opt_text(const char* key, const std::optional<std::string>& m) { out[key] = json_or_null(m); }
  void path(const char* key, const std::string& m) { out[key] = path_text(m); }
  void opt_path(const char* key, const std::optional<std::string>& m) {
    out[key] = m ? path_text(*m) : Json(nullptr);
  }
  void path_list(const char* key, const std::vector<std::string>& m) {
    Json items = Json::array();
    for (const auto& p : m) items.push_back(path_text(p));
    out[key] = std::move(items);
  }
  void text_list(const char* key, const std::vector<std::string>& m) { out[key] = m; }
  void lossy_text(const char* key, std::string_view m);
  void opt_lossy_text(const char* key, const std::optional<std::string>& m) {
    if (m) return lossy_text(key, *m);
    out[key] = nullptr;
  }
  void flag(const char* key, bool m) { out[key] = m; }
  void boolean(const char* key, bool m) { out[key] = m; }
  void u8(const char* key, uint8_t m) { out[key] = m; }
  void u64(const char* key, uint64_t m) { out[key] = m; }
  void i64(const char* key, int64_t m) { out[key] = m; }
  void i64(const char* key, int64_t m, int64_t) { out[key] = m; }
  template <std::integral I>
  void opt_integer(const char* key, const std::optional<I>& m) {
    out[key] = m ? Json(*m) : Json(nullptr);
  }
  void number(const char* key, double m) { out[key] = std::isfinite(m) ? Json(m) : Json(nullptr); }
  void opt_number(const char* key, const std::optional<double>& m) {
    if (m) return number(key, *m);
    out[key] = nullptr;
  }
  template <class E>
  void choice(const char* key, E m, std::span<const std::string_view> texts, const char*) {
    out[key] = std::string(texts[static_cast<size_t>(m)]);
  }
  template <class T>
  void record(const char* key, const T& m) {
    out[key] = nested(m);
  }
  template <class T>
  void opt_record(const char* key, const std::optional<T>& m, const char* = nullptr) {
    out[key] = m ? nested(*m) : Json(nullptr);
  }
  template <class T>
  void list(const char* key, const std::vector<T>& m, const char* = nullptr) {
    Json items = Json::array();
    for (const auto& item : m) items.push_back(nested(item));
    out[key] = std::move(items);
  }
  template <class T>
  void required_list(const char* key, const std::vector<T>& m, const char* name) {
    list(key, m, name);
  }
  void any(const char* key, const Json& m) { out[key] = m; }

 private:
  Json path_text(const std::string& p);

  template <class T>
  Json nested(const T& m) {
    if constexpr (requires(RecordWriter& w) { fields(w, m); }) {
      RecordWriter inner(paths_);
      fields(inner, m);
      if (!inner.status.ok() && status.ok()) status = std::move(inner.status);
      return std::move(inner.out);
    } else {
      return to_json(m);
    }
  }

  PathText paths_;
};

// The record as a JSON object; its paths written with U+FFFD where they are
// not valid UTF-8.
template <class T>
Json write_record(const T& r) {
  RecordWriter w(PathText::Lossy);
  fields(w, r);
  return std::move(w.out);
}

// The same, refusing a path that is not valid UTF-8.
template <class T>
Result<Json> write_record_strict(const T& r) {
  RecordWriter w(PathText::Strict);
  fields(w, r);
  TRY_VOID(std::move(w.status));
  return std::move(w.out);
}

// ---- reading arguments -------------------------------------------------------

namespace detail {
Error missing_field(std::string_view key);
Result<std::optional<std::string>> opt_text_value(const Json& v);
Result<std::optional<std::string>> opt_path_value(const Json& v, std::string_view key);
Result<std::vector<std::string>> path_list_value(const Json& v, std::string_view key);
Result<uint8_t> u8_value(const Json& v);
Result<size_t> choice_value(const Json& v, std::span<const std::string_view> texts, const char* what);
}  // namespace detail

template <class T>
Result<T> read_arguments(const Json& j, const char* name);

// Reads a record from a command's arguments as the page's records have
// always been read: each value in the order the keys arrive (a value of the
// wrong kind fails at once, unknown keys are passed over), then the first
// required field that is missing, in list order. A record within one
// answers its own errors, without the place it stands.
class ArgumentReader {
 public:
  // Reads the value of `key` into its field.
  ArgumentReader(std::string_view key, const Json& value) : key_(key), value_(&value) {}
  // Looks for the first required field missing from `obj`.
  explicit ArgumentReader(const Json& obj) : obj_(&obj) {}

  Status status() && { return std::move(status_); }

  void text(const char* key, std::string& m) {
    required(key, m, [&](const Json& v) { return as_string(v); });
  }
  void opt_text(const char* key, std::optional<std::string>& m) { optional(key, m, detail::opt_text_value); }
  void path(const char* key, std::string& m) {
    required(key, m, [&](const Json& v) { return as_path(v, key); });
  }
  void opt_path(const char* key, std::optional<std::string>& m) {
    optional(key, m, [&](const Json& v) { return detail::opt_path_value(v, key); });
  }
  void path_list(const char* key, std::vector<std::string>& m) {
    required(key, m, [&](const Json& v) { return detail::path_list_value(v, key); });
  }
  void flag(const char* key, bool& m) { optional(key, m, as_bool); }
  void u8(const char* key, uint8_t& m) { required(key, m, detail::u8_value); }
  template <class E>
  void choice(const char* key, E& m, std::span<const std::string_view> texts, const char* what) {
    required(key, m, [&](const Json& v) -> Result<E> {
      return static_cast<E>(TRY(detail::choice_value(v, texts, what)));
    });
  }
  template <class T>
  void list(const char* key, std::vector<T>& m, const char* name) {
    optional(key, m, [&](const Json& v) { return records<T>(v, name); });
  }
  template <class T>
  void required_list(const char* key, std::vector<T>& m, const char* name) {
    required(key, m, [&](const Json& v) { return records<T>(v, name); });
  }

 private:
  template <class T>
  static Result<std::vector<T>> records(const Json& v, const char* name) {
    if (!v.is_array()) return Error(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(TRY(read_arguments<T>(item, name)));
    return out;
  }
  template <class M, class Read>
  void required(const char* key, M& m, Read read) {
    if (obj_) {
      if (status_.ok() && !obj_->contains(key)) status_ = detail::missing_field(key);
      return;
    }
    take(key, m, read);
  }
  template <class M, class Read>
  void optional(const char* key, M& m, Read read) {
    if (!obj_) take(key, m, read);
  }
  template <class M, class Read>
  void take(const char* key, M& m, Read read) {
    if (!status_.ok() || key_ != key) return;
    auto r = read(*value_);
    if (!r.ok()) {
      status_ = std::move(r).error();
      return;
    }
    m = std::move(r).value();
  }

  std::string_view key_;
  const Json* value_ = nullptr;
  const Json* obj_ = nullptr;
  Status status_;
};

// `j` read as the record `name` ("invalid type: ..., expected struct
// {name}" unless it is an object).
template <class T>
Result<T> read_arguments(const Json& j, const char* name) {
  TRY_VOID(expect_object(j, std::string("struct ") + name));
  T r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    ArgumentReader one(it.key(), *it);
    fields(one, r);
    TRY_VOID(std::move(one).status());
  }
  ArgumentReader missing(j);
  fields(missing, r);
  TRY_VOID(std::move(missing).status());
  return r;
}

}  // namespace uc
