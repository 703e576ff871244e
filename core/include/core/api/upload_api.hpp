// The engine's view of the studio's web service: reserve upload slots, PUT a
// file's bytes to a slot, confirm uploaded photos. ApiClient implements it;
// tests may put a fake of their own behind it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/thread_safety.hpp"

namespace uc {

struct ReserveItem {
  std::string filename;
  std::string content_type;
  uint64_t size_bytes = 0;
};

struct UploadSlot {
  std::string photo_id;
  std::string filename;
  std::string upload_url;
  std::string key;
};

struct CompleteOut {
  uint64_t queued = 0;
};

class UploadApi {
 public:
  virtual ~UploadApi() = default;
  virtual Result<std::vector<UploadSlot>> reserve(const std::string& function_id,
                                                  const std::vector<ReserveItem>& items) WAITS = 0;
  // Streams the file at `path` (bytes of the file system's name) to
  // `upload_url`, adding every byte read to `counter`.
  virtual Status put(const std::string& upload_url, const std::string& path, const std::string& content_type,
                     uint64_t size, std::shared_ptr<std::atomic<uint64_t>> counter) WAITS = 0;
  virtual Result<CompleteOut> complete(const std::vector<std::string>& photo_ids) WAITS = 0;
  // A view of this service whose calls and transfers end at once, failing
  // as a network error, when `stop` becomes true: a stop must not wait for
  // the slowest upload. Null when this service cannot be interrupted.
  virtual std::shared_ptr<UploadApi> abortable(std::shared_ptr<const std::atomic<bool>> stop) { return nullptr; }
};

}  // namespace uc
