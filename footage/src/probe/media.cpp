/*
 * Finds the media files below a folder and names the camera a clip came from. Files are chosen by
 * extension alone, from a sorted walk. A camera name is the nearest folder above the file,
 * relative to the root, that a memory card would not make itself: it is neither one of the fixed
 * card folders nor a DCF numbered folder.
 */
#include "footage/probe/media.hpp"

#include <algorithm>
#include <array>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"

namespace footage {
namespace {

constexpr std::array<std::string_view, 9> kVideoExtensions = {"mp4", "mov", "mxf", "mts", "m2ts",
                                                               "avi", "mkv", "braw", "r3d"};
constexpr std::array<std::string_view, 6> kSoundExtensions = {"wav", "mp3", "m4a", "aac", "flac", "bwf"};
// Folders a memory card creates itself; they never name a camera.
constexpr std::array<std::string_view, 9> kCardFolders = {"private", "m4root", "clip",   "dcim",   "avchd",
                                                          "bdmv",    "stream", "xdroot", "mp_root"};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// DCF numbered folder: "100CANON", "101_PANA".
bool is_dcf_folder(std::string_view name) {
  // Three digits, then five letters, digits or underscores, in either case: "100CANON" passes,
  // while "10CANON" has seven bytes and fails.
  if (name.size() != 8) return false;
  for (size_t i = 0; i < 3; ++i)
    if (!ascii_digit(name[i])) return false;
  for (size_t i = 3; i < 8; ++i)
    if (!ascii_alnum(name[i]) && name[i] != '_') return false;
  return true;
}

}  // namespace

bool has_media_extension(std::string_view file_name) {
  size_t dot = file_name.rfind('.');
  // No dot, or only a leading one as in ".mov", means no extension; otherwise the lower-cased rest
  // must be in either list, so "A.MOV" passes.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = file_name.substr(dot + 1);
  if (!uc::is_valid_utf8(ext)) return false;
  std::string lower = uc::ascii_lower(ext);
  return std::find(kVideoExtensions.begin(), kVideoExtensions.end(), lower) != kVideoExtensions.end() ||
         std::find(kSoundExtensions.begin(), kSoundExtensions.end(), lower) != kSoundExtensions.end();
}

bool is_media_file(std::string_view file_name, EntryKind kind) {
  return kind == EntryKind::File && has_media_extension(file_name);
}

std::vector<std::string> find_media_files(const std::string& folder, const std::atomic<bool>* stop) {
  std::vector<std::string> found;
  // Sorted, the walk comes in path order: component by component, bytes
  // compared. A folder or entry that cannot be read is passed over.
  uc::fs::WalkOptions options;
  options.sorted = true;
  options.stop = stop;
  (void)uc::fs::walk_tree(
      folder, options,
      [&](const uc::fs::WalkEntry& e) -> uc::Status {
        // Mapped from the walk's d_type: only regular files count, so links and entries of unknown
        // type are never taken.
        EntryKind kind = e.type == DT_REG   ? EntryKind::File
                         : e.type == DT_DIR ? EntryKind::Folder
                         : e.type == DT_LNK ? EntryKind::Link
                                            : EntryKind::Other;
        if (is_media_file(e.name, kind)) found.emplace_back(e.path);
        return {};
      },
      [](const uc::fs::WalkError&) -> uc::Status { return {}; });
  return found;
}

std::optional<std::string> camera_folder(const std::vector<std::string>& names) {
  // Looks from the nearest parent outward, skipping card folders in any case and DCF folders.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    std::string lower = uc::ascii_lower(*it);
    if (std::find(kCardFolders.begin(), kCardFolders.end(), lower) != kCardFolders.end()) continue;
    if (is_dcf_folder(*it)) continue;
    return *it;
  }
  return std::nullopt;
}

// Counts components relative to `root` when the path lies below it; otherwise every component of
// the path counts. For example, root "/r" and "/r/A001/PRIVATE/M4ROOT/CLIP/C0001.MP4" skip CLIP,
// M4ROOT and PRIVATE and give "A001".
std::string camera_name(const std::string& root, const std::string& path) {
  auto cr = uc::fs::path_components(root);
  auto cp = uc::fs::path_components(path);
  std::vector<std::string_view> rel = cp;
  // Whole components are compared, so root "/r" is no prefix of "/rx/a.mov".
  if (cp.size() >= cr.size() && std::equal(cr.begin(), cr.end(), cp.begin()))
    rel.assign(cp.begin() + static_cast<std::ptrdiff_t>(cr.size()), cp.end());
  if (rel.empty()) return "Footage";  // the path is the root itself: no parent
  rel.pop_back();                     // the file's own name
  std::vector<std::string> names;
  for (auto c : rel) {
    // Root, "." and ".." components never name a camera.
    if (c == "/" || c == "." || c == "..") continue;
    names.push_back(uc::lossy_utf8(c));
  }
  return camera_folder(names).value_or("Footage");
}

std::optional<std::string> file_name_text(const std::string& path) {
  auto c = uc::fs::path_components(path);
  // Gives nothing for a path ending in the root, "." or "..", so `display_file_name` falls back to
  // the whole path.
  if (!c.empty() && c.back() != "/" && c.back() != ".." && c.back() != ".") return uc::lossy_utf8(c.back());
  return std::nullopt;
}

std::string display_file_name(const std::string& path) {
  return file_name_text(path).value_or(uc::lossy_utf8(path));
}

}  // namespace footage
