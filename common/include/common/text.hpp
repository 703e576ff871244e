// The words of text handling, for every library: UTF-8 (file names and
// paths on Linux are bytes), Unicode white space and letter case, and the
// decimal numbers files and tools write.
#pragma once

#include <locale.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uc {

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD (as the
// page and JSON see a path that is not valid Unicode).
std::string lossy_utf8(std::string_view bytes);

// Decodes the well-formed UTF-8 sequence starting at s[i] into `cp` and
// returns its length, or 0 when the bytes there are ill-formed.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp);

// Appends the UTF-8 encoding of the code point `cp`.
void append_utf8(std::string& out, uint32_t cp);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// ASCII-only white-space trim (blank, tab, line feed, carriage return, form
// feed, vertical tab), as the commands trim their text arguments.
std::string_view trim_ascii(std::string_view s);

// ASCII letter case: only A to Z change.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Unicode white-space trim of well-formed UTF-8 text.
std::string trim_unicode(std::string_view s);

// One character of UTF-8 text: its code point, where its bytes start and how
// many there are. A byte that is not part of a well-formed sequence is a
// character of its own, not `valid`, with the code point U+FFFD.
struct Utf8Char {
  uint32_t cp;
  size_t at;
  size_t len;
  bool valid;
};
std::vector<Utf8Char> utf8_chars(std::string_view s);
// The code points alone (U+FFFD for each ill-formed byte).
std::vector<uint32_t> code_points(std::string_view s);

// Unicode's White_Space property.
bool is_unicode_space(uint32_t cp);
// The pieces of UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s);
// Where the first Unicode white-space character starts, with its length in
// `len`; npos when there is none.
size_t find_unicode_space(std::string_view s, size_t* len);
// The first `n` characters of UTF-8 text (an ill-formed byte counts as one).
std::string_view first_chars(std::string_view s, size_t n);

// What a caller sent, as an error quotes it: whole up to `limit`
// characters, else its first `limit` characters (as first_chars counts
// them) and "…". A page may send a megabyte where a number, a key or a path
// was expected; its error needs only the start. The room is kQuotedHead
// for a value, a key or a name, and kQuotedPath for a path, which a user
// reads whole at any length a folder ordinarily has.
inline constexpr size_t kQuotedHead = 64;
inline constexpr size_t kQuotedPath = 256;
std::string quoted_head(std::string_view text, size_t limit = kQuotedHead);
// A path as an error quotes it: its text (lossy_utf8) by its quoted_head
// of kQuotedPath characters.
std::string path_head(std::string_view path);

// The C library's character tables for UTF-8 (the C.UTF-8 locale), whatever
// locale the process has set; null where the system has none.
locale_t utf8_ctype();

// The two rules of lower case (both from the C library's C.UTF-8 tables):
enum class LowerCase {
  // Unicode's full lower-case mapping: each character's own lower case, and
  // the rules that depend on no language: U+0130 becomes "i" and U+0307,
  // and a capital sigma after a cased letter and not before one (looking
  // past case-ignorable characters) becomes the final small sigma. For keys
  // that must match what the user reads (the RAW picks and their review).
  Full,
  // Each character's own lower case alone, one for one (U+0130 becomes "i",
  // every capital sigma the small sigma). For the graded copies' names.
  Simple,
};
// Lower case of UTF-8 text by `rule`; bytes that are not UTF-8 stay as they
// are.
std::string unicode_lower(std::string_view text, LowerCase rule);

// Decimal numbers as files and tools write them, whatever the process's
// locale: an optional sign, digits with an optional fraction (".5" and "5."
// included) and an optional exponent, or "inf", "infinity" or "nan" in any
// case. Hexadecimal forms, "nan(...)" and surrounding blanks are not
// numbers. Too large a value reads as infinite, too small as zero.
std::optional<double> read_decimal(std::string_view s);
std::optional<float> read_decimal_f32(std::string_view s);

// An optional "+" then decimal digits only (the whole text), as a number
// that fits `Int`.
template <class Int>
std::optional<Int> read_digits(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace uc
