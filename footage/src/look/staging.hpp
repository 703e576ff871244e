// The look job's staging of a table it has already read and checked once:
// the same folder and file as `stage_look`, without reading the file again.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace footage {

// Makes a new look folder as `stage_look` does and writes `plain` (the
// plain rewrite of a checked table) into it as "look.cube". Failures are
// `stage_look`'s: the system's error for the folder, "The look could not be
// read" caused by the system's error for the file (the folder then goes).
uc::Result<std::string> stage_read_look(std::string_view plain);

}  // namespace footage
