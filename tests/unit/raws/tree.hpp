// Small folder trees for the RAW review and copy tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"

namespace rawtest {

namespace stdfs = std::filesystem;

// Writes `bytes` at `root`/`rel`, creating the folders on the way.
inline void put(const stdfs::path& root, const std::string& rel, std::string_view bytes = "raw bytes") {
  stdfs::create_directories((root / rel).parent_path());
  support::write_file(root / rel, bytes);
}

inline void put_fifo(const stdfs::path& root, const std::string& rel) {
  stdfs::create_directories((root / rel).parent_path());
  ::mkfifo((root / rel).c_str(), 0644);
}

}  // namespace rawtest
