// The RAW match review: every picked name matched by its key to the RAW
// files below a source folder, and checked against the destination's names.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace uc::raws {

enum class MatchStatus { Ready, Missing, Ambiguous, DestinationExists, InvalidName };

std::string_view match_status_text(MatchStatus s);

struct RawMatch {
  std::string filename;                 // the picked name as sent
  MatchStatus status = MatchStatus::Missing;
  std::vector<std::string> candidates;  // paths relative to the source, sorted
  std::optional<std::string> fingerprint;
};

struct Review {
  std::string source;       // canonical
  std::string destination;  // canonical
  std::vector<RawMatch> entries;
};

struct RawFolders {
  std::string source;
  std::string destination;
};

// Both folders made canonical and checked: "Open the original RAW folder",
// "Open the destination folder" (with the system's error), "Choose two
// folders.", "Choose a destination separate from the source folder.".
Result<RawFolders> open_raw_folders(const std::string& source, const std::string& destination);

// Whether `path` or one of its ancestors is `folder`, compared as lower-case
// text.
bool is_same_or_inside(const std::string& path, const std::string& folder);

// The review of `names` against the canonical folders. Writes nothing.
Result<Review> review_raw_matches(const std::string& source, const std::string& destination,
                                  const std::vector<std::string>& names);

// The review as the page receives it; fails with "path contains invalid
// UTF-8 characters" when a path cannot be written as text.
Result<Json> review_to_json(const Review& r);
// The review the page sends back; fails with the reader's message.
Result<Review> review_from_json(const Json& j);

// Equality of a fresh review with the one sent back: folders and candidates
// as paths, everything else exactly.
bool reviews_equal(const Review& fresh, const Review& sent);

}  // namespace uc::raws
