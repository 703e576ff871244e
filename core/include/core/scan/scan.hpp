// Which files of a folder are photos we upload, and with which content type.
//
// Paths are the file system's bytes: a ScannedFile keeps them unchanged so a
// file whose name is not valid UTF-8 can still be opened later. Convert with
// uc::lossy_utf8 only to show or serialise a path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/thread_safety.hpp"

namespace uc {

// One photo found on disk.
struct ScannedFile {
  std::string path;   // the chosen folder as passed in, joined with the path below it
  uint64_t size = 0;  // never 0
  int64_t mtime = 0;  // whole Unix seconds, rounded down; 0 before 1970

  bool operator==(const ScannedFile&) const = default;
};

// Limits of one scan.
inline constexpr uint64_t kScanMaxEntries = 100'000;
inline constexpr int kScanMaxDepth = 64;
inline constexpr uint64_t kScanMaxPhotoBytes = 209'715'200;  // 200 MiB
inline constexpr size_t kScanMaxPhotos = 25'000;

struct RawType {
  std::string_view extension;  // lower case, without the dot
  std::string_view content_type;
};

// The photo formats that are always uploaded (lower-case extensions).
extern const std::array<std::string_view, 5> PHOTO_EXTENSIONS;
// The camera makers' RAW formats, uploaded when asked for.
extern const std::array<RawType, 24> RAW_TYPES;

// The extension of a path's last component: the text after its last dot,
// unless that dot starts the name. Absent when there is none or when it is
// not valid UTF-8.
std::optional<std::string_view> path_extension(std::string_view path);

// Every supported photo below `folder`, sorted by path (fs::path_less:
// component by component, bytes compared). Fails with a user-facing message when the
// folder is not one or a limit is crossed; a failure returns no partial list.
Result<std::vector<ScannedFile>> scan_folder(const std::string& folder, bool include_raw) WAITS;

// One file's metadata, following links. Nothing for a directory, a file that
// is not regular (FIFO, device, socket), an empty file or a dangling link;
// an error "stat {path}: ..." when the metadata cannot be read.
Result<std::optional<ScannedFile>> stat_photo(const std::string& path) WAITS;

// Whether the path's extension is one of RAW_TYPES, ignoring ASCII case.
bool is_raw_file(std::string_view path);

// The content type sent with a file ("application/octet-stream" when the
// extension is unknown).
std::string_view content_type_for(std::string_view path);

}  // namespace uc
