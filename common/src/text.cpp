/*
 * Works on UTF-8 held in byte strings: checking, decoding, repairing, trimming, splitting,
 * shortening and lowercasing it, and reading decimal numbers. utf8_seq is the strict decoder the
 * rest relies on; callers differ in what they do with a byte it rejects: lossy_utf8 replaces a
 * maximal bad run with one U+FFFD, char_at, utf8_chars and the splitters count each bad byte as
 * one U+FFFD character, and unicode_lower copies it through. Case and number handling use locales
 * made once and kept for the process.
 */
#include "common/text.hpp"

#include <stdlib.h>
#include <wctype.h>

#include <cstdint>

namespace uc {
namespace {

// Returns the byte length (1 to 4) of the well-formed sequence at s[i], or 0 when it is ill-formed
// or cut off by the end; i must be below s.size(). For "\xC3\xA9", cp starts at 0x03 and becomes
// (0x03 << 6) | 0x29 = 0xE9, with length 2.
size_t utf8_seq(std::string_view s, size_t i, uint32_t* cp_out = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp_out) *cp_out = c;
    return 1;
  }
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong three- and four-byte forms, values above 0x10FFFF and surrogates are refused after
  // decoding; with the lead-byte ranges above, each code point has one accepted encoding.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  if (cp_out) *cp_out = cp;
  return n;
}

// Length of the maximal ill-formed prefix to replace by one U+FFFD, following
// the "substitution of maximal subparts" practice.
size_t bad_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  // The bounds on the second byte match utf8_seq's later checks: after 0xE0 it must be at least
  // 0xA0, after 0xED at most 0x9F, after 0xF0 at least 0x90, after 0xF4 at most 0x8F.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 1;
  size_t k = 1;
  // A run grows only while the second byte is allowed and later bytes are continuations:
  // "\xE2\x82A" gives 2, so the two bytes make one U+FFFD before the A; "\xE0\x80" gives 1, and
  // the 0x80 then becomes a U+FFFD of its own.
  if (i + k < s.size() && b(i + k) >= lo && b(i + k) <= hi) {
    ++k;
    while (k < n && i + k < s.size() && (b(i + k) & 0xC0) == 0x80) ++k;
  }
  return k;
}

// The character at s[i]: its length, at least 1, and its code point (U+FFFD
// for a byte that is not part of a well-formed sequence).
size_t char_at(std::string_view s, size_t i, uint32_t& cp) {
  const size_t n = utf8_seq(s, i, &cp);
  if (n) return n;
  cp = 0xFFFD;
  return 1;
}

}  // namespace

// A fixed list that needs no locale: 0x09 to 0x0D, space, 0x85, 0xA0 and the listed higher code
// points.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) { return utf8_seq(s, i, &cp); }

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_seq(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad_len(s, i);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = utf8_seq(s, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string trim_unicode(std::string_view s) {
  size_t start = 0, end = s.size();
  // Leading.
  while (start < end) {
    uint32_t cp;
    size_t n = utf8_seq(s, start, &cp);
    if (!n || !is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing: walk forward remembering the end of the last non-space.
  size_t i = start, last = start;
  while (i < end) {
    uint32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    // A byte that is not valid UTF-8 counts as a non-space and is kept: "  a\xFF " gives "a\xFF";
    // the leading loop likewise stops at such a byte.
    if (!n) { i += 1; last = i; continue; }
    i += n;
    if (!is_unicode_space(cp)) last = i;
  }
  return std::string(s.substr(start, last - start));
}

// The length follows the code point's range: 0xE9 is below 0x800, so it becomes 0xC0 | 3 = 0xC3
// and 0x80 | 0x29 = 0xA9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::vector<Utf8Char> utf8_chars(std::string_view s) {
  std::vector<Utf8Char> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_seq(s, i, &cp);
    // Each rejected byte becomes its own entry of length 1 marked invalid, so the entries cover
    // every byte in order and `at` can index back into s.
    if (n) out.push_back({cp, i, n, true});
    else out.push_back({0xFFFD, i, 1, false});
    i += n ? n : 1;
  }
  return out;
}

std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  for (const Utf8Char& c : utf8_chars(s)) out.push_back(c.cp);
  return out;
}

size_t find_unicode_space(std::string_view s, size_t* len) {
  uint32_t cp;
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = char_at(s, i, cp);
    if (!is_unicode_space(cp)) continue;
    if (len) *len = n;
    return i;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  uint32_t cp;
  // Any run of spaces ends a piece, so no piece is empty: "a  b " gives "a" and "b", and an empty
  // or all-space input gives none.
  for (size_t i = 0, n; i < s.size(); i += n) {
    n = char_at(s, i, cp);
    if (is_unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  uint32_t cp;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += char_at(s, i, cp);
  return s.substr(0, i);
}

std::string quoted_head(std::string_view text, size_t limit) {
  const std::string_view head = first_chars(text, limit);
  // Text within limit characters comes back whole; longer text keeps its first limit characters,
  // counted as first_chars counts them, and gains U+2026, so "abcd" with limit 3 gives "abc" and
  // the ellipsis.
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "\u2026";
}

std::string path_head(std::string_view path) { return quoted_head(lossy_utf8(path), kQuotedPath); }

locale_t utf8_ctype() {
  // Made once on first call and never freed; it is null where C.UTF-8 cannot be made, and then
  // cased tests ASCII letters only and simple_lower leaves non-ASCII unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

namespace {

// Characters that the final-sigma rule looks through: apostrophes, dots,
// colons, modifier letters and symbols, format characters and combining
// marks (the common part of Unicode's Case_Ignorable set).
bool case_ignorable(uint32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0xA8 || c == 0xAD || c == 0xAF ||
         c == 0xB4 || c == 0xB7 || c == 0xB8 || (c >= 0x2B0 && c <= 0x36F) || (c >= 0x374 && c <= 0x375) ||
         c == 0x37A || (c >= 0x384 && c <= 0x385) || c == 0x387 || (c >= 0x483 && c <= 0x489) ||
         (c >= 0x591 && c <= 0x5BD) || (c >= 0x200B && c <= 0x200F) || c == 0x2018 || c == 0x2019 ||
         c == 0x2024 || c == 0x2027 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x20D0 && c <= 0x20F0) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xFE20 && c <= 0xFE2F) ||
         c == 0xFEFF;
}

bool cased(uint32_t c) {
  const locale_t l = utf8_ctype();
  if (!l) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // Four code points, 0x1C5, 0x1C8, 0x1CB and 0x1F2, count as cased beside those the locale calls
  // upper or lower; the step-3 test picks out the first three.
  return iswupper_l(static_cast<wint_t>(c), l) || iswlower_l(static_cast<wint_t>(c), l) ||
         (c >= 0x1C5 && c <= 0x1CB && (c - 0x1C5) % 3 == 0) || c == 0x1F2;
}

uint32_t simple_lower(uint32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  const locale_t l = utf8_ctype();
  return l ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), l)) : c;
}

