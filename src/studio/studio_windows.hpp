// The command layer's view of the studio window. The GTK shell implements it
// with a second web view; without a shell (the test command host) the
// requests are reported as events so tests can see them. Nothing here names
// GTK or WebKit.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace app {

struct App;
class ShellServices;

// Everything the window needs to be built.
struct StudioWindowPlan {
  // The page to load: the studio address with "dashboard" or "login" resolved
  // against it.
  std::string page;
  // The studio address the navigation rules compare targets with.
  std::string studio;
  // The ASCII serialisation of the studio address's origin; the start-up
  // script is limited to it.
  std::string origin;
  // Present only when a token is handed over. Holds the token: never log it.
  std::optional<std::string> startup_script;
};

class StudioWindows {
 public:
  virtual ~StudioWindows() = default;

  // When a studio window exists: restores, shows and focuses it (restore and
  // show failures are ignored) and gives the focus outcome. Nothing when
  // there is no studio window.
  virtual std::optional<uc::Status> focus_existing() = 0;

  // Builds the studio window; a failure is the shell's own text. A window
  // that appeared meanwhile is focused instead of building a second one.
  virtual uc::Status open(const StudioWindowPlan& plan) = 0;

  // Removes the handed-over token from the studio page and closes the window
  // once the removal has run; with no window open, removes the studio's
  // stored local storage instead. Returns when done (within a time limit);
  // every failure is ignored.
  virtual void forget_token() = 0;
};

// Reports every request as an event ("host:studio-open" with the request,
// "host:studio-forget") and never has a window. The start-up script itself is
// never reported, only whether there is one.
std::shared_ptr<StudioWindows> make_reporting_studio_windows(ShellServices& shell);

// The studio windows of the application: the shell's, or reporting ones.
std::shared_ptr<StudioWindows> studio_windows(App& app);

// Removes the token handed to the studio page and closes the studio window.
// The step after success of login_verify, select_company, sign_out and
// set_api_base; never fails.
void forget_studio_token(App& app);

}  // namespace app
