// The log target of the folder watcher and of its folder watches.
#pragma once

namespace uc::watch_detail {

inline constexpr const char* kLogTarget = "uploader_core::watch";

}  // namespace uc::watch_detail
