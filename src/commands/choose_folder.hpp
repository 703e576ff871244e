#pragma once
#include <string_view>
#include "src/dispatch/dispatch.hpp"

namespace app {
// The dialog title for a purpose word (exact match; anything else, absent
// included, gives the upload title).
std::string_view folder_dialog_title(const std::optional<std::string>& purpose);
void cmd_choose_folder(Ctx& ctx);
}  // namespace app
