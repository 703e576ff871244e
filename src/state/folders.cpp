/*
 * Tests for a directory with stat, which follows links; any failure gives false.
 */
#include "src/state/folders.hpp"

#include <sys/stat.h>

namespace app {

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace app
