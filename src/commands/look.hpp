// The look commands: `look_choose`, `look_preview`, `look_stills`,
// `look_start`, `look_status`, `look_stop`, `look_clear` and `look_reveal`.
#pragma once

#include <string>

#include "src/lib/dispatch.hpp"

namespace app {

void cmd_look_choose(Ctx& ctx);
void cmd_look_preview(Ctx& ctx);
void cmd_look_stills(Ctx& ctx);
void cmd_look_start(Ctx& ctx);
void cmd_look_status(Ctx& ctx);
void cmd_look_stop(Ctx& ctx);
void cmd_look_clear(Ctx& ctx);
void cmd_look_reveal(Ctx& ctx);

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::string& path);

}  // namespace app
