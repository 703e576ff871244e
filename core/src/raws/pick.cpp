/*
 * Turns picked filenames and file names on disk into keys for matching: the lowercased stem, with
 * the extension left out. It also turns a file's size and modification time into the fingerprint
 * text that is compared before and after copying, and it quotes paths for error messages. pick_key
 * is strict about separators and drive prefixes. file_key only asks for a valid UTF-8 stem.
 */
#include "core/raws/pick.hpp"

#include "common/text.hpp"
#include "core/scan/scan.hpp"

namespace uc::raws {

std::string pick_count_message() {
  return "Select between 1 and " + std::to_string(kMaxPicks) + " filenames.";
}

// Only the last dot splits: "a.b.cr2" gives "a.b". A leading dot marks no extension, so ".hidden"
// stays whole.
std::string_view name_stem(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// "x." yields an empty extension, not nullopt.
std::optional<std::string_view> name_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string> pick_key(std::string_view name) {
  // The view is built with length 5 so the NUL character is part of the set; a plain literal would
  // end at it.
  if (name.find_first_of(std::string_view("/\\\0\r\n", 5)) != std::string_view::npos) return std::nullopt;
  // A name must be a file name of its own: not empty, ".", "..", nor one
  // that begins with a drive prefix such as "C:".
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  const std::string_view stem = name_stem(name);
  if (stem.empty()) return std::nullopt;
  return unicode_lower(stem, LowerCase::Full);
}

std::optional<std::string> file_key(std::string_view file_name) {
  const std::string_view stem = name_stem(file_name);
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  return unicode_lower(stem, LowerCase::Full);
}

// keys keeps one entry per input, nullopt for a rejected name, so indexes match names; a count
// above 1 marks a key picked twice.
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

// The largest unit with a nonzero whole part is chosen. With secs 0 and nanos 1'500'000, this
// gives whole 1, frac 500000, padded to "500000", and trimmed to "5", so the result is "1.5ms".
// With secs 2 and nanos 50, it gives "2.00000005s".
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
  // When nsec is 0, a whole second carries: sec -2 gives back_sec 1 and back_nsec 1e9, which
  // becomes 2 and 0.
  if (back_nsec == 1'000'000'000) {
    back_nsec = 0;
    ++back_sec;
  }
  return out + "Err(SystemTimeError(" + format_duration(back_sec, back_nsec) + "))";
}

std::string file_fingerprint(const struct stat& st) {
  return file_fingerprint(static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Backslashes and double quotes are escaped after the lossy conversion, so a\b becomes "a\\b".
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
