#include "core/scan/scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"

namespace uc {

namespace {
constexpr const char* kLogTarget = "uploader_core::scan";

// Extension of a single file name (no separators in it).
std::optional<std::string_view> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return std::nullopt;
  return ext;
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

// Hidden entries are neither counted nor entered; a name that is not valid
// UTF-8 is not taken for hidden, whatever its first byte.
bool is_hidden(std::string_view name) { return name[0] == '.' && is_valid_utf8(name); }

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
  std::string_view name = fs::last_component(path);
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

namespace {

// The metadata reads of a scan. The walk lists folders and hands the photo
// candidates of each folder over as a batch, with a descriptor of that
// folder so each read is one fstatat of a bare name. The reads are
// independent, so once a folder holds many photos a few threads share them;
// the walk thread takes a batch itself whenever it is ahead, which also
// bounds the folders held open. The results are used in walk order
// afterwards, so warnings, limits and their messages come out as a walk
// that read each file in turn would give them.
struct StatBatch {
  int dir_fd = -1;  // owned (or AT_FDCWD); closed once the batch is read, or with it
  std::vector<std::string> names;
  std::vector<struct stat> st;
  std::vector<int> err;  // 0 or the errno of that read

  StatBatch() = default;
  StatBatch(const StatBatch&) = delete;
  StatBatch& operator=(const StatBatch&) = delete;
  ~StatBatch() {
    if (dir_fd >= 0) ::close(dir_fd);  // never read: the scan ended early
  }

  void run() {
    st.resize(names.size());
    err.assign(names.size(), 0);
    for (size_t i = 0; i < names.size(); ++i)
      if (::fstatat(dir_fd, names[i].c_str(), &st[i], AT_SYMLINK_NOFOLLOW) != 0) err[i] = errno;
    if (dir_fd >= 0) ::close(dir_fd);
    dir_fd = -1;
  }
};

class StatPool {
 public:
  // Batches are handed to helper threads only past this many candidates, so
  // a small folder (and the watcher's frequent rescans) starts no thread.
  static constexpr size_t kThreadsFrom = 2048;
  static constexpr size_t kMaxPending = 32;  // folders waiting, each holding a descriptor

  // Takes `b` over; its address stays valid until the pool is finished.
  void add(std::unique_ptr<StatBatch> b) {
    candidates_ += b->names.size();
    StatBatch* raw = b.get();
    batches_.push_back(std::move(b));
    if (!group_ && candidates_ >= kThreadsFrom) start_threads();
    if (!group_) {
      raw->run();
      return;
    }
    group_->spawn([raw] { raw->run(); });
    // Ahead of the readers: read one batch here rather than open more folders.
    while (group_->queued() > kMaxPending) group_->run_one();
  }

  // Every batch read (the walk thread helps with the rest); the results may
  // be used after this.
  void finish() {
    if (group_) group_->wait();
  }

 private:
  void start_threads() {
    unsigned n = std::thread::hardware_concurrency();
    n = n <= 1 ? 0 : std::min(n - 1, 3u);
    if (n == 0) return;  // the walk thread reads every batch itself
    pool_.emplace(PoolOptions{"scan-stat", n});
    group_.emplace(*pool_);
  }

