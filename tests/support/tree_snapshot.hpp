// Everything about a folder tree that a job must leave alone: every name
// below it (links not followed), its kind and mode, its size, its
// modification time to the nanosecond, and the SHA-256 of every file's
// bytes; the folder itself and every folder's time included, so a name made
// and removed again shows too. Compare two snapshots with EXPECT_EQ.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/sha256.hpp"

namespace support {

inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  auto add = [&](const std::filesystem::path& p, const std::string& rel) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      out[rel] = "(cannot be read)";
      return;
    }
    std::string v = "mode " + std::to_string(st.st_mode) + " size " + std::to_string(st.st_size) + " mtime " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " sha256 " + sha256_file_hex(p.string());
    if (S_ISLNK(st.st_mode)) v += " -> " + std::filesystem::read_symlink(p).string();
    out[rel] = v;
  };
  add(root, ".");
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    add(e.path(), std::filesystem::relative(e.path(), root).string());
  return out;
}

}  // namespace support
