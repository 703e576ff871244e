// The tables of the command files. Each file under src/commands holds the
// commands of one feature and ends with its own table (grep '"name"'
// src/commands finds any command); table.cpp joins them in this order.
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
CommandTable footage_commands();        // footage.cpp: the tool check, footage preview and the footage job
CommandTable look_commands();           // look.cpp: colour looks from .cube files
CommandTable raws_commands();           // raws.cpp: RAW collection and pick ratings
CommandTable backup_commands();         // backup.cpp: card backup

// Every command that is built: the tables above joined, in table order. The
// setup step hands it to the dispatcher, which refuses any name not in it.
CommandTable command_table();

}  // namespace app
