/*
 * Reads an XMP sidecar as bounded UTF-8 text and finds, by scanning the text and not by parsing it
 * as XML, its one xmp:Rating value or the place a rating attribute would be inserted.
 * locate_rating sorts a text into Rated, Unrated or Unsafe, and records the value's byte range or
 * the insertion point. sidecar_rating and raised_sidecar_text build on that result. A raised text
 * is located again to confirm the new value reads back. The checked_ functions add
 * check_sidecar_form, the XML parser's agreement with the locator, to the input and, when it
 * changes, to the raised text. new_sidecar_text builds a fresh sidecar holding only the rating.
 */
#include "core/xmp/sidecar.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace uc::xmp {
namespace {

// Only these exact prefixes are recognised. Pass 1 of locate_rating makes a text unsafe when any
// other prefix is bound to the XMP namespace, so a rating can only be spelled under "xmp:".
constexpr std::string_view kXmlnsXmp = "xmlns:xmp";
constexpr std::string_view kRatingName = "xmp:Rating";
constexpr std::string_view kRatingEnd = "</xmp:Rating>";
constexpr std::string_view kDescription = "<rdf:Description";

// Numbers that are neither letters nor decimal digits (superscripts,
// fractions, circled and parenthesised numbers...), which the C library's
// alnum class leaves out.
bool other_number(uint32_t c) {
  return c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) || (c >= 0x9F4 && c <= 0x9F9) ||
         (c >= 0xBF0 && c <= 0xBF2) || (c >= 0xF2A && c <= 0xF33) || (c >= 0x1369 && c <= 0x137C) ||
         (c >= 0x16EE && c <= 0x16F0) || (c >= 0x17F0 && c <= 0x17F9) || c == 0x2070 ||
         (c >= 0x2074 && c <= 0x2079) || (c >= 0x2080 && c <= 0x2089) || (c >= 0x2150 && c <= 0x2189) ||
         (c >= 0x2460 && c <= 0x249B) || (c >= 0x24EA && c <= 0x24FF) || (c >= 0x2776 && c <= 0x2793) ||
         c == 0x2CFD || (c >= 0x3021 && c <= 0x3029) || (c >= 0x3038 && c <= 0x303A) ||
         (c >= 0x3192 && c <= 0x3195) || (c >= 0x3220 && c <= 0x3229) || (c >= 0x3248 && c <= 0x324F) ||
         (c >= 0x3251 && c <= 0x325F) || (c >= 0x3280 && c <= 0x3289) || (c >= 0x32B1 && c <= 0x32BF) ||
         (c >= 0x10107 && c <= 0x10133) || (c >= 0x1D360 && c <= 0x1D378) || (c >= 0x1F100 && c <= 0x1F10C);
}

// ':' counts as a name character, so "xmp:Rating:x" reads as a longer name and not as the rating.
bool is_name_char(uint32_t c) {
  if (c == '-' || c == '.' || c == ':' || c == '_') return true;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return iswalnum_l(static_cast<wint_t>(c), utf8_ctype()) || other_number(c);
}

// The character starting at i (the text is valid UTF-8 wherever these are
// used; an ill-formed byte reads as itself).
bool char_at(std::string_view t, size_t i, uint32_t& cp, size_t& len) {
  if (i >= t.size()) return false;
  len = decode_utf8(t, i, cp);
  // A byte that fails to decode counts as one character, so every scan keeps advancing.
  if (!len) {
    cp = static_cast<unsigned char>(t[i]);
    len = 1;
  }
  return true;
}

// The character ending right before i.
bool char_before(std::string_view t, size_t i, uint32_t& cp) {
  if (i == 0) return false;
  size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) --j;
  size_t len = 1;
  char_at(t, j, cp, len);
  // If the character found does not end exactly at i, the last byte is taken alone.
  if (j + len != i) cp = static_cast<unsigned char>(t[i - 1]);
  return true;
}

size_t skip_space(std::string_view t, size_t i) {
  uint32_t cp;
  size_t len;
  while (char_at(t, i, cp, len) && is_unicode_space(cp)) i += len;
  return i;
}

// Removes white space from the end.
std::string_view trim_end_space(std::string_view t) {
  uint32_t cp;
  // Each round drops one whole trailing character by cutting back to its lead byte.
  while (char_before(t, t.size(), cp) && is_unicode_space(cp)) {
    size_t j = t.size() - 1;
    while (j > 0 && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) --j;
    t = t.substr(0, j);
  }
  return t;
}

