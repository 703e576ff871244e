// Finding a wedding's video and sound files below a folder, and the camera
// each one belongs to. Read-only: nothing is opened or written.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace footage {

// What the folder walk reports an entry to be; a link is reported as a link,
// never as what it points to.
enum class EntryKind { File, Folder, Link, Other };

// Whether the file name's extension is one of the video or sound extensions
// (ASCII case folded; the extension must be valid UTF-8; a name whose only
// "." is its first character has none).
bool has_media_extension(std::string_view file_name);

// A walk entry is a media file when it is a regular file with a media
// extension. Folders, links and special files (a FIFO named x.mp4 would
// block ffmpeg forever) are not.
bool is_media_file(std::string_view file_name, EntryKind kind);

// Every media file at any depth below `folder` (links neither listed nor
// entered; unreadable entries skipped and the walk goes on), each as the
// folder joined with its relative names, sorted component by component with
// bytes compared (uc::fs::path_less), so "A/x.mp4" comes before
// "A B/y.mp4". A folder that cannot be read gives an empty list; so does a
// walk that `stop` ended (the caller tells that by the flag).
std::vector<std::string> find_media_files(const std::string& folder, const std::atomic<bool>* stop = nullptr);

// The camera folder among folder names, searched from the last: card folder
// names and numbered DCF folders (100CANON) never name a camera.
std::optional<std::string> camera_folder(const std::vector<std::string>& names);

// The camera of `path` below the footage folder `root`: the nearest folder
// that names a camera, or "Footage".
std::string camera_name(const std::string& root, const std::string& path);

// The file name of `path` as text (invalid UTF-8 replaced); none when the
// path has none (it is "/" or ends in "..").
std::optional<std::string> file_name_text(const std::string& path);

// The file name of `path` as text, the whole path when it has no file name.
std::string display_file_name(const std::string& path);

}  // namespace footage
