// The command `choose_folder`: the system's folder dialog, titled by the
// page's purpose word.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app {
// The dialog title for a purpose word (exact match; anything else, absent
// included, gives the upload title).
std::string_view folder_dialog_title(const std::optional<std::string>& purpose);
}  // namespace app
