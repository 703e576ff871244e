// The command table as the dispatcher sees it: names and their handlers. The
// dispatcher knows no command of its own; it looks names up in the table the
// application was handed (App::commands), which the setup step fills with
// the joined table of the command files.
#pragma once

#include <span>
#include <string_view>

namespace app {

class Ctx;
using Handler = void (*)(Ctx&);

struct CommandEntry {
  std::string_view name;
  Handler handler;
  // "dialog failed: {}" instead of "task failed: {}" when the pool job ends
  // without a result.
  bool dialog = false;
};

// Entries in table order: one command file's table, or all of them joined.
using CommandTable = std::span<const CommandEntry>;

// The entry named exactly `name`, or null.
const CommandEntry* find_command(CommandTable table, std::string_view name);

}  // namespace app
