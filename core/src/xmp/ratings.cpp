/*
 * Plans and writes star ratings for a list of picked RAW file names found under a chosen folder.
 * plan_pick_ratings walks the tree once, groups picked RAW files by key and picked sidecars by
 * their folder and key, and then gives each name a RatingPlan. The preview returns those plans
 * unchanged. The write plans again and acts only on Create and Raise, through create_sidecar and
 * raise_sidecar, counting each outcome. Every sidecar is reached from a Dir opened on the folder,
 * without following a link below it. Test hooks, held in one atomic pointer, run just before a new
 * sidecar is published and just before an existing one is read again.
 */
#include "core/xmp/ratings.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "core/raws/partial_file.hpp"
#include "core/raws/pick.hpp"
#include "core/scan/scan.hpp"
#include "core/xmp/sidecar.hpp"

namespace uc::xmp {
namespace {

using raws::FileFailure;

// rating_plan_text and the "plan" field index this array by the RatingPlan value, so its order
// must follow the enumerators' order.
constexpr std::string_view kPlanTexts[] = {"create",  "raise",        "already_rated", "missing",
                                           "ambiguous", "invalid_name", "inside_file",   "unsafe_sidecar"};

// Null means no hooks. Each writer loads the pointer once before calling through it, so a test may
// swap it from another thread.
std::atomic<const WriterHooks*> g_hooks{nullptr};

// A name with no extension never matches. The comparison ignores ASCII case, so "IMG.XMP" matches
// "xmp".
bool has_extension(std::string_view name, std::string_view ext) {
  auto e = raws::name_extension(name);
  return e && equals_ignore_ascii_case(*e, ext);
}

// A new sidecar: written under a partial name and published only where no
// file of its name exists, so a failed write never leaves half a sidecar.
// Every folder below the RAW folder is entered without following a link.
Status create_sidecar(const fs::Dir& root, const std::string& raw_rel, uint8_t rating) {
  const std::string raw_name = fs::file_name(raw_rel);
  // The sidecar goes in the RAW's own folder, named after the RAW's stem with ".xmp" in place of
  // its extension.
  const std::string name = std::string(raws::name_stem(raw_name)) + ".xmp";
  const std::string path = root.path_of(fs::join(fs::parent_of(raw_rel), name));
  const std::string could_not = "Could not create " + lossy_utf8(path);

  auto dir = root.open_path_nofollow(fs::parent_of(raw_rel));
  if (!dir.ok()) return std::move(dir).error().context(could_not);
  // stat_nofollow reports an entry of any type, a link included, so any existing name stops the
  // create with EEXIST before anything is written.
  auto existing = dir->stat_nofollow(name);
  if (!existing.ok()) return std::move(existing).error().context(could_not);
  if (*existing) return fs::os_error(EEXIST).context(could_not);
  auto created = raws::create_partial_file(*dir, raws::kXmpPrefix, raws::kXmpRandomLength, false);
  if (!created.ok()) return std::move(created).error().context(could_not);
  raws::PartialFile partial = std::move(created).value();
  // The text is synced before it is published, so the sidecar's name appears only once its
  // contents are on disk.
  TRY_VOID(fs::write_all(partial.fd(), new_sidecar_text(rating)));
  TRY_VOID(fs::sync_fd(partial.fd()));
  const WriterHooks* hooks = g_hooks.load();
  // The hook runs between the sync and the publish. This lets a test put a file at the path, which
  // the publish must then not replace.
  if (hooks && hooks->before_create_publish) hooks->before_create_publish(path);
  auto published = raws::publish_partial_file(partial, name, /*replace=*/false);
  if (!published.ok()) return std::move(published).error().context(could_not);
  (void)partial.close();
  return {};
}

// Raises the rating of an existing sidecar through a partial file that
// replaces it only when its text is still the one the new text was built
// from. Answers false when it turned out to be rated already.
Result<bool> raise_sidecar(const fs::Dir& root, const std::string& sidecar_rel, uint8_t rating) {
  const std::string path = root.path_of(sidecar_rel);
  const std::string name = fs::file_name(sidecar_rel);
  // Step 3 comes first here: the sidecar is read from its folder, entered
  // from the RAW folder without following a link.
  if (fs::parent_of(path).empty()) return Error("The sidecar has no folder");
  // Opening without following links stops a linked folder from redirecting the write outside the
  // RAW folder.
  const fs::Dir dir = TRY(root.open_path_nofollow(fs::parent_of(sidecar_rel)));
  // Steps 1 and 2.
  const std::string text = TRY(read_sidecar(dir, name));
  // The form is checked both before and after the change. When the text is already rated at or
  // above the requested rating, nothing is written and the caller counts it as already rated.
  Raised raised = TRY(checked_raised_sidecar_text(text, rating));
  if (raised.already_rated) return false;
  // Step 4.
  auto created = raws::create_partial_file(dir, raws::kXmpPrefix, raws::kXmpRandomLength, false);
  if (!created.ok()) return std::move(created).error().context("Could not write beside the sidecar");
  raws::PartialFile partial = std::move(created).value();
  // From here on a failure drops the partial file, which removes it.
  // Step 5.
  auto written = fs::write_all(partial.fd(), raised.text);
  if (!written.ok()) return Error(written.error().text() + " at path " + raws::quoted_path(partial.path()));
  // Step 6.
  TRY_VOID(fs::sync_fd(partial.fd()));
  // Step 7: the sidecar's permissions go with the new text.
  auto st = TRY(dir.stat_nofollow(name));
  // The sidecar vanished between the read and this stat.
  if (!st) return Error(os_error_text(ENOENT));
  (void)::fchmod(partial.fd(), st->st_mode & 07777);
  // Step 8.
  const WriterHooks* hooks = g_hooks.load();
  if (hooks && hooks->before_reread) hooks->before_reread(path);
  // The whole text is compared, so any edit since the first read aborts the write, and the dropped
  // partial file is removed.
  const std::string again = TRY(read_sidecar(dir, name));
  if (again != text) return Error("The sidecar changed while it was being read. It was left as it is.");
  // Step 9: a sidecar its owner made read-only is left as it is (a rename
  // would replace it regardless, and access() says yes to root).
  const std::string could_not = "Could not update " + lossy_utf8(path);
  // Only a sidecar with no write bit for anyone is refused. A sidecar writable only by another
  // user is still replaced.
  if ((st->st_mode & 0222) == 0) return fs::os_error(EACCES).context(could_not);
  auto published = raws::publish_partial_file(partial, name, /*replace=*/true);
  if (!published.ok()) return std::move(published).error().context(could_not);
  (void)partial.close();
  return true;
}

}  // namespace

// p must be a valid enumerator, or the index runs past the array.
std::string_view rating_plan_text(RatingPlan p) { return kPlanTexts[static_cast<int>(p)]; }

void set_writer_hooks_for_test(const WriterHooks* hooks) { g_hooks.store(hooks); }

// A planned rating as the preview shows it: its sidecar stays out.
template <class V, RecordOf<PlannedRating> R>
void fields(V& v, R& r) {
  v.text("filename", r.filename);
  // The plan is written and read as its text in kPlanTexts.
  v.choice("plan", r.plan, kPlanTexts, "a RatingPlan");
  v.path_list("candidates", r.candidates);
  v.opt_integer("current", r.current);
}

template <class V, RecordOf<RatingPreview> R>
void fields(V& v, R& r) {
  v.u8("rating", r.rating);
  v.list("entries", r.entries);
}

template <class V, RecordOf<RatingResult> R>
void fields(V& v, R& r) {
  v.u8("rating", r.rating);
  v.u64("created", r.created);
  v.u64("raised", r.raised);
  v.u64("already_rated", r.already_rated);
  v.u64("skipped", r.skipped);
  v.list("failed", r.failed);
}

Result<Json> to_json(const RatingPreview& p) { return write_record_strict(p); }

Json to_json(const RatingResult& r) { return write_record(r); }

// canonical resolves links in the source, so later nofollow opens apply only below the resolved
// folder.
Result<std::string> open_rating_folder(const std::string& source) {
  const std::string folder = TRY(fs::canonical(source).context("Open the RAW folder"));
  if (!fs::is_folder(folder)) return Error("Choose the folder with the RAW files.");
  return folder;
}

Result<std::vector<PlannedRating>> plan_pick_ratings(const std::string& folder, const std::vector<std::string>& names,
                                                     int rating) {
  // Both checks come before the walk, so a bad request never reads the disk.
  if (names.empty() || names.size() > raws::kMaxPicks) return Error(raws::pick_count_message());
  if (rating < 1 || rating > 5) return Error("Choose between one and five stars.");
  // keys holds one optional key per name, in order, with none for a name that gives no key. counts
  // tells how often each key was picked.
  const raws::PickKeys picks = raws::read_pick_list(names);

  std::unordered_map<std::string, std::vector<std::string>> raw_files;  // key -> relative paths
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> sidecars;  // (folder part, key)
  fs::WalkOptions options;
  options.skip = fs::is_hidden_name;
  options.max_count = raws::kMaxWalkCount + 1;  // the folder itself counts too
  options.max_depth = raws::kMaxWalkDepth;
  TRY_VOID(fs::walk_tree(
      folder, options,
      [&](const fs::WalkEntry& e) -> Status {
        // Entries whose key was not picked are ignored, so a sidecar of an unpicked RAW is never
        // read.
        auto key = raws::file_key(e.name);
        if (!key || !picks.counts.count(*key)) return {};
        const std::string rel(e.rel);
        // An .xmp name is kept whatever its entry type; read_sidecar refuses it later if it is not
        // a plain file. A RAW must be a regular entry, so a link named like a RAW is never a
        // candidate.
        if (has_extension(e.name, "xmp")) {
          // Sidecars are keyed by their own folder, so only a sidecar beside the RAW is matched to
          // it.
          sidecars[{fs::parent_of(rel), *key}].push_back(rel);
        } else if (e.type == DT_REG && is_raw_file(e.name)) {
          raw_files[*key].push_back(rel);
        }
        return {};
      },
      [&](const fs::WalkError& e) -> Status {
        if (e.fault == fs::WalkFault::TooMany || e.fault == fs::WalkFault::TooDeep)
          return Error("This folder is too large to scan. Choose a folder closer to the shoot.");
        return Error(e.text()).context("Read the RAW folder");
      }));

  // Sidecars are read from the folder opened here, never through a link
  // below it.
  std::optional<Result<fs::Dir>> root;
  // The root is opened on the first sidecar read and then kept, error included. A failed open
  // therefore fails every later read without a retry.
  auto read_planned = [&](const std::string& rel) -> Result<std::string> {
    if (!root) root.emplace(fs::Dir::open(folder));
    if (!root->ok()) return root->error();
    const fs::Dir dir = TRY(root->value().open_path_nofollow(fs::parent_of(rel)));
    return read_sidecar(dir, fs::file_name(rel));
  };
  std::vector<PlannedRating> plans;
  plans.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    PlannedRating p;
    p.filename = names[i];
    const auto& key = picks.keys[i];
    if (!key) {
      p.plan = RatingPlan::InvalidName;
      plans.push_back(std::move(p));
      continue;
    }
    if (auto it = raw_files.find(*key); it != raw_files.end()) p.candidates = it->second;
    // Sorting makes the candidate list, and so the preview, independent of walk order.
    std::sort(p.candidates.begin(), p.candidates.end(),
              [](const std::string& a, const std::string& b) { return fs::path_less(a, b); });
    // A name picked twice, or a key shared by RAW files in two folders, is never guessed at.
    if (picks.counts.at(*key) > 1 || p.candidates.size() > 1) {
      p.plan = RatingPlan::Ambiguous;
    } else if (p.candidates.empty()) {
      p.plan = RatingPlan::Missing;
    } else if (has_extension(fs::file_name(p.candidates[0]), "dng")) {
      p.plan = RatingPlan::InsideFile;
    } else {
      auto it = sidecars.find({fs::parent_of(p.candidates[0]), *key});
      const size_t n = it == sidecars.end() ? 0 : it->second.size();
      // Two sidecars in the RAW's folder with the same key leave it unclear which one a reader
      // uses.
      if (n > 1) {
        p.plan = RatingPlan::UnsafeSidecar;
      } else if (n == 0) {
        p.plan = RatingPlan::Create;
      } else {
        p.sidecar = it->second[0];
        auto text = read_planned(*p.sidecar);
        // A read failure is turned into an error Result, so a failure to read and a failure to
        // check both end as UnsafeSidecar.
        auto current = text.ok() ? checked_sidecar_rating(*text) : Result<std::optional<int8_t>>(text.error());
        if (!current.ok()) {
          p.plan = RatingPlan::UnsafeSidecar;
        } else {
          p.current = *current;
          // Example: a current rating of 3 with 4 requested gives Raise, and a current 5 gives
          // AlreadyRated. No rating, or the -1 rejected mark, is always below the 1-to-5 range, so
          // it gives Raise.
          p.plan = p.current && *p.current >= rating ? RatingPlan::AlreadyRated : RatingPlan::Raise;
        }
      }
    }
    plans.push_back(std::move(p));
  }
  return plans;
}