  std::vector<std::unique_ptr<StatBatch>> batches_;
  size_t candidates_ = 0;
  std::optional<ThreadPool> pool_;
  std::optional<TaskGroup> group_;  // ends before the pool, and before the batches it reads
};

// One step of the walk, in walk order: a candidate whose metadata is read
// in a batch, or a warning to log at that point.
struct WalkEvent {
  StatBatch* batch = nullptr;  // candidate: its batch and index
  uint32_t index = 0;
  std::string path;            // candidate path, or the warning's text
};

// Path order when every path starts with the same `skip` bytes and
// separates its components below that by single '/': component order is
// then byte order with '/' counted below every other byte.
struct BelowRootLess {
  size_t skip;
  bool operator()(const ScannedFile& a, const ScannedFile& b) const {
    const auto* x = reinterpret_cast<const unsigned char*>(a.path.data()) + skip;
    const auto* y = reinterpret_cast<const unsigned char*>(b.path.data()) + skip;
    const size_t nx = a.path.size() - skip, ny = b.path.size() - skip, n = std::min(nx, ny);
    size_t i = 0;
    // Word-wise to the first differing byte.
    while (i + 8 <= n && std::memcmp(x + i, y + i, 8) == 0) i += 8;
    while (i < n && x[i] == y[i]) ++i;
    if (i == n) return nx < ny;
    const unsigned cx = x[i] == '/' ? 0u : x[i] + 1u, cy = y[i] == '/' ? 0u : y[i] + 1u;
    return cx < cy;
  }
};

}  // namespace

Result<std::vector<ScannedFile>> scan_folder(const std::string& folder, bool include_raw) {
  if (folder.empty() || !fs::is_folder(folder)) return Error(path_head(folder) + " is not a folder");

  // The walk's own listing decides what an entry is (not fts(3), whose
  // FTS_NOSTAT trusts a folder's link count, which SMB/CIFS mounts report
  // as 2 for every folder); only photo candidates cost a stat, and those
  // are read in batches once the walk has moved on.
  std::vector<WalkEvent> events;
  std::optional<Error> walk_failure;  // a limit of the walk itself, after `events`
  auto unreadable = [&](std::string_view path, int err) {
    events.push_back({nullptr, 0,
                      "scan: skipping unreadable entry: IO error for operation on " + lossy_utf8(path) + ": " +
                          os_error_text(err)});
  };

  StatPool pool;
  // The candidates of the folder listed last, not yet handed over.
  std::unique_ptr<StatBatch> batch;
  uint64_t batch_folder = 0;
  constexpr size_t kBatchMax = 512;
  auto hand_over = [&] {
    if (batch && !batch->names.empty()) pool.add(std::move(batch));
    batch.reset();  // an empty batch closes its folder
  };

  fs::WalkOptions options;
  options.skip = is_hidden;
  options.max_count = kScanMaxEntries;
  options.max_depth = kScanMaxDepth;
  auto walked = fs::walk_tree(
      folder, options,
      [&](const fs::WalkEntry& e) -> Status {
        // Links, FIFOs, devices and sockets are not photos; folders are
        // entered by the walk.
        if (e.type != DT_REG || !name_is_photo(e.name, include_raw)) return {};
        if (batch && batch_folder != e.folder) hand_over();
        if (!batch) {
          batch = std::make_unique<StatBatch>();
          batch_folder = e.folder;
          batch->dir_fd = ::fcntl(e.parent_fd, F_DUPFD_CLOEXEC, 0);
          if (batch->dir_fd < 0) {  // out of descriptors: read this one by its path
            batch.reset();
            auto single = std::make_unique<StatBatch>();
            single->dir_fd = AT_FDCWD;
            single->names.emplace_back(e.path);
            events.push_back({single.get(), 0, single->names.back()});
            pool.add(std::move(single));
            return {};
          }
        }
        events.push_back({batch.get(), static_cast<uint32_t>(batch->names.size()), std::string(e.path)});
        batch->names.emplace_back(e.name);
        if (batch->names.size() >= kBatchMax) hand_over();
        return {};
      },
      [&](const fs::WalkError& e) -> Status {
        switch (e.fault) {
          case fs::WalkFault::TooMany: return Error("Folder has too many entries; choose a smaller folder.");
          case fs::WalkFault::TooDeep:
            return Error("Folder nesting is too deep; choose a folder closer to the photos.");
          case fs::WalkFault::Stat:
            // An entry of unknown type that cannot be looked at matters only
            // when it could be a photo.
            if (name_is_photo(fs::file_name(std::string(e.path)), include_raw))
              events.push_back({nullptr, 0, "scan: " + stat_error(e.path, e.err).text()});
            return {};
          case fs::WalkFault::Open:
          case fs::WalkFault::Read:
            // One item more: past the limit the walk reports that instead.
            if (e.count <= kScanMaxEntries) unreadable(e.path, e.err);
            return {};
        }
        return {};
      });
  if (!walked.ok()) walk_failure = std::move(walked).error();
  // Every event before a failure needs its result.
  hand_over();
  pool.finish();

  std::vector<ScannedFile> found;
  found.reserve(std::min<size_t>(events.size(), kScanMaxPhotos));
  for (auto& ev : events) {
    if (!ev.batch) {
      LOG_WARN(kLogTarget, "{}", ev.path);
      continue;
    }
    if (int err = ev.batch->err[ev.index]) {
      LOG_WARN(kLogTarget, "scan: {}", stat_error(ev.path, err).text());
      continue;
    }
    const struct stat& st = ev.batch->st[ev.index];
    // The entry may have been replaced since it was listed; empty files are
    // not photos either.
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kScanMaxPhotoBytes)
      return Error(lossy_utf8(ev.path) + " exceeds the 200 MiB photo limit; choose a folder without oversized files.");
    if (found.size() >= kScanMaxPhotos)
      return Error("Folder has more than 25,000 photos; choose a smaller folder.");
    found.push_back(ScannedFile{std::move(ev.path), size, unix_seconds(st)});
  }
  if (walk_failure) return std::move(*walk_failure);

  // Every path is the folder as given, a '/' unless it ends with one, then
  // names joined by single '/'.
  const size_t skip = folder.size() + (folder.back() == '/' ? 0 : 1);
  std::sort(found.begin(), found.end(), BelowRootLess{skip});
  return found;
}

}  // namespace uc
