// The RAW collection and pick rating commands of the Collect RAWs screen.
#pragma once

#include <span>

#include "src/lib/dispatch.hpp"

namespace app {
void cmd_preview_selected_raws(Ctx& ctx);
void cmd_copy_selected_raws(Ctx& ctx);
void cmd_preview_pick_ratings(Ctx& ctx);
void cmd_write_pick_ratings(Ctx& ctx);

// This file's entries of the command table.
std::span<const CommandEntry> raws_commands();
}  // namespace app
