// What a window does when the web process behind its page ends (a crash,
// the system's memory limit, or an end asked for through WebKit's API): the
// view goes blank, and WebKit loads nothing by itself. The page is loaded
// again, and logged with the reason; a page that keeps ending is not loaded
// again after a few tries in a short time, and a plain message takes its
// place in the window, so that the window never stays blank.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace app::shell {

// The page is loaded again after each end until this many ends fall within
// the window of time below; the last of them brings the message instead.
inline constexpr size_t kPageEndsBeforeMessage = 3;
inline constexpr std::chrono::seconds kPageEndsWindow{60};

struct PageEndedText {
  std::string heading;
  std::string advice;  // what the user can do
};

// Puts `view` into `window` together with the message, which stays out of
// sight until it is needed, and watches the view's web process for as long
// as the view lives. `reload` loads the view's page again; `log_target` and
// `label` name the window in the log. Main thread only.
void attach_page_recovery(GtkWindow* window, WebKitWebView* view, const char* log_target, std::string label,
                          PageEndedText text, std::function<void(WebKitWebView*)> reload);

}  // namespace app::shell
