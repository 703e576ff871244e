/*
 * Turns strings and paths into JSON values for RecordWriter, and reads typed fields back out of
 * JSON in the detail helpers, turning each mismatch into an Error with a readable message. Writing
 * keeps the first failure in the writer's status and leaves null in the record; reading returns a
 * Result through TRY, so the first failing step ends the call.
 */
#include "common/record.hpp"

#include "common/text.hpp"

namespace uc {

Json RecordWriter::path_text(const std::string& p) {
  if (paths_ == PathText::Lossy) return lossy_utf8(p);
  if (is_valid_utf8(p)) return p;
  // Only the first failure is kept in status, so a later bad path never hides an earlier error;
  // the field itself is set to null.
  if (status.ok()) status = Error("path contains invalid UTF-8 characters");
  return nullptr;
}

void RecordWriter::lossy_text(const char* key, std::string_view m) { out[key] = lossy_utf8(m); }

namespace detail {

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Result<std::optional<std::string>> opt_text_value(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_string(v)));
}

Result<std::optional<std::string>> opt_path_value(const Json& v, std::string_view key) {
  if (v.is_null()) return std::optional<std::string>();
  return std::optional<std::string>(TRY(as_path(v, key)));
}

Result<std::vector<std::string>> path_list_value(const Json& v, std::string_view key) {
  std::vector<std::string> list = TRY(as_string_list(v));
  for (const auto& p : list) TRY_VOID(check_path_text(key, p));
  return list;
}

Result<uint8_t> u8_value(const Json& v) {
  if (!v.is_number_integer()) return Error(type_error(v, "u8"));
  // A negative integer is an integer but not unsigned, so -1 fails here with "invalid value"
  // rather than as a type error; 256 fails by the range check.
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 255)
    return Error("invalid value: " + describe_json_value(v) + ", expected u8");
  return static_cast<uint8_t>(v.get<uint64_t>());
}

Result<size_t> choice_value(const Json& v, std::span<const std::string_view> texts, const char* what) {
  if (!v.is_string()) return Error(type_error(v, what));
  const std::string& s = v.get_ref<const std::string&>();
  for (size_t i = 0; i < texts.size(); ++i)
    if (s == texts[i]) return i;
  std::string expected;
  for (size_t i = 0; i < texts.size(); ++i) expected += (i ? ", `" : "`") + std::string(texts[i]) + "`";
  return Error("unknown variant `" + quoted_head(s) + "`, expected one of " + expected);
}

}  // namespace detail

}  // namespace uc
