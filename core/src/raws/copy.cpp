#include "core/raws/copy.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "core/raws/partial_file.hpp"
#include "core/raws/pick.hpp"

namespace uc::raws {
namespace {

constexpr size_t kPiece = 8192;

std::atomic<const CopyHooks*> g_hooks{nullptr};

// The destination path must still make the same canonical text and lead
// to the folder opened at the start.
Status check_destination(const fs::Dir& destination) {
  const std::string now = TRY(fs::canonical(destination.path()));
  if (!fs::same_path(now, destination.path())) return Error("The destination folder was moved.");
  if (!TRY(destination.reached_by(destination.path()))) return Error("The destination folder was moved.");
  return {};
}

// Steps after the partial file exists; the caller wraps their failure.
Status fill_and_publish(const fs::Dir& destination, const std::string& source_file, int src,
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
  TRY_VOID(check_destination(destination));
  // Step 13: the partial file's name is no folder or link now.
  auto st = TRY(partial.dir().stat_nofollow(partial.name()));
  if (!st) return Error(os_error_text(ENOENT));
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return Error("The temporary copy was moved or replaced.");
  // Step 14: and it still is the very file that was written.
  auto again_st = partial.dir().stat_nofollow(partial.name());
  if (!again_st.ok() || !*again_st)
    return Error((again_st.ok() ? os_error_text(ENOENT) : again_st.error().text()) + " at path " +
                 quoted_path(partial.path()))
        .context("The temporary copy was moved or replaced");
  if (!S_ISREG((*again_st)->st_mode) || fs::identity_of(**again_st) != fs::Identity{partial.dev(), partial.ino()})
    return Error("The temporary copy was moved or replaced at path " + quoted_path(partial.path()));
  // Step 15.
  if (hooks && hooks->before_publish) hooks->before_publish(destination.path_of(target_name));
  auto published = publish_partial_file(partial, target_name, /*replace=*/false);
  if (!published.ok()) return std::move(published).error().context("Publish the copy without overwriting a destination file");
  return {};
}

Status copy_one(const fs::Dir& source, const fs::Dir& destination, const std::string& candidate,
                const std::string& fingerprint) {
  // Step 1.
  const std::string target_name = fs::file_name(candidate);
  if (target_name.empty() || target_name == "." || target_name == "..") return Error("Invalid output filename");
  const std::string source_file = source.path_of(candidate);
  // Step 2.
  const std::string canon = TRY(fs::canonical(source_file));
  if (!fs::same_path(canon, source_file)) return Error("The original was replaced or moved.");
  // Step 3.
  struct stat lst;
  if (::lstat(source_file.c_str(), &lst) != 0) return Error(os_error_text(errno));
  if (S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode)) return Error("The original was replaced or moved.");
  // Step 4.
  TRY_VOID(check_destination(destination));
  // Step 5: from the source folder opened at the start, no link followed on
  // the way, and without blocking, so that a FIFO put in the file's place
  // cannot hang the copy (step 6 turns it away).
  auto in_folder = source.open_path_nofollow(fs::parent_of(candidate));
  if (!in_folder.ok()) return std::move(in_folder).error();
  struct stat st;
  auto opened = in_folder->open_file_nofollow(target_name, O_RDONLY, &st);
  // Step 6.
  if (!opened.ok() && opened.error().message() == fs::kNotRegular) return Error("The original changed since the review.");
  if (!opened.ok()) return std::move(opened).error();
  fs::Fd src = std::move(opened).value();
  if (file_fingerprint(st) != fingerprint) return Error("The original changed since the review.");
  // Step 7.
  auto created = create_partial_file(destination, kRawPrefix, kRawRandomLength, /*keep=*/true);
  if (!created.ok()) return std::move(created).error().context("Create a temporary file in the destination folder");
  PartialFile partial = std::move(created).value();
  // Steps 8 to 15.
  auto done = fill_and_publish(destination, source_file, src.get(), st, fingerprint, partial, target_name);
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

Json to_json(const FileFailure& f) { return write_record(f); }

Json to_json(const RawCopyResult& r) { return write_record(r); }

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

  // Every step works in the folders opened here: nothing below them is
  // reached through a link.
  auto dest_dir = fs::Dir::open(fresh.destination);
  if (!dest_dir.ok()) return std::move(dest_dir).error().context("Open the destination folder");
  auto source_dir = fs::Dir::open(fresh.source);
  if (!source_dir.ok()) return std::move(source_dir).error().context("Open the original RAW folder");

  RawCopyResult result;
  for (const RawMatch& m : fresh.entries) {
    if (m.status != MatchStatus::Ready) {
      ++result.skipped;
      continue;
    }
    if (m.candidates.empty() || !m.fingerprint) return Error("Review the matches again before copying.");
    auto done = copy_one(*source_dir, *dest_dir, m.candidates[0], *m.fingerprint);
    if (done.ok()) {
      ++result.copied;
    } else {
      result.failed.push_back(FileFailure{m.filename, done.error().text()});
    }
  }
  return result;
}

}  // namespace uc::raws
