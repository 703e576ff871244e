// Test-only helpers that drive the real page of the window `main` the way a
// user does: clicks and typing are DOM events dispatched in the page, so
// Preact sees them as it sees a person's. Every wait has a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "common/json.hpp"
#include "tests/shell_e2e/driver.hpp"

namespace page {

using namespace std::chrono_literals;

// A failed step of a flow: the message says what was expected and what the
// page showed instead.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Page {
 public:
  explicit Page(e2e::PageDriver& driver) : d_(driver) {}

  // Runs an async function body in the page with the helper functions of
  // the prelude in scope (see page.cpp); throws StepFailed on a script error.
  uc::Json js(const std::string& body, const uc::Json& args = nullptr, std::chrono::milliseconds limit = 20s);

  // Waits until the expression (helpers in scope) is true; throws with `what`
  // and the visible text of the page when the limit passes.
  void wait(const std::string& expr, const std::string& what, std::chrono::milliseconds limit = 20s,
            const uc::Json& args = nullptr);

  // Waits until `cond` (run on the test's thread) is true; throws with `what`.
  void wait_for(const std::function<bool()>& cond, const std::string& what, std::chrono::milliseconds limit = 20s);

  // Clicks the visible, enabled button whose text is exactly `text`
  // (white space collapsed), inside the first element matching `within`.
  void click(const std::string& text, const std::string& within = "body");
  // Whether that button exists and whether it is enabled.
  bool has_button(const std::string& text, const std::string& within = "body");
  // Clicks that button once it is enabled (what enables it comes from the
  // native side, such as the tools found as a screen opens).
  void click_when_enabled(const std::string& text, std::chrono::milliseconds limit = 30s);
  bool button_enabled(const std::string& text, const std::string& within = "body");
  // Clicks the rail entry with this label.
  void rail(const std::string& label);

  // Types into the field (a CSS selector) as keystrokes: the field is
  // focused, optionally emptied, and each character arrives as one input
  // event, so the page's own input handling runs on every step.
  void type(const std::string& selector, const std::string& text, bool replace = true);
  // Chooses the option of a drop-down (the index-th visible match of the
  // selector, a `.dropdown`) by its value, as a user's pick does: a click
  // on its button, then on the option in the open list.
  void select(const std::string& selector, const std::string& value, int index = 0);
  // Presses a key as the keyboard does: GDK key events delivered to the web
  // view (which has the focus), so the web engine's own handling runs
  // (Tab moves the focus, Enter submits a form).
  void key(unsigned keyval, unsigned modifiers = 0);
  // What has the focus: a short description (tag, name or text) of the
  // page's active element.
  std::string focused();
  // Waits (a few seconds at most) until `focused()` reads `want`; returns
  // what it read last, for an EXPECT_EQ against `want`.
  std::string focus_is(const std::string& want);
  // Ticks or clears a check box by clicking it when it is not as wanted.
  void check(const std::string& label_text, bool on);

  // Texts (white space collapsed) of every visible element matching the selector.
  std::vector<std::string> texts(const std::string& selector);
  std::string text(const std::string& selector);  // of the first visible match; "" when none
  // The colour the page computes for `property` ("color", "backgroundColor")
  // of the first visible match, as "rgb(r, g, b)"; "" when none matches.
  std::string colour(const std::string& selector, const std::string& property);
  // Waits until some visible element matching the selector reads exactly `text`.
  void wait_text(const std::string& selector, const std::string& text, std::chrono::milliseconds limit = 20s);
  // The heading of the current screen.
  std::string heading() { return text("main h1"); }
  // The visible text of the content column, for failure messages.
  std::string visible_text();
  // The labels of the rail entries, top to bottom.
  std::vector<std::string> rail_labels();

  // Calls a native command through the page's own bridge.
  uc::Json invoke(const std::string& name, const uc::Json& args = uc::Json::object());

  // The confirmation of the page: its question, and answering it.
  std::string confirm_question();
  void answer_confirm(bool yes);

