// The command table: the tables of the command files, joined. A command is
// listed once its work is built; any other name is answered
// "Command {} not found" by the shell.
#include "src/commands/table.hpp"

#include <initializer_list>
#include <vector>

namespace app {

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> joined = [] {
    std::vector<CommandEntry> all;
    for (CommandTable t : {choose_folder_commands(), account_commands(), api_base_commands(), functions_commands(),
                           studio_commands(), upload_commands(), queue_commands(), camera_commands()})
      all.insert(all.end(), t.begin(), t.end());
    return all;
  }();
  return joined;
}

const CommandEntry* find_command(std::string_view name) {
  for (const auto& e : command_table())
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace app
