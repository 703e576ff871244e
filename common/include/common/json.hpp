// JSON conventions shared by the records of the service, the settings file
// and the command arguments.
//
// Records are written with keys in declaration order (ordered_json). Reading
// is strict where nlohmann is lenient: a byte-order mark and a key given twice
// in one object are refused (or marked, for a reader to refuse where it reads
// that key), and so is a document nested too deep; trailing text and
// ill-formed UTF-8 are refused by the parser itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace uc {

using Json = nlohmann::ordered_json;

// An optional value as JSON: the value, or null when absent.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The one strict reader, for every document from outside (the settings
// file, the page's calls, the service's answers, ffprobe's output): a
// byte-order mark is refused ("expected value at line 1 column 1
// (byte-order mark)"), and arrays and objects nested deeper than
// kMaxJsonDepth do not read ("recursion limit exceeded"): copying or
// writing such a value would overflow the stack. A parse error is worded
// by the JSON library, with its tag ("[json.exception.parse_error.101]
// parse error at line 1, column 3: ...") or, as the service's records
// report it, without; the token it stopped in ("last read: '...'") is
// quoted by its quoted_head (common/text.hpp).
inline constexpr size_t kMaxJsonDepth = 128;
enum class JsonErrorText { Tagged, Untagged };

// Parses a whole document strictly; a key given twice in one object fails
// it ("duplicate field `key`").
Result<Json> parse_json_strict(std::string_view text);

// Reads a document as parse_json_strict does, except for a key given twice
// in one object: the document still reads (the last value kept) and the key
// gets a mark beside it, so that a reader refuses it only where it reads
// that key ("duplicate field `key`") and skips it with an unknown key. The
// mark is a key starting with the byte 0xFF, which valid UTF-8 never holds.
Result<Json> parse_json_marking_repeats(std::string_view text, JsonErrorText errors = JsonErrorText::Tagged);
// Whether `obj` is an object whose `key` was given more than once.
bool key_repeated(const Json& obj, std::string_view key);
// The first key of `obj` that was given more than once, if any.
std::optional<std::string> first_repeated_key(const Json& obj);
// The error a reader gives for a repeated key ("duplicate field `key`",
// the key by its quoted_head).
Error repeated_key_error(std::string_view key);
// A copy without the marks (for handing a value on or writing it).
Json strip_repeat_marks(const Json& v);

// Compact serialisation; invalid UTF-8 in strings is replaced by U+FFFD
// instead of throwing.
std::string dump_json(const Json& j);
// Indented with `indent` blanks, no final line break.
std::string dump_json_pretty(const Json& j, int indent);

// Writes `j` with the keys of every object sorted in ascending byte order
// (request bodies the client builds are written so).
std::string dump_json_sorted(const Json& j);

// "integer `5`", "a string \"x\"", "null", ... as a type error names a value
// (a string by its quoted_head, common/text.hpp).
std::string describe_json_value(const Json& v);
// "invalid type: <found>, expected <expected>".
std::string type_error(const Json& found, std::string_view expected);

// Field readers for records. A key missing from the object fails required
// readers with "missing field `key`"; null is a wrong type for required
// fields and absent for optional ones.
Result<std::string> field_string(const Json& obj, std::string_view key);
Result<std::optional<std::string>> field_opt_string(const Json& obj, std::string_view key);
Result<bool> field_bool(const Json& obj, std::string_view key);
// A boolean that reads false when the key is missing (null is refused).
Result<bool> field_bool_default(const Json& obj, std::string_view key, bool dflt);
Result<std::optional<bool>> field_opt_bool(const Json& obj, std::string_view key);
Result<int64_t> field_i64(const Json& obj, std::string_view key);
Result<std::optional<int64_t>> field_opt_i64(const Json& obj, std::string_view key);
Result<uint64_t> field_u64(const Json& obj, std::string_view key);
Result<std::vector<std::string>> field_string_list(const Json& obj, std::string_view key);

// A reader's view of one object read by parse_json_marking_repeats: a key
// it reads that the object gave twice is refused before its value is looked
// at ("duplicate field `key`"); keys it does not read may repeat freely.
// Otherwise each reader answers as the field reader of its name above.
class FieldView {
 public:
  explicit FieldView(const Json& obj) : obj_(obj) {}

  // The value of `key`, nullptr when it is missing.
  Result<const Json*> find(std::string_view key) const;
  // The same, failing for a missing key ("missing field `key`").
  Result<const Json*> required(std::string_view key) const;

  Result<std::string> text(std::string_view key) const;
  Result<std::string> text_or(std::string_view key, std::string_view dflt) const;
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<int64_t> i64_or(std::string_view key, int64_t dflt) const;
  Result<uint64_t> u64(std::string_view key) const;
  // Any value, without its marks.
  Result<Json> any(std::string_view key) const;

 private:
  const Json& obj_;
};

// Paths, in records and in arguments: a string that holds no NUL character.
// The system reads a path only up to its first NUL, so such a text would
// name a shorter path than the one written: it fails with "{key} is not a
// valid path: it holds a NUL character" (the key of the field or argument).
Status check_path_text(std::string_view key, std::string_view text);
Result<std::string> field_path(const Json& obj, std::string_view key);
Result<std::optional<std::string>> field_opt_path(const Json& obj, std::string_view key);
Result<std::vector<std::string>> field_path_list(const Json& obj, std::string_view key);
Result<std::string> as_path(const Json& v, std::string_view key);

// Value readers (the same type rules, for a value already looked up).
Result<std::string> as_string(const Json& v);
Result<int64_t> as_i64(const Json& v);
Result<uint64_t> as_u64(const Json& v);
Result<bool> as_bool(const Json& v);
Result<std::vector<std::string>> as_string_list(const Json& v);

// Fails with "invalid type: ..., expected a map" unless `v` is an object.
Status expect_object(const Json& v, std::string_view what = "a map");

}  // namespace uc