  // Answers the GTK folder dialog titled `title` with `folder`.
  void answer_folder_dialog(const std::string& title, const std::filesystem::path& folder);
  // Answers the GTK dialog that opens one file, titled `title` (any such
  // dialog when empty: the web engine's own file field), with `file`.
  void answer_file_dialog(const std::string& title, const std::filesystem::path& file);
  // Answers the engine's own file dialog with `file` as a desktop's window
  // manager may order it: another window holds the focus as the dialog
  // closes, and the window gets the focus back only once the page has taken
  // the file (its change event has run).
  void answer_file_dialog_focus_late(const std::filesystem::path& file);
  // The same for the folder dialog titled `title`, and for the file dialog
  // titled `title`: the window gets the focus back once the page expression
  // `taken` holds (the page has drawn what the dialog answered).
  void answer_folder_dialog_focus_late(const std::string& title, const std::filesystem::path& folder,
                                       const std::string& taken);
  void answer_file_dialog_focus_late(const std::string& title, const std::filesystem::path& file,
                                     const std::string& taken);

  // Waits until the first visible element matching `selector` lies wholly in
  // the content pane's view, above the screen's sticky action bar, where the
  // page itself scrolled it (the page may scroll smoothly). Not in view
  // after a while is a test failure, but the flow goes on.
  void wait_in_view(const std::string& selector, const std::string& what);
  // Loads the page anew in the running program, as the window does when
  // its web process has ended, and waits until it shows a screen.
  void reload();
  // A PNG of the page as it stands at the current width, not scrolled by
  // the test, with the same check that nothing is wider than its pane.
  void shot_here(const std::string& name);

  // Runs `step` at 1040 px wide, then at 700 (the page scrolled to its
  // top before each), and leaves the window at 1040 however it ends.
  void at_both_widths(const std::function<void(int width)>& step);

  // The real pointer: moved by the X server over the middle of the first
  // visible element matching `selector` (so the engine and GTK see it as a
  // mouse's), and its first button pressed and released where it stands.
  void point_at(const std::string& selector);
  void press_pointer();
  // Whether the web view offers a tooltip where the pointer stands, and
  // whether a tooltip window is on screen.
  bool view_offers_tooltip();
  bool tooltip_on_screen();

  // Problems with the cut paths among the visible matches of `selector` (a
  // `.path-middle` line): a piece that ends in an ellipsis must end where
  // its text and the ellipsis end (no gap before the next piece; the engine
  // fits the longest start with its ellipsis, measured here in the piece's
  // own font), no blank may stand before the ellipsis, and no piece may be
  // dropped whole without one. A last name cut in its middle holds the
  // line's one ellipsis: its end shows whole and the pieces before it are
  // dropped.
  std::vector<std::string> cut_path_problems(const std::string& selector);
  // Whether `text` shows whole in the index-th visible match of `selector`:
  // not cut off, nor under an ellipsis, by any box that clips it.
  bool shows_whole(const std::string& selector, int index, const std::string& text);

  // PNG snapshots of the visible page at 1040 × 720 and at 700 px wide,
  // kept as artifacts, scrolled to the top or so that the element `reveal`
  // (a selector) is in view; `bottom` adds a snapshot scrolled to the end.
  // At each width it also checks that nothing is wider than its pane (the
  // content column, the rail or top bar, the page), and, when `reach` is
  // given, that every visible element matching it lies wholly inside the
  // window without scrolling.
  void shot(const std::string& name, bool bottom = false, const std::string& reveal = "",
            const std::string& reach = "");

  e2e::PageDriver& driver() { return d_; }

 private:
  void settle();
  void check_fits(const std::string& where, const std::string& reach);
  void snapshot_to(const std::filesystem::path& file, int want_w);
  void set_width(int width);
  GtkWidget* file_dialog(const std::string& title);
  // The folder dialog titled `title`, moved to `folder`, not answered yet.
  GtkWidget* folder_dialog(const std::string& title, const std::filesystem::path& folder);
  // Answers `dialog` while another window holds the focus, which the window
  // gets back once the page expression `taken` holds.
  void respond_focus_late(GtkWidget* dialog, const std::string& taken);
  void choose_in(GtkWidget* dialog, const std::filesystem::path& file);

  e2e::PageDriver& d_;
};

std::filesystem::path artifacts_dir();

// The colour token `name` ("--paper", "--ink"…) of the page's stylesheet
// (web/src/styles/base.css) in its dark scheme, written as the page computes
// colours. Throws StepFailed when either scheme lacks the token, or when both
// give it one colour: a check against it could not tell the schemes apart.
std::string dark_colour(const std::string& name);

}  // namespace page
