// Text helpers for file names and paths, which on Linux are bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// Unicode white-space trim of well-formed UTF-8 text.
std::string trim_unicode(std::string_view s);

}  // namespace uc
