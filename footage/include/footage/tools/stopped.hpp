// The error that ends a footage run (and a look run) the user asked to stop.
// Callers tell it from a failure by its kind, never by its text.
#pragma once

#include "common/error.hpp"

namespace footage {

inline constexpr const char* kStoppedText = "stopped before the project was written";

inline uc::Error stopped_error() { return uc::Error(kStoppedText, uc::ErrorKind::Stopped); }

inline bool is_stopped(const uc::Error& e) { return e.kind() == uc::ErrorKind::Stopped; }

}  // namespace footage
