/*
 * Plans the graded copies of the media files found below a folder.
 */
#include "footage/look/look.hpp"
#include "footage/probe/media.hpp"

namespace footage {

std::vector<PlannedCopy> plan_graded_copies(const std::string& folder) {
  return plan_copies_of(folder, find_media_files(folder));
}

}  // namespace footage
