#include "core/raws/pick.hpp"

#include <locale.h>
#include <wctype.h>

#include "common/text.hpp"
#include "core/scan/scan.hpp"

namespace uc::raws {
namespace {

using uc::append_utf8;

// The C.UTF-8 character tables of the C library, independent of whatever
// locale the process has set.
locale_t utf8_ctype() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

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
  locale_t l = utf8_ctype();
  return iswupper_l(static_cast<wint_t>(c), l) || iswlower_l(static_cast<wint_t>(c), l) ||
         (c >= 0x1C5 && c <= 0x1CB && (c - 0x1C5) % 3 == 0) || c == 0x1F2;
}

std::vector<uint32_t> decode_all(std::string_view s, std::vector<size_t>* lens) {
  std::vector<uint32_t> cps;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (!n) {
      cp = 0xFFFFFFFF;  // a raw byte, kept as it is
      n = 1;
    }
    cps.push_back(cp);
    if (lens) lens->push_back(n);
    i += n;
  }
  return cps;
}

}  // namespace

std::string pick_count_message() {
  return "Select between 1 and " + std::to_string(kMaxPicks) + " filenames.";
}

std::string unicode_lower(std::string_view text) {
  std::vector<size_t> lens;
  const std::vector<uint32_t> cps = decode_all(text, &lens);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t i = 0; i < cps.size(); at += lens[i], ++i) {
    const uint32_t c = cps[i];
    if (c == 0xFFFFFFFF) {
      out += text[at];
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else if (c == 0x130) {
      // The one unconditional mapping to two characters: i + combining dot.
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
    } else if (c == 0x3A3) {
      // Final sigma: after a cased letter and not before one, looking
      // through case-ignorable characters both ways.
      size_t j = i;
      bool before = false;
      while (j > 0) {
        uint32_t p = cps[--j];
        if (p != 0xFFFFFFFF && case_ignorable(p)) continue;
        before = p != 0xFFFFFFFF && cased(p);
        break;
      }
      bool after = false;
      for (size_t k = i + 1; k < cps.size(); ++k) {
        uint32_t n = cps[k];
        if (n != 0xFFFFFFFF && case_ignorable(n)) continue;
        after = n != 0xFFFFFFFF && cased(n);
        break;
      }
      append_utf8(out, before && !after ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, static_cast<uint32_t>(towlower_l(static_cast<wint_t>(c), utf8_ctype())));
    }
  }
  return out;
}

std::string_view name_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

std::optional<std::string> pick_key(std::string_view name) {
  if (name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos) return std::nullopt;
  // A name must be a file name of its own: not empty, ".", "..", nor one
  // that begins with a drive prefix such as "C:".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  const std::string_view stem = name_stem(name);
  if (stem.empty()) return std::nullopt;
  return unicode_lower(stem);
}

std::optional<std::string> file_key(std::string_view file_name) {
  const std::string_view stem = name_stem(file_name);
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  return unicode_lower(stem);
}

PickKeys read_pick_list(const std::vector<std::string>& names) {
  PickKeys out;
  out.keys.reserve(names.size());
  for (const auto& n : names) {
    auto k = pick_key(n);
    if (k) ++out.counts[*k];
    out.keys.push_back(std::move(k));
  }
  return out;
}

std::string format_duration(uint64_t secs, uint32_t nanos) {
  uint64_t whole;
  uint32_t frac;  // the rest below the unit, in nanoseconds
  int digits;     // digits the rest is written with
  const char* unit;
  if (secs > 0) {
    whole = secs, frac = nanos, digits = 9, unit = "s";
  } else if (nanos >= 1'000'000) {
    whole = nanos / 1'000'000, frac = nanos % 1'000'000, digits = 6, unit = "ms";
  } else if (nanos >= 1'000) {
    whole = nanos / 1'000, frac = nanos % 1'000, digits = 3, unit = "\xC2\xB5s";
  } else {
    whole = nanos, frac = 0, digits = 0, unit = "ns";
  }
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += unit;
  return out;
}

std::string file_fingerprint(uint64_t size, int64_t sec, int64_t nsec) {
  std::string out = std::to_string(size) + ":";
  if (sec >= 0) return out + "Ok(" + format_duration(static_cast<uint64_t>(sec), static_cast<uint32_t>(nsec)) + ")";
  // Before 1970: the distance back to it. sec is negative, nsec in [0, 1e9).
  uint64_t back_sec = static_cast<uint64_t>(-(sec + 1));
  uint32_t back_nsec = static_cast<uint32_t>(1'000'000'000 - nsec);
  if (back_nsec == 1'000'000'000) {
    back_nsec = 0;
    ++back_sec;
  }
  return out + "Err(SystemTimeError(" + format_duration(back_sec, back_nsec) + "))";
}

std::string file_fingerprint(const struct stat& st) {
  return file_fingerprint(static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::string quoted_path(std::string_view path) {
  std::string text = lossy_utf8(path);
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace uc::raws