// Nothing is written. The plans show what a write would do at this moment.
Result<RatingPreview> preview_pick_ratings_blocking(const std::string& source, const std::vector<std::string>& names,
                                                    int rating) {
  const std::string folder = TRY(open_rating_folder(source));
  RatingPreview preview;
  preview.entries = TRY(plan_pick_ratings(folder, names, rating));
  // The cast is safe here because plan_pick_ratings has already refused any rating outside 1 to 5.
  preview.rating = static_cast<uint8_t>(rating);
  return preview;
}

Result<RatingResult> write_pick_ratings_blocking(const std::string& source, const std::vector<std::string>& names,
                                                 int rating) {
  const std::string folder = TRY(open_rating_folder(source));
  // The write plans afresh instead of reusing a preview, so it acts on the folder as it is now.
  const std::vector<PlannedRating> plans = TRY(plan_pick_ratings(folder, names, rating));
  // Every sidecar is written below the folder opened here.
  const fs::Dir root = TRY(fs::Dir::open(folder).context("Open the RAW folder"));
  RatingResult result;
  result.rating = static_cast<uint8_t>(rating);
  for (const PlannedRating& p : plans) {
    switch (p.plan) {
      case RatingPlan::Create: {
        // A Create plan has exactly one candidate and no sidecar beside it.
        auto done = create_sidecar(root, p.candidates[0], result.rating);
        if (done.ok()) ++result.created;
        else result.failed.push_back(FileFailure{p.filename, done.error().text()});
        break;
      }
      case RatingPlan::Raise: {
        auto done = raise_sidecar(root, *p.sidecar, result.rating);
        if (!done.ok()) result.failed.push_back(FileFailure{p.filename, done.error().text()});
        else if (*done) ++result.raised;
        else ++result.already_rated;
        break;
      }
      case RatingPlan::AlreadyRated: ++result.already_rated; break;
      // Missing, Ambiguous, InvalidName, InsideFile and UnsafeSidecar are counted as skipped, not
      // failed.
      default: ++result.skipped; break;
    }
  }
  return result;
}

}  // namespace uc::xmp
