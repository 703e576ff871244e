// The walk the RAW review and the rating plan share: recursive, never
// following a link, skipping (and not entering) names that begin with ".".
#pragma once

#include <dirent.h>

#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace uc::raws {

struct WalkEntry {
  std::string rel;        // path below the root, '/'-separated
  std::string_view name;  // its last component
  int depth = 0;          // the root's own entries have depth 1
  unsigned char type = DT_UNKNOWN;  // DT_DIR, DT_REG, DT_LNK, ... from the listing
  int parent_fd = -1;     // the open folder that lists it (for fstatat)
};

// Calls `entry` for every entry below `root` that is not skipped, and
// `error` for every failure of the walk ("IO error for operation on {path}:
// {system error}"). Either callback's failure ends the walk with it.
Status walk_tree(const std::string& root, const std::function<Status(const WalkEntry&)>& entry,
                 const std::function<Status(const Error&)>& error);

}  // namespace uc::raws