bool ends_with(std::string_view t, std::string_view s) {
  return t.size() >= s.size() && t.substr(t.size() - s.size()) == s;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// A signed 8-bit decimal: optional sign, one or more digits, nothing else.
std::optional<int> parse_i8(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  // Examples: "+5" gives 5, "-128" gives -128, "128" gives nothing, "" and "-" give nothing, and
  // "0005" gives 5.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
    // The loop stops as soon as the value passes 128, so a long run of digits cannot overflow the
    // int. 128 itself survives only so that "-128" can be accepted.
    if (v > 128) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > 127 || v < -128) return std::nullopt;
  return v;
}

// Every refusal in locate_rating returns this default-built location.
RatingLocation unsafe() { return RatingLocation{}; }

}  // namespace

Result<std::string> read_sidecar(const std::string& path) {
  if (fs::holds_nul(path)) return Error(os_error_text(EINVAL));
  const std::string name = fs::file_name(path);
  // The name is looked up first, so a path that does not exist reports the system's error instead
  // of kNotOrdinaryFile.
  if (name.empty() || name == "." || name == "..") {  // a folder, if anything
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return Error(os_error_text(errno));
    return Error(kNotOrdinaryFile);
  }
  // The folder as the path reaches it; the file itself without a link.
  const std::string parent = fs::parent_of(path);
  // An empty parent means the current folder. Links in the folder part are followed, and the file
  // itself is not.
  auto folder = fs::Dir::open(parent.empty() ? "." : parent);
  if (!folder.ok()) return std::move(folder).error();
  return read_sidecar(*folder, name);
}

Result<std::string> read_sidecar(const fs::Dir& folder, std::string_view name) {
  // Only a plain file is read: a folder or a link is refused, and so is a
  // FIFO or a device, whose reading could block or never end.
  auto looked = TRY(folder.stat_nofollow(name));
  if (!looked) return Error(os_error_text(ENOENT));
  // Checking with lstat-like data before opening keeps a FIFO from blocking the open.
  if (!S_ISREG(looked->st_mode) || static_cast<uint64_t>(looked->st_size) > kMaxSidecarBytes)
    return Error(kNotOrdinaryFile);
  struct stat st;
  auto opened = folder.open_file_nofollow(name, O_RDONLY, &st);
  if (!opened.ok()) {
    // Replaced since it was looked at: by a link, a FIFO or the like.
    auto now = folder.stat_nofollow(name);
    // A failed open is reported as kNotOrdinaryFile when the name now holds something other than a
    // plain file.
    if (now.ok() && *now && !S_ISREG((*now)->st_mode)) return Error(kNotOrdinaryFile);
    if (opened.error().message() == fs::kNotRegular) return Error(kNotOrdinaryFile);
    return std::move(opened).error();
  }
  fs::Fd fd = std::move(opened).value();
  // The size is checked again on the opened file, in case the name was swapped for a larger file
  // since the first stat.
  if (static_cast<uint64_t>(st.st_size) > kMaxSidecarBytes) return Error(kNotOrdinaryFile);
  // Read with a bound: a file that grew past the cap since its size was
  // read is refused as well.
  std::string text;
  // The buffer is one byte over the cap. Reading cap plus one bytes therefore proves the file is
  // larger than allowed.
  text.resize(kMaxSidecarBytes + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxSidecarBytes) return Error(kNotOrdinaryFile);
  text.resize(got);
  // The whole text must decode. The error gives the byte index of the first sequence that does
  // not.
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = decode_utf8(text, i, cp);
    if (!n) return Error("invalid utf-8 sequence from index " + std::to_string(i)).context(kNotPlainText);
    i += n;
  }
  return text;
}

