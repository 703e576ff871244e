// How a client's picked photo names meet the files on disk: the pick key
// (the name's stem in Unicode lower case) and the fingerprint that tells a
// file changed. Paths are compared with uc::fs::same_path and sorted with
// uc::fs::path_less.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace uc::raws {

// Limits shared by the RAW review and the rating plan.
inline constexpr size_t kMaxPicks = 25'000;
inline constexpr uint64_t kMaxWalkCount = 99'999;  // counts start at 0 with the folder itself
inline constexpr int kMaxWalkDepth = 64;

// "Select between 1 and 25000 filenames."
std::string pick_count_message();

// The stem of a file name: the part before its last ".", unless that part
// is empty (then the whole name).
std::string_view name_stem(std::string_view name);

// The extension: the text after the last "." unless the dot starts the
// name. Absent when there is none.
std::optional<std::string_view> name_extension(std::string_view name);

// The key a picked name is matched by, or none for a name that cannot be a
// file name of its own (folder parts, NUL, line breaks, ".", "..", a drive
// prefix, an empty stem).
std::optional<std::string> pick_key(std::string_view name);

// The key of a file found on disk: its stem in lower case; none when the
// stem is empty or not valid Unicode.
std::optional<std::string> file_key(std::string_view file_name);

// The picked names reduced to keys, with how many names gave each key.
struct PickKeys {
  std::vector<std::optional<std::string>> keys;  // one per name, in order
  std::unordered_map<std::string, size_t> counts;
};
PickKeys read_pick_list(const std::vector<std::string>& names);

// "{size}:Ok({duration})" or "{size}:Err(SystemTimeError({duration}))":
// changes when the size or the modification time does.
std::string file_fingerprint(uint64_t size, int64_t mtime_sec, int64_t mtime_nsec);
std::string file_fingerprint(const struct stat& st);
// A duration written with its unit (s, ms, µs, ns) and up to nine digits.
std::string format_duration(uint64_t seconds, uint32_t nanos);

// Double-quoted with backslashes and double quotes escaped, as messages
// name a path.
std::string quoted_path(std::string_view path);

}  // namespace uc::raws
