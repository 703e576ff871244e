// The tables of the command files. Each file under src/commands holds the
// commands whose names share its prefix and ends with its own table;
// table.cpp joins them in this order.
#pragma once

#include "src/dispatch/dispatch.hpp"

namespace app {

CommandTable choose_folder_commands();  // choose_folder.cpp
CommandTable account_commands();        // account.cpp: sign-in, profile, session, sign-out
CommandTable api_base_commands();       // api_base.cpp: set_api_base
CommandTable functions_commands();      // functions.cpp: list_functions
CommandTable studio_commands();         // studio.cpp: open_studio
CommandTable upload_commands();         // upload.cpp: start, preview, resume and cancel of a job
CommandTable queue_commands();          // queue.cpp: queue control and statistics
CommandTable camera_commands();         // camera.cpp: camera tether mode

}  // namespace app
