/*
 * Parses JSON text into Json through a SAX handler that caps nesting depth and either refuses or
 * marks keys given twice in one object. It also offers helpers that check a value's type and pull
 * typed fields out of objects, with error texts that name the field or the type found. read_json
 * drives StrictSax, and parse_json_strict and parse_json_marking_repeats choose its policy. In
 * Mark mode the marks live inside the parsed object itself, where key_repeated, first_repeated_key
 * and FieldView read them later; strip_repeat_marks removes them before a value is passed on.
 */
#include "common/json.hpp"

#include "common/text.hpp"

namespace uc {
namespace {

// What the reader does with a key given twice in one object.
enum class RepeatedKeys { Refuse, Mark };

// A key given twice in one object leaves this mark beside it: a key
// starting with the byte 0xFF, which valid UTF-8 (and so no parsed key)
// never holds.
const std::string kRepeatMark = "\xff";

// Only the first byte is checked, so any key beginning with 0xFF counts as a mark; the empty key
// never does.
bool is_mark(const std::string& key) { return !key.empty() && key[0] == '\xff'; }

bool starts_with_bom(std::string_view text) {
  // Text shorter than three bytes cannot hold the byte-order mark, so the size test guards the
  // indexing.
  return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
         static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

// The library's texts start with its own tag:
// "[json.exception.parse_error.101] parse error at line 1, column 3: ...".
std::string without_library_tag(std::string text) {
  const auto pos = text.find("] ");
  if (text.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) text.erase(0, pos + 2);
  return text;
}

// The library's text quotes what it read of the token it stopped in
// ("...; last read: '<token>'", maybe followed by "; expected ..."), which
// may be a whole megabyte: the quote keeps the token's head.
std::string with_token_head(std::string text, const std::string& token) {
  static constexpr std::string_view kLastRead = "; last read: '";
  const auto at = text.find(kLastRead);
  if (at == std::string::npos) return text;
  const size_t from = at + kLastRead.size();
  // The rewrite happens only when the quote holds exactly last_token followed by a closing quote;
  // any other layout leaves the text as the library wrote it.
  if (text.compare(from, token.size(), token) != 0 || text.compare(from + token.size(), 1, "'") != 0) return text;
  return text.replace(from, token.size(), quoted_head(token));
}

// Builds the document as nlohmann's own DOM parser does, but stops at the
// depth limit and, for a key given twice in one object, either fails or
// marks it instead of silently keeping the last value.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  // Each instance parses one document: root and error are filled by the events of a single
  // sax_parse call.
  StrictSax(RepeatedKeys repeats, JsonErrorText errors) : repeats_(repeats), errors_(errors) {}

  // root holds the finished document after a successful parse; error holds the text of the failure
  // that made a callback return false.
  Json root;
  std::string error;

  // Every scalar event goes through put, which stores the value wherever the parser currently is.
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  // The string is moved out of the parser's buffer rather than copied.
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json(v)); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Looks the key up in the innermost open object. In Mark mode the later value still replaces the
  // earlier one, so {"a":1,"a":2} yields "a" set to 2 plus the mark key kRepeatMark + "a" set to
  // true.
  bool key(string_t& k) override {
    Json& obj = *stack_.back();
    if (obj.contains(k)) {
      if (repeats_ == RepeatedKeys::Refuse) {
        error = repeated_key_error(k).text();
        return false;
      }
      // A third occurrence sets the same mark again, so a mark says only that the key appeared
      // more than once, not how often.
      obj[kRepeatMark + k] = true;
    }
    // This level's key slot is read by place when the value for this key arrives.
    keys_.back() = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    std::string text = with_token_head(ex.what(), last_token);
    // Returning false makes the library stop and sax_parse return false, so read_json reports this
    // text.
    error = errors_ == JsonErrorText::Tagged ? std::move(text) : without_library_tag(std::move(text));
    return false;
  }

