// What the command layer needs of the window shell. The GTK shell implements
// it; the test command host implements it without a display. Nothing here
// names GTK or WebKit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace app {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Shows a modal folder dialog with only its title set and blocks the
  // calling (pool) thread until the user closes it. The path is returned as
  // the file system's bytes; nothing when the user cancelled.
  virtual std::optional<std::string> choose_folder(const std::string& title) = 0;

  // Picks one file through a named filter of extensions (without dots).
  virtual std::optional<std::string> choose_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions) = 0;

  // Opens an address with the system's handler for it.
  virtual uc::Status open_uri(const std::string& uri) = 0;
  // Shows `path` in the file manager: a file selected in its folder, a
  // folder opened. Where no file manager answers, the folder (a file's own
  // folder) is opened with the system's handler for folders instead. The
  // error gives the reason of the last way tried, or that the path is gone.
  virtual uc::Status show_in_folder(const std::string& path) = 0;

  // Sends a named event with a JSON payload to every page of our own
  // window. Callable from any thread.
  virtual void emit(const std::string& event, const uc::Json& payload) = 0;
};

}  // namespace app
