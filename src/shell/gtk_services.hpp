// The GTK implementation of the shell's facilities for the command layer:
// folder and file dialogs, the system opener, "show in folder" and events to
// the page of `main`.
#pragma once

#include "src/dispatch/shell_services.hpp"

namespace app::shell {

class MainWindow;

class GtkShellServices final : public ShellServices {
 public:
  // Dialogs block the calling pool thread while the dialog runs on the main
  // thread; they must not be called from the main thread.
  std::optional<std::string> choose_folder(const std::string& title) override;
  std::optional<std::string> choose_file(const std::string& title, const std::string& filter_name,
                                         const std::vector<std::string>& extensions) override;
  uc::Status open_uri(const std::string& uri) override;
  // Blocks for the file manager's answer (at most a few seconds): call it
  // from a pool thread.
  uc::Status show_in_folder(const std::string& path) override;
  // Callable from any thread; events reach the page of `main` in the order
  // they were emitted from one thread.
  void emit(const std::string& event, const uc::Json& payload) override;

  // Main thread only: the window whose page receives events.
  void set_main_window(MainWindow* w) { main_window_ = w; }

 private:
  std::optional<std::string> run_dialog(const std::string& title, int action, const std::string& filter_name,
                                        const std::vector<std::string>& extensions);
  MainWindow* main_window_ = nullptr;  // touched on the main thread only
};

}  // namespace app::shell