 private:
  // Places a value where the parser is: the root, the end of an array, or
  // the current key of an object (replacing an earlier value of that key).
  Json* place(Json v) {
    // With no open container, the value is the whole document.
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    // The key recorded by key() for this level names the slot; for a repeated key this assigns
    // over the earlier value.
    Json& slot = top[keys_.back()];
    slot = std::move(v);
    return &slot;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  // Copying or writing a value recurses once per level: a document nested
  // without bound would overflow the stack, so past the limit it does not
  // read.
  bool open(Json v) {
    // stack_.size() counts the containers already open, so with a limit of N the (N+1)th nested
    // opening fails and stops the parse.
    if (stack_.size() >= kMaxJsonDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    // The container is first stored in its parent, and the pointer to that stored copy becomes the
    // top, so its later children fill the copy that is actually in the tree.
    stack_.push_back(place(std::move(v)));
    // keys_ gains one slot for each open container, keeping it the same length as stack_.
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // Both stacks pop together so they stay in step.
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  const RepeatedKeys repeats_;
  const JsonErrorText errors_;
  std::vector<Json*> stack_;
  std::vector<std::string> keys_;
};

Result<Json> read_json(std::string_view text, RepeatedKeys repeats, JsonErrorText errors) {
  // A leading byte-order mark is refused with its own message before the library sees the text.
  if (starts_with_bom(text)) return Error("expected value at line 1 column 1 (byte-order mark)");
  StrictSax sax(repeats, errors);
  bool ok = false;
  try {
    // strict=true makes any text left after the value an error.
    ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                         /*strict=*/true);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  // If a callback returned false without setting a text, the generic message is used.
  if (!ok) return Error(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  // A repeated key fails the whole parse, and the error texts keep the library tag.
  return read_json(text, RepeatedKeys::Refuse, JsonErrorText::Tagged);
}

Result<Json> parse_json_marking_repeats(std::string_view text, JsonErrorText errors) {
  // The result may hold mark keys; callers check them with key_repeated or first_repeated_key and
  // remove them with strip_repeat_marks.
  return read_json(text, RepeatedKeys::Mark, errors);
}

bool key_repeated(const Json& obj, std::string_view key) {
  // A non-object never reports a repeat.
  return obj.is_object() && obj.contains(kRepeatMark + std::string(key));
}

// Returns the first marked key in the object's iteration order, with the mark stripped off. Only
// this level is searched, not nested values.
std::optional<std::string> first_repeated_key(const Json& obj) {
  if (!obj.is_object()) return std::nullopt;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (is_mark(it.key())) return it.key().substr(kRepeatMark.size());
  return std::nullopt;
}

Error repeated_key_error(std::string_view key) { return Error("duplicate field `" + quoted_head(key) + "`"); }

// Rebuilds the value recursively, dropping mark keys from objects at every depth, including
// objects inside arrays; scalars come back as copies.
Json strip_repeat_marks(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (is_mark(it.key())) continue;
      out[it.key()] = strip_repeat_marks(it.value());
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(strip_repeat_marks(item));
    return out;
  }
  return v;
}

std::string dump_json(const Json& j) {
  // Indent -1 gives compact output, and replace writes invalid UTF-8 as U+FFFD instead of
  // throwing.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_json_pretty(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

namespace {
// The round trip through compact text gives the copy nlohmann::json's own object order; any mark
// keys are carried across too.
nlohmann::json sorted_copy(const Json& j) {
  // nlohmann::json keeps objects in a std::map, i.e. ascending byte order.
  return nlohmann::json::parse(dump_json(j));
}
}  // namespace

std::string dump_json_sorted(const Json& j) {
  return sorted_copy(j).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds the phrase used in type errors: scalars show their value and containers only their kind.
// Strings are passed through quoted_head and then dumped, so they appear quoted and escaped; e.g.
// 5 gives "integer `5`".
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      // Unsigned values have their own case so that values above INT64_MAX print unchanged.
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + dump_json(Json(quoted_head(v.get_ref<const std::string&>())));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// E.g. type_error(Json(5), "a boolean") gives "invalid type: integer `5`, expected a boolean".
std::string type_error(const Json& found, std::string_view expected) {
  return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

Status expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return Error(type_error(v, what));
  return {};
}

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return Error(type_error(v, "a string"));
  return v.get<std::string>();
}

Result<int64_t> as_i64(const Json& v) {
  // is_number_integer is true for both signed and unsigned values. An unsigned value above
  // INT64_MAX, e.g. 9223372036854775808, gets an "invalid value" error instead of wrapping. A
  // float such as 1.0 is a type error.
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Error("invalid value: integer `" + v.dump() + "`, expected i64");
    return v.get<int64_t>();
  }
  return Error(type_error(v, "i64"));
}

Result<uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  // Non-negative signed values convert; -1 gives "invalid value: integer `-1`, expected u64", and
  // floats fall through to the type error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_integer()) {
    return Error("invalid value: integer `" + v.dump() + "`, expected u64");
  }
  return Error(type_error(v, "u64"));
}

Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return Error(type_error(v, "a boolean"));
  return v.get<bool>();
}

Result<std::vector<std::string>> as_string_list(const Json& v) {
  if (!v.is_array()) return Error(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  // Every element must be a string, and each one is checked through as_string.
  for (const auto& item : v) out.push_back(TRY(as_string(item)));
  return out;
}

namespace {
const Json* find(const Json& obj, std::string_view key) {
  // A null result covers both a non-object and a missing key, so the field helpers report a
  // non-object as a missing field.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
Error missing(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }
}  // namespace

Result<std::string> field_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_string(*v);
}

Result<std::optional<std::string>> field_opt_string(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  // A missing key and a null value both give an empty optional; any other non-string is a type
  // error.
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_string(*v)));
}

