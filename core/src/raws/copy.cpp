#include "core/raws/copy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/raws/partial_file.hpp"
#include "core/raws/pick.hpp"

namespace uc::raws {
namespace {

constexpr size_t kPiece = 8192;

std::atomic<const CopyHooks*> g_hooks{nullptr};

Result<std::string> canonical(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return Error(os_error_text(errno));
  std::string out(r);
  ::free(r);
  return out;
}

// The destination path must still make the same canonical text and lead
// to the folder opened at the start.
Status check_destination(const std::string& destination, int dest_fd) {
  const std::string now = TRY(canonical(destination));
  if (!same_path(now, destination)) return Error("The destination folder was moved.");
  struct stat by_path, opened;
  if (::stat(destination.c_str(), &by_path) != 0) return Error(os_error_text(errno));
  if (::fstat(dest_fd, &opened) != 0) return Error(os_error_text(errno));
  if (by_path.st_dev != opened.st_dev || by_path.st_ino != opened.st_ino)
    return Error("The destination folder was moved.");
  return {};
}

// Steps after the partial file exists; the caller wraps their failure.
Status fill_and_publish(const std::string& destination, int dest_fd, const std::string& source_file, int src,
                        const struct stat& src_st, const std::string& fingerprint, PartialFile& partial,
                        const std::string& target_name) {
  const CopyHooks* hooks = g_hooks.load();
  // Step 8: the whole file from its start, piece by piece.
  uint64_t copied = 0;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  while (true) {
    ssize_t n = ::read(src, buf.get(), kPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(os_error_text(errno));
    }
    if (n == 0) break;
    TRY_VOID(fs::write_all(partial.fd(), std::string_view(buf.get(), static_cast<size_t>(n))));
    copied += static_cast<uint64_t>(n);
    if (hooks && hooks->after_piece) hooks->after_piece(source_file);
  }
  // Steps 9 and 10: the original must not have changed while it was read.
  if (copied != static_cast<uint64_t>(src_st.st_size)) return Error("The original changed during copying.");
  struct stat again;
  if (::fstat(src, &again) != 0) return Error(os_error_text(errno));
  if (file_fingerprint(again) != fingerprint) return Error("The original changed during copying.");
  // Step 11.
  TRY_VOID(fs::sync_fd(partial.fd()));
  // Step 12.
  TRY_VOID(check_destination(destination, dest_fd));
  // Step 13: the partial file's name is no folder or link now.
  struct stat st;
  if (::fstatat(dest_fd, partial.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Error("The temporary copy was moved or replaced.");
  // Step 14: and it still is the very file that was written.
  if (::fstatat(dest_fd, partial.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error(os_error_text(errno) + " at path " + quoted_path(partial.path()))
        .context("The temporary copy was moved or replaced");
  if (!S_ISREG(st.st_mode) || st.st_dev != partial.dev() || st.st_ino != partial.ino())
    return Error("The temporary copy was moved or replaced at path " + quoted_path(partial.path()));
  // Step 15.
  if (hooks && hooks->before_publish) hooks->before_publish(fs::join(destination, target_name));
  auto published = publish_partial_file(partial, target_name, /*replace=*/false);
  if (!published.ok()) return std::move(published).error().context("Publish the copy without overwriting a destination file");
  return {};
}

Status copy_one(const std::string& source, const std::string& destination, int dest_fd,
                const std::shared_ptr<fs::Fd>& dest_dir, const std::string& candidate,
                const std::string& fingerprint) {
  // Step 1.
  const std::string target_name = fs::file_name(candidate);
  if (target_name.empty() || target_name == "." || target_name == "..") return Error("Invalid output filename");
  const std::string source_file = fs::join(source, candidate);
  // Step 2.
  const std::string canon = TRY(canonical(source_file));
  if (!same_path(canon, source_file)) return Error("The original was replaced or moved.");
  // Step 3.
  struct stat lst;
  if (::lstat(source_file.c_str(), &lst) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode)) return Error("The original was replaced or moved.");
  // Step 4.
  TRY_VOID(check_destination(destination, dest_fd));
  // Step 5: without blocking, so that a FIFO put in the file's place cannot
  // hang the copy (step 6 turns it away).
  fs::Fd src(::open(source_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return Error(os_error_text(errno));
  // Step 6.
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return Error(os_error_text(errno));
  if (!S_ISREG(st.st_mode) || file_fingerprint(st) != fingerprint)
    return Error("The original changed since the review.");
  ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);
  // Step 7.
  auto created = create_partial_file(dest_dir, destination, kRawPrefix, kRawRandomLength, /*keep=*/true);
  if (!created.ok()) return std::move(created).error().context("Create a temporary file in the destination folder");
  PartialFile partial = std::move(created).value();
  // Steps 8 to 15.
  auto done = fill_and_publish(destination, dest_fd, source_file, src.get(), st, fingerprint, partial, target_name);
  if (!done.ok())
    return std::move(done).error().context("Copy could not be completed. A temporary file named " +
                                           lossy_utf8(partial.name()) +
                                           " may remain in the destination. Review the folders before retrying.");
  // Step 16.
  (void)partial.close();
  src.reset();
  return {};
}

}  // namespace

void set_copy_hooks_for_test(const CopyHooks* hooks) { g_hooks.store(hooks); }

Json to_json(const FileFailure& f) {
  Json j = Json::object();
  j["filename"] = f.filename;
  j["reason"] = f.reason;
  return j;
}

Json to_json(const RawCopyResult& r) {
  Json j = Json::object();
  j["copied"] = r.copied;
  j["skipped"] = r.skipped;
  Json failed = Json::array();
  for (const auto& f : r.failed) failed.push_back(to_json(f));
  j["failed"] = std::move(failed);
  return j;
}

Result<Review> preview_selected_raws_blocking(const std::string& source, const std::string& destination,
                                              const std::vector<std::string>& names) {
  if (names.empty() || names.size() > kMaxPicks) return Error(pick_count_message());
  const RawFolders folders = TRY(open_raw_folders(source, destination));
  return review_raw_matches(folders.source, folders.destination, names);
}

Result<RawCopyResult> copy_selected_raws_blocking(const std::string& source, const std::string& destination,
                                                  const std::vector<std::string>& names, const Review& sent) {
  const Review fresh = TRY(preview_selected_raws_blocking(source, destination, names));
  if (!reviews_equal(fresh, sent))
    return Error("The source or destination changed. Review the matches again before copying.");

  // Every destination step works in the folder opened here.
  int fd = ::open(fresh.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(os_error_text(errno)).context("Open the destination folder");
  auto dest_dir = std::make_shared<fs::Fd>(fd);

  RawCopyResult result;
  for (const RawMatch& m : fresh.entries) {
    if (m.status != MatchStatus::Ready) {
      ++result.skipped;
      continue;
    }
    if (m.candidates.empty() || !m.fingerprint) return Error("Review the matches again before copying.");
    auto done = copy_one(fresh.source, fresh.destination, dest_dir->get(), dest_dir, m.candidates[0], *m.fingerprint);
    if (done.ok()) {
      ++result.copied;
    } else {
      result.failed.push_back(FileFailure{m.filename, done.error().text()});
    }
  }
  return result;
}

}  // namespace uc::raws
