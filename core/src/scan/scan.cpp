#include "core/src/scan/scan.hpp"

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/src/common/log.hpp"
#include "core/src/common/text.hpp"

namespace uc {

namespace {
constexpr const char* kLogTarget = "uploader_core::scan";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Extension of a single file name (no separators in it).
std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool name_is_photo(std::string_view name, bool include_raw) {
  auto ext = name_extension(name);
  if (!ext) return false;
  if (ext->size() <= 4) {
    char lower[4];
    for (size_t i = 0; i < ext->size(); ++i) lower[i] = ascii_lower((*ext)[i]);
    std::string_view l(lower, ext->size());
    for (auto p : PHOTO_EXTENSIONS)
      if (p == l) return true;
  }
  if (!include_raw) return false;
  for (const auto& r : RAW_TYPES)
    if (equals_ignore_ascii_case(*ext, r.extension)) return true;
  return false;
}

int64_t unix_seconds(const struct stat& st) {
  // tv_sec is already rounded down (tv_nsec is never negative).
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<int64_t>(st.st_mtim.tv_sec);
}

Error stat_error(std::string_view path, int err) {
  return Error(os_error_text(err)).context("stat " + lossy_utf8(path));
}

struct FtsCloser {
  FTS* fts;
  ~FtsCloser() {
    if (fts) fts_close(fts);
  }
};

// Path components as the sort compares them: empty components and "." after
// the first are not components.
class Components {
 public:
  explicit Components(std::string_view p) : p_(p) {
    if (!p_.empty() && p_[0] == '/') {
      root_ = true;
      pos_ = 1;
    }
  }
  // Returns false at the end.
  bool next(std::string_view& out) {
    if (root_) {
      root_ = false;
      out = std::string_view();  // the root sorts before every name
      first_ = false;
      return true;
    }
    while (pos_ < p_.size()) {
      size_t end = p_.find('/', pos_);
      if (end == std::string_view::npos) end = p_.size();
      std::string_view c = p_.substr(pos_, end - pos_);
      pos_ = end + 1;
      bool was_first = first_;
      first_ = false;
      if (c.empty() || (c == "." && !was_first)) continue;
      out = c;
      return true;
    }
    return false;
  }

 private:
  std::string_view p_;
  size_t pos_ = 0;
  bool root_ = false;
  bool first_ = true;
};

}  // namespace

const std::array<std::string_view, 5> PHOTO_EXTENSIONS = {"jpg", "jpeg", "png", "heic", "webp"};

const std::array<RawType, 24> RAW_TYPES = {{
    {"crw", "image/x-canon-crw"},     {"cr2", "image/x-canon-cr2"},     {"cr3", "image/x-canon-cr3"},
    {"nef", "image/x-nikon-nef"},     {"nrw", "image/x-nikon-nrw"},     {"arw", "image/x-sony-arw"},
    {"srf", "image/x-sony-srf"},      {"sr2", "image/x-sony-sr2"},      {"raf", "image/x-fuji-raf"},
    {"dng", "image/x-adobe-dng"},     {"orf", "image/x-olympus-orf"},   {"rw2", "image/x-panasonic-rw2"},
    {"raw", "image/x-panasonic-raw"}, {"pef", "image/x-pentax-pef"},    {"srw", "image/x-samsung-srw"},
    {"rwl", "image/x-leica-rwl"},     {"3fr", "image/x-hasselblad-3fr"}, {"fff", "image/x-hasselblad-fff"},
    {"iiq", "image/x-phaseone-iiq"},  {"kdc", "image/x-kodak-kdc"},     {"dcr", "image/x-kodak-dcr"},
    {"mos", "image/x-leaf-mos"},      {"mrw", "image/x-minolta-mrw"},   {"erf", "image/x-epson-erf"},
}};

std::optional<std::string_view> path_extension(std::string_view path) {
  std::string_view name = last_component(path);
  if (name == "/" || name == "." || name == "..") return std::nullopt;
  return name_extension(name);
}

bool is_raw_file(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return false;
  for (const auto& r : RAW_TYPES)
    if (equals_ignore_ascii_case(*ext, r.extension)) return true;
  return false;
}

std::string_view content_type_for(std::string_view path) {
  auto ext = path_extension(path);
  if (!ext) return "application/octet-stream";
  if (equals_ignore_ascii_case(*ext, "jpg") || equals_ignore_ascii_case(*ext, "jpeg")) return "image/jpeg";
  if (equals_ignore_ascii_case(*ext, "heic")) return "image/heic";
  if (equals_ignore_ascii_case(*ext, "webp")) return "image/webp";
  if (equals_ignore_ascii_case(*ext, "png")) return "image/png";
  for (const auto& r : RAW_TYPES)
    if (equals_ignore_ascii_case(*ext, r.extension)) return r.content_type;
  return "application/octet-stream";
}

bool path_less(std::string_view a, std::string_view b) {
  Components ca(a), cb(b);
  std::string_view x, y;
  while (true) {
    bool hx = ca.next(x);
    bool hy = cb.next(y);
    if (!hx || !hy) return !hx && hy;
    int c = x.compare(y);  // char_traits<char>::compare compares as unsigned char
    if (c != 0) return c < 0;
  }
}

Result<std::optional<ScannedFile>> stat_photo(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos) return stat_error(path, ENOENT);
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    struct stat lst;
    // A link whose target is gone (or loops) is passed over, not an error.
    if ((err == ENOENT || err == ELOOP) && ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return std::optional<ScannedFile>();
    return stat_error(path, err);
  }
  // Only regular files are photos: opening a FIFO or a device named like one
  // would block or read something that is not a file.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return std::optional<ScannedFile>();
  return std::optional<ScannedFile>(ScannedFile{path, static_cast<uint64_t>(st.st_size), unix_seconds(st)});
}

