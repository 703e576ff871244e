// Process-wide logger: one line per record on standard error.
//
//   [2025-03-01T09:30:05Z WARN  uploader_core::engine] message
//
// The filter comes from TARVIX_LOG (default "info"): comma-separated
// directives, each a level, a target, or target=level, optionally followed by
// "/pattern" that every message must contain a match of. TARVIX_LOG_STYLE
// chooses colouring: "always", "never", anything else automatic.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace uc::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr const char* kFilterVar = "TARVIX_LOG";
inline constexpr const char* kStyleVar = "TARVIX_LOG_STYLE";

// Installs the logger from the environment; warnings about unusable
// directives go to standard error.
void init_from_env();
// Installs the logger from explicit values (tests). `color` decides colouring.
void init(std::string_view filter, bool color);
// Whether colouring applies for this style value and terminal state.
bool color_for_style(const char* style_value, bool stderr_is_terminal);

// Parses a filter; each unusable part is reported through `warn` (the text
// after "warning: " and before ", ignoring it").
struct Filter;

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The formatted record (without colour when `color` is false), for tests.
std::string format_line(long long unix_seconds, Level level, std::string_view target,
                        std::string_view message, bool color);

// The most verbose level any target may log at.
Level max_level();

}  // namespace uc::log

#define UC_LOG(level, target, ...)                                          \
  do {                                                                      \
    if (::uc::log::enabled(level, target))                                  \
      ::uc::log::write(level, target, ::fmt::format(__VA_ARGS__));          \
  } while (0)
#define LOG_ERROR(target, ...) UC_LOG(::uc::log::Level::Error, target, __VA_ARGS__)
#define LOG_WARN(target, ...) UC_LOG(::uc::log::Level::Warn, target, __VA_ARGS__)
#define LOG_INFO(target, ...) UC_LOG(::uc::log::Level::Info, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) UC_LOG(::uc::log::Level::Debug, target, __VA_ARGS__)
