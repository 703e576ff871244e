// The one recursive walk of a folder tree. Only the chosen folder itself is
// opened by its path (links followed: the user chose it); every folder
// below it is opened relative to its parent without following a link, so a
// link is reported as a link and never entered. No folder is listed twice:
// a folder met again (a bind mount of an ancestor or of a sibling) is
// reported as an entry but not entered.
//
// What the features' walks differ by is in WalkOptions; what each does
// with an entry and which texts it shows stays with the feature.
#pragma once

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/thread_safety.hpp"

namespace uc::fs {

// One entry of the walk. The views stay valid during the callback only;
// all three end where the walk's path text ends, so `name.data()` can be
// handed to fstatat(parent_fd, ...) as it is.
struct WalkEntry {
  std::string_view name;  // the last component
  std::string_view rel;   // the path below the root, '/' between components
  std::string_view path;  // the root as given, joined with `rel`
  int depth = 0;          // the root's own entries have depth 1
  unsigned char type = DT_UNKNOWN;  // DT_DIR, DT_REG, DT_LNK, ...: from the listing, never DT_UNKNOWN
  int parent_fd = -1;     // the opened folder that lists the entry (for fstatat)
  uint64_t folder = 0;    // which opened folder that is: a serial, unique within one walk
  uint64_t count = 0;     // things counted so far (see WalkOptions::max_count), this entry included
};

enum class WalkFault {
  Open,     // a folder (the root included) could not be opened
  Read,     // a folder's listing could not be read to its end
  Stat,     // an entry whose listing gave no type could not be looked at
  TooMany,  // max_count was passed
  TooDeep,  // an entry lies deeper than max_depth
};

struct WalkError {
  WalkFault fault = WalkFault::Open;
  std::string_view rel;   // the entry or folder ("" for the root)
  std::string_view path;  // the root as given, joined with `rel`
  int depth = 0;
  int err = 0;            // the system's error number (0 for the limits)
  uint64_t count = 0;     // things counted so far, this one included
  // "IO error for operation on {path}: {system error}" (the path as text,
  // invalid UTF-8 replaced).
  std::string text() const;
};

struct WalkOptions {
  // Entries whose name this answers true for are neither reported, counted
  // nor entered. "." and ".." never are.
  bool (*skip)(std::string_view name) = nullptr;
  // The root, every reported entry and every failure count one. Passing
  // `max_count` is reported as TooMany; an entry deeper than `max_depth` as
  // TooDeep (checked in this order, after the count). 0: no limit.
  uint64_t max_count = 0;
  int max_depth = 0;
  // Folders at this depth are reported but not entered, so nothing deeper
  // is listed, and that is no fault (unlike passing max_depth). 0: every
  // folder is entered.
  int list_depth = 0;
  // Each folder's entries in byte order of their names, a folder's contents
  // right after the folder: the whole walk then comes in path order
  // (path_less). Otherwise in the order the listings give.
  bool sorted = false;
  // Looked at before every entry: once true, the walk ends with an error of
  // kind Stopped.
  const std::atomic<bool>* stop = nullptr;
};

// Names beginning with ".": hidden by convention.
bool is_hidden_name(std::string_view name);

// Walks the tree below `root`. Every entry goes to `on_entry`, every
// failure to `on_error`; a failure answered by either callback ends the walk
// with it. A failure answered with success is passed over (an unreadable
// folder is then simply not listed), except a limit: after TooMany or
// TooDeep the walk ends in any case, with the callback's error or, when it
// gave none, with "too many entries below {root}" or "entries nested too
// deep below {root}".
Status walk_tree(const std::string& root, const WalkOptions& options,
                 const std::function<Status(const WalkEntry&)>& on_entry,
                 const std::function<Status(const WalkError&)>& on_error) WAITS;

}  // namespace uc::fs
