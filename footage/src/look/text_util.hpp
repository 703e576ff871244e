// Small text readers shared by the look files: numbers in the plain decimal
// form a .cube table or ffprobe's JSON uses, and Unicode white space.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace footage::look_detail {

// Unicode White_Space.
bool is_space(uint32_t cp);

// Splits well-formed UTF-8 at runs of Unicode white space.
std::vector<std::string_view> split_space(std::string_view s);

// Position of the first white-space character and its length in bytes, or
// npos.
size_t find_space(std::string_view s, size_t* len);

// Decimal floating-point text: optional sign, digits with an optional
// fraction (".5" and "5." included), optional exponent, or "inf",
// "infinity", "nan" in any case. Hexadecimal forms and surrounding blanks
// are not numbers. Too large a value reads as infinite, too small as zero.
std::optional<float> read_f32(std::string_view s);
std::optional<double> read_f64(std::string_view s);

// Digits with one optional leading "+", as an unsigned 32-bit number.
std::optional<uint32_t> read_u32(std::string_view s);

// The first `n` Unicode characters of well-formed UTF-8 text.
std::string_view first_chars(std::string_view s, size_t n);

}  // namespace footage::look_detail
