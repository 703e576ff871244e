// Pick ratings: the plan of what marking each picked name takes, and the
// writer that creates or raises the XMP sidecars beside the RAW files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/raws/copy.hpp"

namespace uc::xmp {

enum class RatingPlan { Create, Raise, AlreadyRated, Missing, Ambiguous, InvalidName, InsideFile, UnsafeSidecar };

std::string_view rating_plan_text(RatingPlan p);

struct PlannedRating {
  std::string filename;
  RatingPlan plan = RatingPlan::Missing;
  std::vector<std::string> candidates;  // relative to the RAW folder, sorted
  std::optional<int8_t> current;
  std::optional<std::string> sidecar;   // relative to the RAW folder; not in the preview
};

struct RatingPreview {
  uint8_t rating = 0;
  std::vector<PlannedRating> entries;
};
// Fails with "path contains invalid UTF-8 characters" when a candidate
// cannot be written as text.
Result<Json> to_json(const RatingPreview& p);

struct RatingResult {
  uint8_t rating = 0;
  uint64_t created = 0;
  uint64_t raised = 0;
  uint64_t already_rated = 0;
  uint64_t skipped = 0;
  std::vector<raws::FileFailure> failed;
};
Json to_json(const RatingResult& r);

// The canonical RAW folder: "Open the RAW folder" with the system's error,
// or "Choose the folder with the RAW files.".
Result<std::string> open_rating_folder(const std::string& source);

// One plan per picked name, in order: "Select between 1 and 25000
// filenames.", then "Choose between one and five stars.", then the walk
// ("Read the RAW folder", "This folder is too large to scan. Choose a
// folder closer to the shoot.").
Result<std::vector<PlannedRating>> plan_pick_ratings(const std::string& folder, const std::vector<std::string>& names,
                                                     int rating);

// The work of the two commands: the folder is opened first, then planned.
Result<RatingPreview> preview_pick_ratings_blocking(const std::string& source, const std::vector<std::string>& names,
                                                    int rating);
Result<RatingResult> write_pick_ratings_blocking(const std::string& source, const std::vector<std::string>& names,
                                                 int rating);

// Seam for tests: called in a raise after the new text is on the disk and
// before the sidecar is read again (with the sidecar's path); and in a
// create right before the new sidecar is published (with its path).
struct WriterHooks {
  void (*before_reread)(const std::string& sidecar) = nullptr;
  void (*before_create_publish)(const std::string& sidecar) = nullptr;
};
void set_writer_hooks_for_test(const WriterHooks* hooks);

}  // namespace uc::xmp
