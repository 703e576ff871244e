// The RAW copy: the ready matches of a review copied into the destination
// folder, each through an exclusive partial file published by a rename that
// never replaces a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "core/raws/review.hpp"

namespace uc::raws {

struct FileFailure {
  std::string filename;
  std::string reason;
};
template <class V, RecordOf<FileFailure> R>
void fields(V& v, R& r) {
  v.text("filename", r.filename);
  v.text("reason", r.reason);
}

struct RawCopyResult {
  uint64_t copied = 0;
  uint64_t skipped = 0;
  std::vector<FileFailure> failed;
};
template <class V, RecordOf<RawCopyResult> R>
void fields(V& v, R& r) {
  v.u64("copied", r.copied);
  v.u64("skipped", r.skipped);
  v.list("failed", r.failed);
}

Json to_json(const FileFailure& f);
Json to_json(const RawCopyResult& r);

// What `preview_selected_raws` does: the count of names, the folders, the
// review.
Result<Review> preview_selected_raws_blocking(const std::string& source, const std::string& destination,
                                              const std::vector<std::string>& names);

// What `copy_selected_raws` does: the same checks, a fresh review that must
// equal `sent`, then every ready entry copied. One entry's failure is listed
// and the next entry follows.
Result<RawCopyResult> copy_selected_raws_blocking(const std::string& source, const std::string& destination,
                                                  const std::vector<std::string>& names, const Review& sent);

// Seams for tests: called after each piece is written to the partial file
// (with the source file's path) and right before the publishing rename
// (with the target's path). nullptr removes them.
struct CopyHooks {
  void (*after_piece)(const std::string& source_file) = nullptr;
  void (*before_publish)(const std::string& target) = nullptr;
};
void set_copy_hooks_for_test(const CopyHooks* hooks);

}  // namespace uc::raws
