/*
 * Matches a list of picked RAW file names against the RAW files found below a source folder, and
 * grades each name as ready, missing, ambiguous, blocked by a same-named file in the destination,
 * or invalid. open_raw_folders canonicalizes both folders and refuses any overlap between them.
 * review_raw_matches walks the source within the walk limits and groups candidate files by pick
 * key, each with its fingerprint. It then reads the destination's names case-folded and builds one
 * entry per input name, in input order. A Review goes to JSON and back through the shared fields
 * lists, and reviews_equal compares a freshly built review with one read back.
 */
#include "core/raws/review.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "core/raws/pick.hpp"
#include "core/scan/scan.hpp"

namespace uc::raws {
namespace {

// match_status_text indexes this array by the enum's integer value, so its order must follow
// MatchStatus.
constexpr std::string_view kStatusTexts[] = {"ready", "missing", "ambiguous", "destination_exists", "invalid_name"};

struct Candidate {
  std::string rel;
  std::string fingerprint;
};

// Case-folded names of the destination's direct entries. A path holding a NUL fails with EINVAL
// without being opened.
Result<std::unordered_set<std::string>> destination_names(const std::string& destination) {
  DIR* d = fs::holds_nul(destination) ? nullptr : ::opendir(destination.c_str());
  if (!d) return Error(os_error_text(fs::holds_nul(destination) ? EINVAL : errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::unordered_set<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; only a nonzero errno, cleared before
    // each call, marks failure.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return Error(os_error_text(errno));
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.insert(unicode_lower(lossy_utf8(n), LowerCase::Full));
  }
  return names;
}

}  // namespace

std::string_view match_status_text(MatchStatus s) { return kStatusTexts[static_cast<int>(s)]; }

// Climbs from path through its ancestors, comparing each case-folded with folder. For example,
// "/a/b/c" against "/A/B" fails at "/a/b/c" and matches at "/a/b".
bool is_same_or_inside(const std::string& path, const std::string& folder) {
  const std::string want = unicode_lower(lossy_utf8(folder), LowerCase::Full);
  std::string p = path;
  while (true) {
    if (unicode_lower(lossy_utf8(p), LowerCase::Full) == want) return true;
    // The parent, as a path's ancestors go: "/a/b" -> "/a" -> "/"; a
    // relative "a" has no ancestor left.
    if (p == "/" || p.empty()) return false;
    std::string parent = fs::parent_of(p);
    // If parent_of gives back the same path, there is no ancestor left, and this stops the loop
    // from spinning.
    if (parent == p) return false;
    p = std::move(parent);
  }
}

Result<RawFolders> open_raw_folders(const std::string& source, const std::string& destination) {
  // Both paths are canonical, so links or ".." cannot hide an overlap; the check below runs in
  // both directions.
  auto src = fs::canonical(source);
  if (!src.ok()) return std::move(src).error().context("Open the original RAW folder");
  auto dst = fs::canonical(destination);
  if (!dst.ok()) return std::move(dst).error().context("Open the destination folder");
  if (!fs::is_folder(*src) || !fs::is_folder(*dst)) return Error("Choose two folders.");
  if (is_same_or_inside(*src, *dst) || is_same_or_inside(*dst, *src))
    return Error("Choose a destination separate from the source folder.");
  return RawFolders{std::move(*src), std::move(*dst)};
}

Result<Review> review_raw_matches(const std::string& source, const std::string& destination,
                                  const std::vector<std::string>& names) {
  const PickKeys picks = read_pick_list(names);
  std::unordered_map<std::string, std::vector<Candidate>> found;

  fs::WalkOptions options;
  options.skip = fs::is_hidden_name;
  options.max_count = kMaxWalkCount + 1;  // the source folder itself counts too
  options.max_depth = kMaxWalkDepth;
  TRY_VOID(fs::walk_tree(
      source, options,
      [&](const fs::WalkEntry& e) -> Status {
        if (e.type != DT_REG || !is_raw_file(e.name)) return {};
        auto key = file_key(e.name);
        // Only regular RAW files whose key was picked become candidates; every other file is
        // passed over.
        if (!key || !picks.counts.count(*key)) return {};
        struct stat st;
        // Reads the entry again through its listing folder, without following a link.
        if (::fstatat(e.parent_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          return Error(os_error_text(errno)).context("Read matching RAW metadata");
        // Replaced since it was listed: no longer a plain file.
        if (!S_ISREG(st.st_mode) || st.st_size == 0) return {};
        // Several files sharing one key all land in the same list, which makes that pick ambiguous
        // below.
        found[*key].push_back(Candidate{std::string(e.rel), file_fingerprint(st)});
        return {};
      },
      [&](const fs::WalkError& e) -> Status {
        // Hitting either limit gives a message the user can act on; any other walk fault ends the
        // review with context.
        if (e.fault == fs::WalkFault::TooMany || e.fault == fs::WalkFault::TooDeep)
          return Error("This source folder is too large to scan. Choose a folder closer to the shoot.");
        return Error(e.text()).context("Read the source folder");
      }));

  const auto dest_names = TRY(destination_names(destination));

  Review review{source, destination, {}};
  review.entries.reserve(names.size());
  // Sorting by path makes candidate order independent of listing order, which matters because
  // reviews_equal compares candidates by position.
  for (auto& [key, list] : found)
    std::sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) { return fs::path_less(a.rel, b.rel); });
  for (size_t i = 0; i < names.size(); ++i) {
    RawMatch m;
    m.filename = names[i];
    // picks.keys runs parallel to names; a name with no key is graded InvalidName.
    const auto& key = picks.keys[i];
    if (!key) {
      m.status = MatchStatus::InvalidName;
      review.entries.push_back(std::move(m));
      continue;
    }
    auto it = found.find(*key);
    if (it != found.end())
      for (const auto& c : it->second) m.candidates.push_back(c.rel);
    // The same key picked twice is ambiguous even with only one file, since that file cannot
    // answer both names.
    if (m.candidates.size() > 1 || picks.counts.at(*key) > 1) {
      m.status = MatchStatus::Ambiguous;
    } else if (m.candidates.size() == 1) {
      // Only the candidate's last component, case-folded, is checked against the destination, so
      // "IMG_1.CR2" clashes with an existing "img_1.cr2".
      const std::string name = unicode_lower(lossy_utf8(fs::file_name(m.candidates[0])), LowerCase::Full);
      if (dest_names.count(name)) {
        m.status = MatchStatus::DestinationExists;
      } else {
        m.status = MatchStatus::Ready;
        // Only a Ready entry carries a fingerprint; the other statuses leave it empty.
        m.fingerprint = it->second[0].fingerprint;
      }
    } else {
      // No candidate and a key picked once: the file was not found.
      m.status = MatchStatus::Missing;
    }
    review.entries.push_back(std::move(m));
  }
  return review;
}

// The review travels to the page and back: one list for both ways.
template <class V, RecordOf<RawMatch> R>
void fields(V& v, R& r) {
  v.text("filename", r.filename);
  v.choice("status", r.status, kStatusTexts, "a MatchStatus");
  v.path_list("candidates", r.candidates);
  v.opt_text("fingerprint", r.fingerprint);
}

template <class V, RecordOf<Review> R>
void fields(V& v, R& r) {
  v.path("source", r.source);
  v.path("destination", r.destination);
  v.required_list("entries", r.entries, "RawMatch");
}

Result<Json> review_to_json(const Review& r) { return write_record_strict(r); }

Result<Review> review_from_json(const Json& j) { return read_arguments<Review>(j, "Review"); }

bool reviews_equal(const Review& fresh, const Review& sent) {
  // Paths are compared with same_path, and entries by position; a differing fingerprint makes the
  // reviews unequal.
  if (!fs::same_path(fresh.source, sent.source) || !fs::same_path(fresh.destination, sent.destination)) return false;
  if (fresh.entries.size() != sent.entries.size()) return false;
  for (size_t i = 0; i < fresh.entries.size(); ++i) {
    const RawMatch& a = fresh.entries[i];
    const RawMatch& b = sent.entries[i];
    if (a.filename != b.filename || a.status != b.status || a.candidates.size() != b.candidates.size() ||
        a.fingerprint != b.fingerprint)
      return false;
    for (size_t k = 0; k < a.candidates.size(); ++k)
      if (!fs::same_path(a.candidates[k], b.candidates[k])) return false;
  }
  return true;
}

}  // namespace uc::raws