RatingLocation locate_rating(std::string_view t) {
  // Pass 1: the namespace name appears only as the value of xmlns:xmp.
  for (size_t p = t.find(kXmpNamespace); p != std::string_view::npos; p = t.find(kXmpNamespace, p + 1)) {
    // At offset 0 there is no room for the declaration that must precede the namespace name.
    if (p == 0) return unsafe();
    std::string_view before = t.substr(0, p);
    while (!before.empty() && is_quote(before.back())) before.remove_suffix(1);
    before = trim_end_space(before);
    // Example: `xmlns:xmp = "NS` passes, while `xmlns:foo="NS` fails, so no other prefix can stand
    // for the XMP namespace.
    if (!ends_with(before, "=")) return unsafe();
    before.remove_suffix(1);
    before = trim_end_space(before);
    if (!ends_with(before, kXmlnsXmp)) return unsafe();
  }
  // Pass 2: every xmlns:xmp declares exactly the namespace name.
  for (size_t p = t.find(kXmlnsXmp); p != std::string_view::npos; p = t.find(kXmlnsXmp, p + 1)) {
    // Each declaration must be `xmlns:xmp`, optional spaces, `=`, optional spaces, a quote,
    // exactly the namespace name and a quote. This makes "xmp:" always mean the XMP namespace.
    size_t i = skip_space(t, p + kXmlnsXmp.size());
    if (i >= t.size() || t[i] != '=') return unsafe();
    i = skip_space(t, i + 1);
    if (i >= t.size() || !is_quote(t[i])) return unsafe();
    ++i;
    if (t.substr(i, kXmpNamespace.size()) != kXmpNamespace) return unsafe();
    i += kXmpNamespace.size();
    if (i >= t.size() || !is_quote(t[i])) return unsafe();
  }
  // Pass 3: the one rating.
  bool found = false;
  RatingLocation rated;
  for (size_t p = t.find(kRatingName); p != std::string_view::npos; p = t.find(kRatingName, p + 1)) {
    const size_t after = p + kRatingName.size();
    uint32_t cp;
    size_t len;
    // Occurrences that are part of a longer name are skipped, such as "xmp:RatingPercent" or a
    // prefix ending in "xmp". Closing tags are skipped too.
    if (char_at(t, after, cp, len) && is_name_char(cp)) continue;
    if (p >= 2 && t.substr(p - 2, 2) == "</") continue;
    if (char_before(t, p, cp) && is_name_char(cp)) continue;
    // Two ratings leave it unclear which one a reader takes, so the text is refused.
    if (found) return unsafe();
    found = true;
    size_t vs, ve;
    if (p > 0 && t[p - 1] == '<') {
      // The element form must close its start tag right after the name, with no attributes. Its
      // value runs up to the first closing tag.
      if (after >= t.size() || t[after] != '>') return unsafe();
      vs = after + 1;
      ve = t.find(kRatingEnd, vs);
      if (ve == std::string_view::npos) return unsafe();
    } else {
      size_t i = skip_space(t, after);
      if (i >= t.size() || t[i] != '=') return unsafe();
      i = skip_space(t, i + 1);
      if (i >= t.size() || !is_quote(t[i])) return unsafe();
      vs = i + 1;
      // The attribute value ends at the next copy of the same quote character that opened it.
      ve = t.find(t[i], vs);
      if (ve == std::string_view::npos) return unsafe();
    }
    const std::string value = trim_unicode(t.substr(vs, ve - vs));
    auto n = parse_i8(value);
    // The trimmed value must lie between -1 and 5. For example, " 3 " gives 3, while "6" or "3.0"
    // make the text unsafe.
    if (!n || *n < -1 || *n > 5) return unsafe();
    rated.kind = RatingLocation::Rated;
    rated.value = static_cast<int8_t>(*n);
    rated.value_start = vs;
    rated.value_end = ve;
  }
  if (found) return rated;

  // Pass 4: where a rating attribute would go.
  size_t start = std::string_view::npos;
  for (size_t p = t.find(kDescription); p != std::string_view::npos; p = t.find(kDescription, p + 1)) {
    uint32_t cp;
    size_t len;
    // A longer name such as "<rdf:Descriptions" is not a Description, so the search moves past it.
    if (char_at(t, p + kDescription.size(), cp, len) && is_name_char(cp)) continue;
    start = p;
    break;
  }
  if (start == std::string_view::npos) return unsafe();
  char quote = 0;
  size_t end = std::string_view::npos;
  // A '>' inside a quoted attribute value does not end the tag. An unquoted '<' means the tag
  // never closes properly.
  for (size_t i = start + 1; i < t.size(); ++i) {
    const char c = t[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (is_quote(c)) {
      quote = c;
    } else if (c == '<') {
      return unsafe();
    } else if (c == '>') {
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return unsafe();
  RatingLocation loc;
  loc.kind = RatingLocation::Unrated;
  // In a self-closing tag the insertion point is before the '/'. For `<rdf:Description
  // rdf:about=""/>` it is the '/' position.
  loc.insert_at = t[end - 1] == '/' ? end - 1 : end;
  // Only a declaration inside this start tag counts. A declaration elsewhere leads to a new one
  // being added here.
  loc.has_xmp_namespace = t.substr(start, loc.insert_at - start).find(kXmlnsXmp) != std::string_view::npos;
  return loc;
}

Result<std::optional<int8_t>> sidecar_rating(std::string_view text) {
  const RatingLocation loc = locate_rating(text);
  switch (loc.kind) {
    case RatingLocation::Rated: return std::optional<int8_t>(loc.value);
    case RatingLocation::Unrated: return std::optional<int8_t>();
    case RatingLocation::Unsafe: break;
  }
  return Error(kUnsafeSidecar);
}

Result<Raised> raised_sidecar_text(std::string_view text, uint8_t rating) {
  const RatingLocation loc = locate_rating(text);
  // The single digit depends on the callers passing ratings from 1 to 5.
  const char digit = static_cast<char>('0' + rating);
  std::string out;
  switch (loc.kind) {
    case RatingLocation::Unsafe: return Error(kUnsafeSidecar);
    case RatingLocation::Rated:
      if (loc.value >= static_cast<int>(rating)) return Raised{true, {}};
      out.reserve(text.size() + 1);
      out.append(text.substr(0, loc.value_start));
      // The whole value range, any surrounding spaces included, becomes the single digit.
      out += digit;
      out.append(text.substr(loc.value_end));
      break;
    case RatingLocation::Unrated: {
      out.append(text.substr(0, loc.insert_at));
      uint32_t cp;
      // Example: `rdf:about=""/>` becomes `rdf:about="" xmlns:xmp="NS" xmp:Rating="4"/>`. A space
      // is added only when none precedes the insertion point.
      if (!char_before(text, loc.insert_at, cp) || !is_unicode_space(cp)) out += ' ';
      if (!loc.has_xmp_namespace) {
        out += "xmlns:xmp=\"";
        out += kXmpNamespace;
        out += "\" ";
      }
      out += "xmp:Rating=\"";
      out += digit;
      out += '"';
      out.append(text.substr(loc.insert_at));
      break;
    }
  }
  // The output must locate as Rated with exactly the new value. Any other reading refuses the
  // change.
  auto back = sidecar_rating(out);
  if (!back.ok() || !*back || **back != static_cast<int>(rating)) return Error(kUnsafeSidecar);
  return Raised{false, std::move(out)};
}

std::string new_sidecar_text(uint8_t rating) {
  std::string out;
  out += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"Tarvix\">\n";
  out += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  out += "  <rdf:Description rdf:about=\"\"\n";
  out += "    xmlns:xmp=\"";
  out += kXmpNamespace;
  out += "\"\n";
  out += "   xmp:Rating=\"";
  out += static_cast<char>('0' + rating);
  out += "\"/>\n";
  out += " </rdf:RDF>\n";
  out += "</x:xmpmeta>\n";
  return out;
}

// locate_rating runs again inside sidecar_rating. The form check stands between the two runs.
Result<std::optional<int8_t>> checked_sidecar_rating(std::string_view text) {
  const RatingLocation loc = locate_rating(text);
  if (loc.kind == RatingLocation::Unsafe) return Error(kUnsafeSidecar);
  TRY_VOID(check_sidecar_form(text, loc));
  return sidecar_rating(text);
}

Result<Raised> checked_raised_sidecar_text(std::string_view text, uint8_t rating) {
  const RatingLocation loc = locate_rating(text);
  if (loc.kind == RatingLocation::Unsafe) return Error(kUnsafeSidecar);
  TRY_VOID(check_sidecar_form(text, loc));
  Raised r = TRY(raised_sidecar_text(text, rating));
  // The raised text is located afresh, because inserting text shifts every offset in the original
  // location.
  if (!r.already_rated) TRY_VOID(check_sidecar_form(r.text, locate_rating(r.text)));
  return r;
}

}  // namespace uc::xmp
