// The queue control commands: `pause`, `resume`, `retry_failed`,
// `failed_list` and `stats`.
#pragma once

#include "common/json.hpp"
#include "core/engine/queue.hpp"

namespace app {

// One failed row as `failed_list` answers it.
uc::Json failed_file_json(const uc::QueuedFile& row);

}  // namespace app
