/*
 * Reads numbers and splits text on Unicode white space for the look files. Floating-point text is
 * first checked against a plain decimal grammar, then converted by the C library in a fixed "C"
 * locale, so neither hexadecimal forms nor the process locale's decimal separator reach the
 * conversion. Invalid UTF-8 bytes count as one replacement character each.
 */
#include "look/text_util.hpp"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>

#include "common/text.hpp"

namespace footage::look_detail {
namespace {

// Folds case in `a` only: `b` must already be lower case, as every literal passed here is.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is a decimal number or one of the named values; the grammar
// is checked here so the C library never sees hexadecimal or "nan(...)".
bool decimal_form(std::string_view s, bool* named) {
  *named = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view body = s.substr(i);
  // Named forms must match the whole rest after the sign, so "-Inf" passes and "info" fails.
  if (ieq(body, "inf") || ieq(body, "infinity") || ieq(body, "nan")) {
    *named = true;
    return true;
  }
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit on either side of the point: "." and "-" fail, while ".5" and "5." pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" fail.
    if (exp_digits == 0) return false;
  }
  // Anything left over fails, such as the "x" of "0x10" or a trailing blank.
  return i == s.size();
}

locale_t c_locale() {
  // Made once on first use and kept for the process, so conversions always read '.' as the point,
  // whatever locale is set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", nullptr);
  return loc;
}

}  // namespace

bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

size_t find_space(std::string_view s, size_t* len) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = uc::decode_utf8(s, i, cp);
    // A byte that does not decode counts as one non-space U+FFFD, and the scan moves on by one
    // byte.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_space(cp)) {
      if (len) *len = n;
      return i;
    }
    i += n;
  }
  return std::string_view::npos;
}

// Runs of spaces give no empty words: "a  b " gives "a" and "b".
std::vector<std::string_view> split_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = uc::decode_utf8(s, i, cp);
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<float> read_f32(std::string_view s) {
  bool named;
  if (!decimal_form(s, &named)) return std::nullopt;
  std::string text(s);
  errno = 0;
  float v = strtof_l(text.c_str(), nullptr, c_locale());
  return v;
}

std::optional<double> read_f64(std::string_view s) {
  bool named;
  if (!decimal_form(s, &named)) return std::nullopt;
  std::string text(s);
  double v = strtod_l(text.c_str(), nullptr, c_locale());
  return v;
}

std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checked after each digit, so the 64-bit sum never overflows: "4294967296" fails, while
    // leading zeros pass.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return uint32_t(v);
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    uint32_t cp;
    size_t k = uc::decode_utf8(s, i, cp);
    // An undecodable byte counts as one character and advances one byte.
    i += k ? k : 1;
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace footage::look_detail
