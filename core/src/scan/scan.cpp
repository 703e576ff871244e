#include "core/scan/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/log.hpp"
#include "common/text.hpp"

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

void warn_unreadable(std::string_view path, int err) {
  LOG_WARN(kLogTarget, "scan: skipping unreadable entry: IO error for operation on {}: {}", lossy_utf8(path),
           os_error_text(err));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A folder of the walk whose listing is being read.
struct OpenFolder {
  std::unique_ptr<DIR, DirCloser> dir;
  std::string path;  // as reported: the chosen folder as passed in, joined with the names below it
  int level = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Takes over `fd` (the result of an open call) for listing. Returns the
// system's error number, 0 on success.
int open_folder(int fd, std::string path, int level, OpenFolder& out) {
  struct stat st;
  DIR* dir = nullptr;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !(dir = ::fdopendir(fd))) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    return err;
  }
  out = OpenFolder{std::unique_ptr<DIR, DirCloser>(dir), std::move(path), level, st.st_dev, st.st_ino};
  return 0;
}

// "dir" and "dir/" joined with "name" both give "dir/name".
std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += name;
  return path;
}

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

  // Our own walk rather than fts(3): with FTS_NOSTAT glibc's fts trusts a
  // folder's link count to tell how many subfolders it has, and SMB/CIFS
  // mounts report 2 for every folder, so later subfolders went unwalked.
  // The listing's entry type decides instead; only photo candidates and
  // entries of unknown type cost a stat. Each folder is opened relative to
  // its parent without following links, so no link below the chosen folder
  // (which itself may be one) is ever entered.
  uint64_t count = 0;
  // Counts one walk item; false when the limit was already reached.
  auto count_item = [&count] {
    if (count >= kScanMaxEntries) return false;
    ++count;
    return true;
  };
  const auto too_many = [] { return Error("Folder has too many entries; choose a smaller folder."); };
  // A folder that cannot be listed is one more item: a warning, then skipped.
  auto unreadable = [&](std::string_view path, int err) -> Status {
    if (!count_item()) return too_many();
    warn_unreadable(path, err);
    return {};
  };

  std::vector<OpenFolder> stack;
  std::vector<ScannedFile> found;
  count_item();  // the chosen folder itself
  OpenFolder root;
  if (int err = open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder, 0, root)) {
    TRY_VOID(unreadable(folder, err));
    return found;
  }
  stack.push_back(std::move(root));

  while (!stack.empty()) {
    OpenFolder& parent = stack.back();
    errno = 0;
    const dirent* e = ::readdir(parent.dir.get());
    if (!e) {
      if (errno != 0) TRY_VOID(unreadable(parent.path, errno));
      stack.pop_back();
      continue;
    }
    const std::string_view name(e->d_name);
    // Hidden entries ("." and ".." among them) are neither counted nor entered.
    if (name[0] == '.' && is_valid_utf8(name)) continue;
    if (!count_item()) return too_many();
    const int level = parent.level + 1;
    if (level > kScanMaxDepth) return Error("Folder nesting is too deep; choose a folder closer to the photos.");

    const int parent_fd = ::dirfd(parent.dir.get());
    struct stat st;
    bool have_st = false;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // file systems whose listings give no entry types
      if (::fstatat(parent_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (name_is_photo(name, include_raw))
          LOG_WARN(kLogTarget, "scan: {}", stat_error(join(parent.path, name), errno).text());
        continue;
      }
      have_st = true;
      type = IFTODT(st.st_mode);
    }

    if (type == DT_DIR) {
      std::string path = join(parent.path, name);
      OpenFolder sub;
      const int fd = ::openat(parent_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (int err = open_folder(fd, path, level, sub)) {
        TRY_VOID(unreadable(path, err));
        continue;
      }
      // A folder that is one of its own ancestors (a bind mount) is not
      // entered again.
      const bool cycle = std::any_of(stack.begin(), stack.end(), [&](const OpenFolder& f) {
        return f.dev == sub.dev && f.ino == sub.ino;
      });
      if (!cycle) stack.push_back(std::move(sub));  // `parent` is not used after this
      continue;
    }
    // Links, FIFOs, devices and sockets are not photos.
    if (type != DT_REG || !name_is_photo(name, include_raw)) continue;
    std::string path = join(parent.path, name);

    if (!have_st && ::fstatat(parent_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      LOG_WARN(kLogTarget, "scan: {}", stat_error(path, errno).text());
      continue;
    }
    // The entry may have been replaced since it was listed; empty files are
    // not photos either.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kScanMaxPhotoBytes)
      return Error(lossy_utf8(path) + " exceeds the 200 MiB photo limit; choose a folder without oversized files.");
    if (found.size() >= kScanMaxPhotos)
      return Error("Folder has more than 25,000 photos; choose a smaller folder.");
    found.push_back(ScannedFile{std::move(path), size, unix_seconds(st)});
  }

  std::stable_sort(found.begin(), found.end(),
                   [](const ScannedFile& a, const ScannedFile& b) { return path_less(a.path, b.path); });
  return found;
}

}  // namespace uc