Result<std::vector<ScannedFile>> scan_folder(const std::string& folder, bool include_raw) {
  struct stat root_st;
  if (folder.empty() || folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &root_st) != 0 ||
      !S_ISDIR(root_st.st_mode)) {
    return Error(lossy_utf8(folder) + " is not a folder");
  }

  char* roots[] = {const_cast<char*>(folder.c_str()), nullptr};
  // FTS_PHYSICAL: links below the folder are yielded as links, never entered.
  // FTS_COMFOLLOW: the chosen folder itself may be a link.
  // FTS_NOSTAT: only candidates are looked at, so most entries cost no stat.
  FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_NOCHDIR | FTS_COMFOLLOW | FTS_NOSTAT, nullptr);
  if (!fts) return Error(os_error_text(errno)).context("walk " + lossy_utf8(folder));
  FtsCloser closer{fts};

  std::vector<ScannedFile> found;
  uint64_t count = 0;
  errno = 0;
  while (FTSENT* e = fts_read(fts)) {
    const unsigned short info = e->fts_info;
    if (info == FTS_DP) {
      errno = 0;
      continue;
    }
    const bool walk_error = info == FTS_DNR || info == FTS_ERR;
    std::string_view name(e->fts_name, e->fts_namelen);
    if (!walk_error && e->fts_level >= 1 && !name.empty() && name[0] == '.' && is_valid_utf8(name)) {
      if (info == FTS_D) fts_set(fts, e, FTS_SKIP);
      errno = 0;
      continue;
    }
    if (count >= kScanMaxEntries) return Error("Folder has too many entries; choose a smaller folder.");
    ++count;
    if (walk_error) {
      LOG_WARN(kLogTarget, "scan: skipping unreadable entry: IO error for operation on {}: {}",
               lossy_utf8(std::string_view(e->fts_path, e->fts_pathlen)), os_error_text(e->fts_errno));
      errno = 0;
      continue;
    }
    if (e->fts_level > kScanMaxDepth)
      return Error("Folder nesting is too deep; choose a folder closer to the photos.");
    if (info == FTS_D || info == FTS_DC || info == FTS_SL || info == FTS_SLNONE || info == FTS_DEFAULT) {
      errno = 0;
      continue;
    }
    if (!name_is_photo(name, include_raw)) {
      errno = 0;
      continue;
    }

    std::string_view path(e->fts_path, e->fts_pathlen);
    // fts_statp is not filled in under FTS_NOSTAT, not even for the entries
    // fts did examine (FTS_F on file systems without entry types).
    struct stat own;
    const struct stat* st = nullptr;
    if (info == FTS_NS) {
      LOG_WARN(kLogTarget, "scan: {}", stat_error(path, e->fts_errno).text());
    } else if (::lstat(e->fts_accpath, &own) == 0) {
      st = &own;
    } else {
      LOG_WARN(kLogTarget, "scan: {}", stat_error(path, errno).text());
    }
    errno = 0;
    // Links, FIFOs, devices and sockets are not photos; nor are empty files.
    if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0) continue;

    const uint64_t size = static_cast<uint64_t>(st->st_size);
    if (size > kScanMaxPhotoBytes)
      return Error(lossy_utf8(path) + " exceeds the 200 MiB photo limit; choose a folder without oversized files.");
    if (found.size() >= kScanMaxPhotos)
      return Error("Folder has more than 25,000 photos; choose a smaller folder.");
    found.push_back(ScannedFile{std::string(path), size, unix_seconds(*st)});
  }
  if (errno != 0) return Error(os_error_text(errno)).context("walk " + lossy_utf8(folder));

  std::stable_sort(found.begin(), found.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return path_less(a.path, b.path); });
  return found;
}

}  // namespace uc