Result<bool> field_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_bool(*v);
}

Result<bool> field_bool_default(const Json& obj, std::string_view key, bool dflt) {
  const Json* v = find(obj, key);
  // Only a missing key takes the default; a null value is a type error, like any other
  // non-boolean.
  if (!v) return dflt;
  return as_bool(*v);
}

Result<std::optional<bool>> field_opt_bool(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<bool>();
  return std::optional<bool>(TRY(as_bool(*v)));
}

Result<int64_t> field_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_i64(*v);
}

Result<std::optional<int64_t>> field_opt_i64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<int64_t>();
  return std::optional<int64_t>(TRY(as_i64(*v)));
}

Result<uint64_t> field_u64(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_u64(*v);
}

Result<std::vector<std::string>> field_string_list(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_string_list(*v);
}

Result<const Json*> FieldView::find(std::string_view key) const {
  // The mark is checked first, so a key given twice is an error even though the object still holds
  // its last value. The file-local helper is named as uc::find so this method does not call
  // itself.
  if (key_repeated(obj_, key)) return repeated_key_error(key);
  return uc::find(obj_, key);
}

Result<const Json*> FieldView::required(std::string_view key) const {
  const Json* v = TRY(find(key));
  // A null value counts as present here; the typed accessors then reject it.
  if (!v) return missing(key);
  return v;
}

Result<std::string> FieldView::text(std::string_view key) const { return as_string(*TRY(required(key))); }

Result<std::string> FieldView::text_or(std::string_view key, std::string_view dflt) const {
  const Json* v = TRY(find(key));
  // The default applies only to a missing key.
  if (!v) return std::string(dflt);
  return as_string(*v);
}

Result<std::optional<std::string>> FieldView::opt_text(std::string_view key) const {
  const Json* v = TRY(find(key));
  // A missing key and a null value both give an empty optional; a repeated key is still an error.
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_string(*v)));
}

Result<bool> FieldView::boolean(std::string_view key) const { return as_bool(*TRY(required(key))); }

Result<int64_t> FieldView::i64(std::string_view key) const { return as_i64(*TRY(required(key))); }

Result<int64_t> FieldView::i64_or(std::string_view key, int64_t dflt) const {
  const Json* v = TRY(find(key));
  if (!v) return dflt;
  return as_i64(*v);
}

Result<uint64_t> FieldView::u64(std::string_view key) const { return as_u64(*TRY(required(key))); }

// Mark keys are removed from the returned copy, so repeats nested inside the value are not
// reported here.
Result<Json> FieldView::any(std::string_view key) const { return strip_repeat_marks(*TRY(required(key))); }

Status check_path_text(std::string_view key, std::string_view text) {
  // Only an embedded NUL byte is refused; empty text passes.
  if (text.find('\0') == std::string_view::npos) return {};
  return Error(std::string(key) + " is not a valid path: it holds a NUL character");
}

Result<std::string> as_path(const Json& v, std::string_view key) {
  std::string s = TRY(as_string(v));
  TRY_VOID(check_path_text(key, s));
  return s;
}

Result<std::string> field_path(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v) return missing(key);
  return as_path(*v, key);
}

Result<std::optional<std::string>> field_opt_path(const Json& obj, std::string_view key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_path(*v, key)));
}

Result<std::vector<std::string>> field_path_list(const Json& obj, std::string_view key) {
  std::vector<std::string> list = TRY(field_string_list(obj, key));
  // Every entry is checked after the whole list has been read; the error names the field, not the
  // entry.
  for (const auto& p : list) TRY_VOID(check_path_text(key, p));
  return list;
}

}  // namespace uc