// Whether the capital sigma at `i` ends a word: a cased letter before it and
// none after it, looking past case-ignorable characters both ways.
bool final_sigma(const std::vector<Utf8Char>& cs, size_t i) {
  // Scans outward from i, skipping case-ignorable characters; an invalid entry ends a scan as not
  // cased. "ΑΣ" and "ΑΣ." give a final sigma, while "Σ" alone and "ΣΑ" do not.
  bool before = false;
  for (size_t j = i; j > 0;) {
    const Utf8Char& p = cs[--j];
    if (p.valid && case_ignorable(p.cp)) continue;
    before = p.valid && cased(p.cp);
    break;
  }
  bool after = false;
  for (size_t k = i + 1; k < cs.size(); ++k) {
    const Utf8Char& n = cs[k];
    if (n.valid && case_ignorable(n.cp)) continue;
    after = n.valid && cased(n.cp);
    break;
  }
  return before && !after;
}

}  // namespace

std::string unicode_lower(std::string_view text, LowerCase rule) {
  const std::vector<Utf8Char> cs = utf8_chars(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    const Utf8Char& c = cs[i];
    if (!c.valid) {
      // A byte that is not valid UTF-8 is copied unchanged rather than replaced, so only valid
      // characters are altered.
      out += text[c.at];
    } else if (rule == LowerCase::Full && c.cp == 0x130) {
      // The one unconditional mapping to two characters: i + combining dot.
      out += "i\xCC\x87";
    } else if (rule == LowerCase::Full && c.cp == 0x3A3) {
      append_utf8(out, final_sigma(cs, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, simple_lower(c.cp));
    }
  }
  return out;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `s` is a decimal number or one of the named values; the grammar
// is checked here so the C library never sees hexadecimal or "nan(...)".
bool decimal_form(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (equals_ignore_ascii_case(body, "inf") || equals_ignore_ascii_case(body, "infinity") ||
      equals_ignore_ascii_case(body, "nan"))
    return true;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // A sign alone or a lone dot has no digits and is refused; "1.", ".5" and "-.5e+3" pass, while
  // "1e", "0x10" and " 1" fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_numeric() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::optional<double> read_decimal(std::string_view s) {
  if (!decimal_form(s)) return std::nullopt;
  const std::string text(s);
  // strtod_l needs a terminated string, hence the copy; the C locale keeps '.' as the decimal
  // point whatever the process locale.
  return strtod_l(text.c_str(), nullptr, c_numeric());
}

std::optional<float> read_decimal_f32(std::string_view s) {
  if (!decimal_form(s)) return std::nullopt;
  const std::string text(s);
  return strtof_l(text.c_str(), nullptr, c_numeric());
}

}  // namespace uc
