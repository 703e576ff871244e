// The log target of the upload engine, its workers and its look at drives.
#pragma once

namespace uc::engine_detail {

inline constexpr const char* kLogTarget = "uploader_core::engine";

}  // namespace uc::engine_detail
