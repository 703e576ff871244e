// The command table: the tables of the command files, joined. A command is
// listed once its work is built; any other name is answered
// "Command {} not found" by the shell.
#include "src/commands/table.hpp"

#include <initializer_list>
#include <vector>

namespace app {

CommandTable command_table() {
  static const std::vector<CommandEntry> joined = [] {
    std::vector<CommandEntry> all;
    for (CommandTable t : {choose_folder_commands(), account_commands(), api_base_commands(), functions_commands(),
                           studio_commands(), upload_commands(), queue_commands(), camera_commands(),
                           backup_commands(), raws_commands(), footage_commands(), look_commands()})
      all.insert(all.end(), t.begin(), t.end());
    return all;
  }();
  return joined;
}

}  // namespace app
