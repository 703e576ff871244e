/*
 * Drives the application's web page from tests in two ways: scripts run inside the page, each
 * prefixed with a shared prelude of helpers, and synthetic GTK events and dialog responses sent on
 * the main thread. Page::js underlies most helpers, which find elements by their visible text or a
 * selector and throw StepFailed, with what the page shows, when a step cannot be done. wait and
 * wait_for poll every 25 ms until a deadline. Screenshots pass through settle, check_fits and
 * snapshot_to, and at_both_widths and shot run at 1040 px, then at 700 px, setting the window back
 * to 1040 even when the step throws. dark_colour reads the stylesheet to learn what a dark-scheme
 * token should compute to.
 */
#include "tests/page_e2e/page.hpp"

#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk/gdk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <future>
#include <set>
#include <thread>

#include "src/shell/gtk_shell.hpp"
#include "src/shell/main_window.hpp"

namespace fs = std::filesystem;

namespace page {
namespace {

// Helpers every script of a flow may use. Texts are compared with their
// white space collapsed, as a reader sees them.
const char* const kPrelude = R"JS(
const norm = (s) => (s == null ? '' : String(s)).replace(/\s+/g, ' ').trim();
const visible = (el) => !!el && el.isConnected && el.getClientRects().length > 0 &&
  getComputedStyle(el).visibility !== 'hidden';
const all = (sel, root) => Array.from((root || document).querySelectorAll(sel)).filter(visible);
const one = (sel, root) => all(sel, root)[0] || null;
const textOf = (el) => (el ? norm(el.textContent) : '');
const texts = (sel, root) => all(sel, root).map(textOf);
const buttonIn = (text, within) => {
  const root = document.querySelector(within);
  return root ? all('button', root).find((b) => textOf(b) === text) || null : null;
};
// Wholly inside the content pane's view and above its sticky action bar.
const inView = (el) => {
  const pane = document.querySelector('main.content');
  if (!el || !pane) return false;
  const v = pane.getBoundingClientRect();
  const bar = pane.querySelector('.actions-bar');
  const floor = bar && !bar.contains(el) ? Math.min(v.bottom, bar.getBoundingClientRect().top) : v.bottom;
  const r = el.getBoundingClientRect();
  return r.top >= v.top - 1 && r.bottom <= floor + 1;
};
const visibleText = () => norm((document.querySelector('main') || document.body).innerText) +
  (document.querySelector('.modal') ? ' [modal: ' + textOf(document.querySelector('.modal')) + ']' : '');
// A click as a mouse gives it: the element must be the one under the
// pointer (not covered by a modal), and gets the pointer and mouse events
// before the click itself.
const press = (el, what) => {
  if (!el) throw new Error('not found: ' + what);
  if (el.disabled) throw new Error('disabled: ' + what);
  el.scrollIntoView({ block: 'nearest' });
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (!hit || !(hit === el || el.contains(hit))) {
    throw new Error('not clickable (covered by ' + (hit ? hit.className || hit.tagName : 'nothing') + '): ' + what);
  }
  const o = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, button: 0 };
  el.dispatchEvent(new PointerEvent('pointerdown', o));
  el.dispatchEvent(new MouseEvent('mousedown', o));
  el.dispatchEvent(new PointerEvent('pointerup', o));
  el.dispatchEvent(new MouseEvent('mouseup', o));
  el.click();
};
)JS";

// Completion callback for the asynchronous snapshot. The promise comes in as the user data from
// snapshot_to's frame, and it receives the surface, or null when WebKit reports an error, since
// the error out-parameter is not asked for.
void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<std::promise<cairo_surface_t*>*>(data);
  out->set_value(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
}

// Puts a value in quotes for failure messages, such as "the option ... in ...".
std::string quote(const std::string& s) { return uc::dump_json(uc::Json(s)); }

}  // namespace

// Screenshots go under the directory named by the artifacts environment variable, or under
// ./artifacts when it is unset, in a page subfolder. The subfolder is created on every call, which
// does nothing when it already exists; unset, this gives artifacts/page.
fs::path artifacts_dir() {
  const char* dir = std::getenv("TARVIX_ARTIFACTS");
  fs::path out = fs::path(dir ? dir : "artifacts") / "page";
  fs::create_directories(out);
  return out;
}

// Runs body with the prelude in front, so every script can use one, all, press and the rest, and
// reads its arguments as args. A failed script becomes StepFailed carrying only the first 300
// characters of the body, so the message leaves out the prelude.
uc::Json Page::js(const std::string& body, const uc::Json& args, std::chrono::milliseconds limit) {
  auto r = d_.call(std::string(kPrelude) + body, args, limit);
  if (!r.ok) throw StepFailed("script failed: " + r.error + "\n  in: " + body.substr(0, 300));
  return r.value;
}

void Page::wait(const std::string& expr, const std::string& what, std::chrono::milliseconds limit,
                const uc::Json& args) {
  // The expression is wrapped as return !!(expr), so any truthy value counts. A script error does
  // not end the wait; it is kept, and only the last one is reported, with the page's visible text,
  // if the deadline passes.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last_error;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = d_.call(std::string(kPrelude) + "return !!(" + expr + ");", args, limit);
    if (r.ok && r.value == true) return;
    if (!r.ok) last_error = r.error;
    // Polling every 25 ms, a 20 s limit allows about 800 tries.
    std::this_thread::sleep_for(25ms);
  }
  throw StepFailed("timed out waiting for " + what + (last_error.empty() ? "" : " (script: " + last_error + ")") +
                   "\n  page shows: " + visible_text());
}

// The condition is always tested at least once, even with a zero limit, and then again after each
// 25 ms sleep until it holds or the deadline has passed.
void Page::wait_for(const std::function<bool()>& cond, const std::string& what, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw StepFailed("timed out waiting for " + what + "\n  page shows: " + visible_text());
    std::this_thread::sleep_for(25ms);
  }
}

// Presses the first visible button whose collapsed text equals text exactly, inside the first
// element matching within. press refuses a disabled button or one covered at its centre. When no
// button matches, the error lists every visible button's text, to show what was there instead.
void Page::click(const std::string& text, const std::string& within) {
  js("press(buttonIn(args.text, args.within), 'button \"' + args.text + '\" in ' + args.within + "
     "' (buttons: ' + texts('button').join(' | ') + ')'); return true;",
     {{"text", text}, {"within", within}});
}

// Waits over the whole body until a button with this text exists and is not disabled, then clicks
// it by its text alone, so the first such button is the one pressed.
void Page::click_when_enabled(const std::string& text, std::chrono::milliseconds limit) {
  wait("buttonIn(args.text, 'body') && !buttonIn(args.text, 'body').disabled", quote(text) + " to be enabled", limit,
       {{"text", text}});
  click(text);
}

// True only when a visible button with exactly this text is inside within; a within that matches
// nothing also gives false.
bool Page::has_button(const std::string& text, const std::string& within) {
  return js("return !!buttonIn(args.text, args.within);", {{"text", text}, {"within", within}}) == true;
}

// Unlike has_button, a missing button throws here rather than returning false, so a test cannot
// read a missing button as a disabled one.
bool Page::button_enabled(const std::string& text, const std::string& within) {
  auto v = js("const b = buttonIn(args.text, args.within); if (!b) throw new Error('no button ' + args.text);"
              "return !b.disabled;",
              {{"text", text}, {"within", within}});
  return v == true;
}

// Presses the rail entry whose .rail-label reads label. When find gives undefined, press throws
// "not found" because its first check is !el.
void Page::rail(const std::string& label) {
  js("press(all('nav.rail .rail-entry').find((b) => textOf(b.querySelector('.rail-label')) === args.label),"
     "'rail entry ' + args.label); return true;",
     {{"label", label}});
}

// Types one character at a time, as a person would: each gets keydown, a value set through the
// prototype's own value setter, an input event and keyup, then a task tick so the page's handlers
// run between keys. replace clears the field with a single delete input event, and only when it is
// not already empty.
void Page::type(const std::string& selector, const std::string& text, bool replace) {
  // With maxLength 5 and the field holding abc, typing defg stops after de. A field without a
  // limit reports maxLength -1, so the check is skipped.
  js(R"JS(
    const el = one(args.sel);
    if (!el) throw new Error('no field ' + args.sel);
    if (el.disabled || el.readOnly) throw new Error('field not editable: ' + args.sel);
    el.focus();
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value').set;
    const tick = () => new Promise((r) => setTimeout(r, 0));
    if (args.replace && el.value !== '') {
      el.setSelectionRange && el.setSelectionRange(0, el.value.length);
      setter.call(el, '');
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'deleteContentBackward' }));
      await tick();
    }
    for (const ch of args.text) {
      // The field's own length limit stops keystrokes, as it does for a person.
      if (el.maxLength >= 0 && el.value.length >= el.maxLength) break;
      el.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, key: ch }));
      setter.call(el, el.value + ch);
      el.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: ch }));
      el.dispatchEvent(new KeyboardEvent('keyup', { bubbles: true, key: ch }));
      await tick();
    }
    return el.value;
  )JS",
     {{"sel", selector}, {"text", text}, {"replace", replace}});
}

// The option's value goes through CSS.escape, so quotes in it cannot break the attribute selector;
// index picks among the visible drop-downs matching sel.
void Page::select(const std::string& selector, const std::string& value, int index) {
  // The options may still be on their way from the native side.
  wait("(() => { const box = all(args.sel)[args.i];"
       " return box && !!box.querySelector('[role=option][data-value=\"' + CSS.escape(args.value) + '\"]'); })()",
       "the option " + quote(value) + " in " + selector, 20s, {{"sel", selector}, {"value", value}, {"i", index}});
  // Does nothing when the button already holds the value. Otherwise it opens the list, waits a
  // frame for it to show, presses the option, and checks after a task that the button's value
  // changed, throwing at whichever step fails.
  js(R"JS(
    const box = all(args.sel)[args.i];
    if (!box) throw new Error('no drop-down ' + args.sel);
    const button = box.querySelector('.dropdown-button');
    if (button.value === args.value) return true;
    press(button, 'drop-down button');
    await new Promise((r) => requestAnimationFrame(() => r()));
    const list = box.querySelector('[role=listbox]');
    if (!visible(list)) throw new Error('the list did not open');
    const option = Array.from(list.querySelectorAll('[role=option]')).find((o) => o.dataset.value === args.value);
    if (!option) throw new Error('no option ' + args.value);
    press(option, 'option ' + args.value);
    await new Promise((r) => setTimeout(r, 0));
    if (button.value !== args.value) throw new Error('the choice did not change to ' + args.value);
    return true;
  )JS",
     {{"sel", selector}, {"value", value}, {"i", index}});
}

// Sends a key press and release for keyval straight into the web view's widget on the main thread,
// so the page receives them as keyboard input rather than as script-made events.
void Page::key(unsigned keyval, unsigned modifiers) {
  app::shell::run_on_main_sync([&] {
    GtkWidget* view = GTK_WIDGET(d_.window().view());
    GdkWindow* win = gtk_widget_get_window(view);
    GdkDisplay* display = gtk_widget_get_display(view);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    if (!gtk_widget_has_focus(view)) {
      // Under a bare X server no window manager hands the window the focus.
      gtk_widget_grab_focus(view);
      GdkEvent* focus = gdk_event_new(GDK_FOCUS_CHANGE);
      // A GDK event keeps a reference to its window and gdk_event_free releases it, so the window
      // is referenced here and again for each key event.
      focus->focus_change.window = GDK_WINDOW(g_object_ref(win));
      focus->focus_change.in = TRUE;
      gtk_widget_send_focus_change(view, focus);
      gdk_event_free(focus);
    }
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    guint8 group = 0;
    // The hardware keycode and group come from the first keymap entry for keyval. With no entry,
    // both stay 0 and only keyval is sent; keys may then still be null, which g_free accepts.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0) {
      code = static_cast<guint16>(keys[0].keycode);
      group = static_cast<guint8>(keys[0].group);
    }
    g_free(keys);
    // Press before release, as a key is struck. state carries the given modifiers unchanged on
    // both events.
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->key.window = GDK_WINDOW(g_object_ref(win));
      ev->key.time = GDK_CURRENT_TIME;
      ev->key.state = modifiers;
      ev->key.keyval = keyval;
      ev->key.hardware_keycode = code;
      ev->key.group = group;
      gdk_event_set_device(ev, keyboard);
      gtk_widget_event(view, ev);
      gdk_event_free(ev);
    }
  });
  // The web process handles the key on its own schedule: wait for one
  // round trip through the page before the next step looks.
  js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
}

// Describes the focused element in the form the tests compare against: body when nothing is
// focused, tag[name=...] for a named field, listbox for a listbox, and otherwise the tag and its
// collapsed innerText, such as "h1 Apply a look to video".
std::string Page::focused() {
  return js(R"JS(
    const el = document.activeElement;
    if (!el || el === document.body) return 'body';
    const name = el.getAttribute('name');
    const tag = el.tagName.toLowerCase();
    if (name) return tag + '[name=' + name + ']';
    if (el.getAttribute('role') === 'listbox') return 'listbox';
    return tag + ' ' + norm(el.innerText);
  )JS")
      .get<std::string>();
}

// Polls focused for up to 5 s until it equals want, and returns what it saw last, so the caller
// can report the real focus. A mismatch is not itself an error here.
std::string Page::focus_is(const std::string& want) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string seen = focused();
  while (seen != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(25ms);
    seen = focused();
  }
  return seen;
}

// Finds the label by its whole text and presses its check box only when the state differs. The
// second check catches a box whose click handler undoes or prevents the change.
void Page::check(const std::string& label_text, bool on) {
  js(R"JS(
    const label = all('label').find((l) => textOf(l) === args.label);
    if (!label) throw new Error('no check box labelled ' + args.label);
    const box = label.querySelector('input[type=checkbox]');
    if (box.checked !== args.on) press(box, 'check box ' + args.label);
    if (box.checked !== args.on) throw new Error('check box did not change: ' + args.label);
    return true;
  )JS",
     {{"label", label_text}, {"on", on}});
}

// Collapsed texts of every visible match, in document order. Hidden matches are left out by all,
// so an empty vector means none is visible.
std::vector<std::string> Page::texts(const std::string& selector) {
  auto v = js("return texts(args.sel);", {{"sel", selector}});
  return v.get<std::vector<std::string>>();
}

// Text of the first visible match, or an empty string when nothing matches, because textOf returns
// '' for null.
std::string Page::text(const std::string& selector) {
  return js("return textOf(one(args.sel));", {{"sel", selector}}).get<std::string>();
}

// Computed style value, for colours in the rgb(r, g, b) form that dark_colour produces, so the two
// compare as strings. Empty when nothing matches.
std::string Page::colour(const std::string& selector, const std::string& property) {
  return js("const el = one(args.sel); return el ? getComputedStyle(el)[args.prop] : '';",
            {{"sel", selector}, {"prop", property}})
      .get<std::string>();
}

// Holds only when some visible match reads exactly text once white space is collapsed; containing
// the text is not enough.
void Page::wait_text(const std::string& selector, const std::string& text, std::chrono::milliseconds limit) {
  wait("texts(args.sel).includes(args.text)", selector + " reading " + quote(text), limit,
       {{"sel", selector}, {"text", text}});
}

// Called from failure paths, so it uses the raw call with a 5 s limit and returns a note rather
// than throwing, which would replace the failure being reported.
std::string Page::visible_text() {
  auto r = d_.call(std::string(kPrelude) + "return visibleText();", nullptr, 5s);
  return r.ok && r.value.is_string() ? r.value.get<std::string>() : "(unreadable: " + r.error + ")";
}

std::vector<std::string> Page::rail_labels() { return texts("nav.rail .rail-entry .rail-label"); }

// Awaits the command's promise inside the script, with 60 s for the whole call. A rejection comes
// back as {err} and becomes StepFailed; otherwise the value under ok is returned.
uc::Json Page::invoke(const std::string& name, const uc::Json& args) {
  auto v = js("try { return { ok: await window.__TARVIX_IPC__.invoke(args.name, args.args) }; }"
              "catch (e) { return { err: String(e) }; }",
              {{"name", name}, {"args", args}}, 60s);
  if (v.contains("err")) throw StepFailed("command " + name + " failed: " + v["err"].get<std::string>());
  return v["ok"];
}

std::string Page::confirm_question() {
  return js("return textOf(one('.modal #confirm-question'));").get<std::string>();
}

// The close is awaited on document.querySelector rather than one, so a modal still in the document
// but hidden keeps the wait going.
void Page::answer_confirm(bool yes) {
  click(yes ? "Yes" : "No", ".modal");
  wait("!document.querySelector('.modal')", "the confirmation to close");
}

// Moves the dialog to folder before accepting, so the accept response carries that folder as the
// choice.
void Page::answer_folder_dialog(const std::string& title, const fs::path& folder) {
  GtkWidget* dialog = folder_dialog(title, folder);
  app::shell::run_on_main_sync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
}

// Same dialog search and move as answer_folder_dialog, but the answer is given while another
// window holds the focus.
void Page::answer_folder_dialog_focus_late(const std::string& title, const fs::path& folder,
                                           const std::string& taken) {
  respond_focus_late(folder_dialog(title, folder), taken);
}

// Searches every toplevel on the main thread for a visible file chooser dialog whose title matches
// exactly; with several, the last one in the list wins.
GtkWidget* Page::folder_dialog(const std::string& title, const fs::path& folder) {
  GtkWidget* dialog = nullptr;
  bool found = e2e::wait_on_main([&] {
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      const char* t = GTK_IS_WINDOW(w) ? gtk_window_get_title(GTK_WINDOW(w)) : nullptr;
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) && t && title == t) dialog = w;
    }
    g_list_free(list);
    return dialog != nullptr;
  });
  if (!found) throw StepFailed("no folder dialog titled " + quote(title));
  // The folder is set on the main thread and then confirmed through get_filename, which may not
  // report it at once.
  app::shell::run_on_main_sync(
      [&] { gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.c_str()); });
  // The chooser changes folder asynchronously; answer once it shows the
  // folder the user picked.
  bool there = e2e::wait_on_main([&] {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool same = f && folder == f;
    g_free(f);
    return same;
  });
  if (!there) throw StepFailed("the folder dialog did not move to " + folder.string());
  return dialog;
}

// Only choosers with the open action count, so a folder chooser with the same title is passed
// over; an empty title accepts any visible open dialog.
GtkWidget* Page::file_dialog(const std::string& title) {
  GtkWidget* dialog = nullptr;
  bool found = e2e::wait_on_main([&] {
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
      if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)) != GTK_FILE_CHOOSER_ACTION_OPEN) continue;
      const char* t = gtk_window_get_title(GTK_WINDOW(w));
      if (title.empty() || (t && title == t)) dialog = w;
    }
    g_list_free(list);
    return dialog != nullptr;
  });
  if (!found) throw StepFailed("no file dialog" + (title.empty() ? std::string() : " titled " + quote(title)));
  return dialog;
}

// Selects the file and waits until the chooser reports it as the selected file; otherwise
// StepFailed names the file.
void Page::choose_in(GtkWidget* dialog, const fs::path& file) {
  app::shell::run_on_main_sync([&] { gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), file.c_str()); });
  // The chooser moves to the file's folder asynchronously; answer once the
  // file is the one selected.
  bool there = e2e::wait_on_main([&] {
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    bool same = f && file == f;
    g_free(f);
    return same;
  });
  if (!there) throw StepFailed("the file dialog did not select " + file.string());
}

// Find, select, then accept. Accepting before the selection is confirmed could hand the page
// whatever the chooser showed before.
void Page::answer_file_dialog(const std::string& title, const fs::path& file) {
  GtkWidget* dialog = file_dialog(title);
  choose_in(dialog, file);
  app::shell::run_on_main_sync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
}

// Arms a one-shot, capturing listener for the first change event anywhere in the document before
// answering. respond_focus_late then waits for the flag it sets.
void Page::answer_file_dialog_focus_late(const fs::path& file) {
  GtkWidget* dialog = file_dialog("");
  choose_in(dialog, file);
  js("window.__tarvixFileTaken = false;"
     "document.addEventListener('change', () => { window.__tarvixFileTaken = true; }, { capture: true, once: true });"
     "return true;");
  respond_focus_late(dialog, "window.__tarvixFileTaken === true");
}

// Here the caller gives the script condition that shows the page has taken the answer, such as
// "!!one('.look .error-box')".
void Page::answer_file_dialog_focus_late(const std::string& title, const fs::path& file, const std::string& taken) {
  GtkWidget* dialog = file_dialog(title);
  choose_in(dialog, file);
  respond_focus_late(dialog, taken);
}

// Reproduces an order a desktop may produce: another window takes the focus, the page learns it
// has lost it, the dialog is answered, and the main window returns only once the page has taken
// the answer.
void Page::respond_focus_late(GtkWidget* dialog, const std::string& taken) {
  GtkWidget* elsewhere = nullptr;
  app::shell::run_on_main_sync([&] {
    // A plain toplevel at 0,0 and 1280 by 900, large enough to lie over the whole main window.
    elsewhere = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(elsewhere), "Another application");
    // In front of the whole window, as another application's window often is.
    gtk_window_move(GTK_WINDOW(elsewhere), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(elsewhere), 1280, 900);
    gtk_widget_show(elsewhere);
    gtk_window_present(GTK_WINDOW(elsewhere));
  });
  auto back = [&] {
    app::shell::run_on_main_sync([&] {
      gtk_widget_destroy(elsewhere);
      gtk_window_present(app::shell::main_gtk_window());
    });
  };
  // Every path out goes through back, so a failing step never leaves the other window open or the
  // focus away from the page for the next step.
  try {
    // Up to 5 s for the window manager, or its absence, to give the new window the toplevel focus.
    if (!e2e::wait_on_main([&] { return gtk_window_has_toplevel_focus(GTK_WINDOW(elsewhere)); }, 5s))
      throw StepFailed("the other window did not take the focus");
    // The page hears of it a moment later, by a message of its own. A
    // desktop's file dialog takes the focus when it opens, so by the time
    // it is answered the page has long known; here (no window manager, the
    // dialog opened without it) an answer right away could reach the page
    // first, and the flow would be the page believing it still has the focus.
    wait("!document.hasFocus()", "the page to know that another window has the focus");
    // Answered only once the page knows it is unfocused. The script after this tests taken at
    // once, on each DOM mutation and every 5 ms; the interval covers conditions such as a flag
    // that no mutation reports.
    app::shell::run_on_main_sync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
    // Back as soon as the page has taken the answer, before it settles: the
    // page says so in the task that drew it (a poll between two would let
    // whatever it started finish first).
    js("await new Promise((resolve) => {"
       "  const check = () => { if (" + taken + ") { seen.disconnect(); clearInterval(timer); resolve(); } };"
       "  const seen = new MutationObserver(check);"
       "  seen.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });"
       "  const timer = setInterval(check, 5);"
       "  check();"
       "}); return true;");
  } catch (...) {
    // Restores the windows, then rethrows the same exception.
    back();
    throw;
  }
  back();
}

// Up to 10 s for the first visible match to lie wholly between the content pane's top and the top
// of its sticky action bar, within 1 px. A timeout is recorded as a non-fatal gtest failure, and
// the flow continues.
void Page::wait_in_view(const std::string& selector, const std::string& what) {
  // A failure here is the page's, not the flow's: the flow goes on.
  try {
    wait("inView(one(args.sel))", what + " in view (" + selector + ")", 10s, {{"sel", selector}});
  } catch (const StepFailed& e) {
    ADD_FAILURE() << e.what();
  }
}

// A new document starts without the marker, so the wait cannot be met by the old page while it
// still shows its h1.
void Page::reload() {
  js("window.__e2eMarker = 1; return true;");
  app::shell::run_on_main_sync([&] { webkit_web_view_reload(d_.window().view()); });
  wait("!window.__e2eMarker && document.readyState === 'complete' && !!one('main h1')", "the page loaded anew", 60s);
}

// Shoots the page as it is scrolled now, without changing width or scroll. The file is named after
// name and the current inner width, such as look-02-stills-in-view-1040.png, and the overflow
// checks are recorded first, with no reach selector.
void Page::shot_here(const std::string& name) {
  const int width = js("return window.innerWidth;").get<int>();
  const std::string base = name + "-" + std::to_string(width);
  check_fits(base, "");
  snapshot_to(artifacts_dir() / (base + ".png"), width);
}

// Animations with no finite end are left out because their finished promise never settles; a
// cancelled one rejects finished, and the catch turns that into a plain resolution.
void Page::settle() {
  // Fonts loaded, every finite animation and transition ended (the fade-in
  // of a screen, bars), and two frames drawn since. A minute at most: the
  // first frames of a web process that has just started are drawn slowly
  // when every core is busy.
  js(R"JS(
    await document.fonts.ready;
    const finite = document.getAnimations().filter((a) => {
      const t = a.effect && a.effect.getComputedTiming();
      return t && Number.isFinite(t.endTime);
    });
    await Promise.all(finite.map((a) => a.finished.catch(() => {})));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    return true;
  )JS",
     nullptr, 60s);
}

// Always asks for a height of 720 as well, and waits up to 20 s until the page reports both sizes;
// snapshot_to rejects any shot that is not exactly the width by 720.
void Page::set_width(int width) {
  app::shell::run_on_main_sync([&] { gtk_window_resize(app::shell::main_gtk_window(), width, 720); });
  wait("window.innerWidth === args.w && window.innerHeight === 720", "the page to be " + std::to_string(width) + " px wide",
       20s, {{"w", width}});
  // The viewport takes its new width before the page's next frame, where
  // the resize event and the observers fit cut paths to their new room:
  // a look in between sees the pieces at the old widths.
  settle();
}

// Settles first, then asks WebKit on the main thread for the visible region and waits up to 60 s
// on the promise that on_snapshot fills; run_on_main is not the sync variant, so the wait happens
// here.
void Page::snapshot_to(const fs::path& file, int want_w) {
  settle();
  std::promise<cairo_surface_t*> shot;
  auto fut = shot.get_future();
  app::shell::run_on_main([&] {
    webkit_web_view_get_snapshot(d_.window().view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, &shot);
  });
  if (fut.wait_for(60s) != std::future_status::ready) throw StepFailed("no snapshot of " + file.string());
  cairo_surface_t* surface = fut.get();
  if (!surface) throw StepFailed("empty snapshot of " + file.string());
  cairo_surface_flush(surface);
  const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  // Samples every third pixel both ways, reading 4-byte pixels through the stride; at 1040 by 720
  // that is 347 by 240, or 83280 samples. Fewer than 8 distinct values marks the shot as blank.
  std::set<uint32_t> colours;
  for (int y = 0; y < h; y += 3)
    for (int x = 0; x < w; x += 3) colours.insert(*reinterpret_cast<const uint32_t*>(px + y * stride + x * 4));
  // The PNG is written before the size and colour checks, so a rejected shot is still on disk to
  // look at.
  auto status = cairo_surface_write_to_png(surface, file.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) throw StepFailed("cannot write " + file.string());
  if (w != want_w || h != 720)
    throw StepFailed(file.filename().string() + " is " + std::to_string(w) + "x" + std::to_string(h));
  if (colours.size() < 8) throw StepFailed(file.filename().string() + " looks blank");
}

// Collects layout problems and records each as a non-fatal failure prefixed by where: overflow of
// the pane, the rail or the page beyond 1 px; below 720 px width, a top bar on more than one row
// or taller than 64 px; the first pane element past the pane's right edge, drop-down lists
// excepted; and, when reach is given, any match not wholly inside the window.
void Page::check_fits(const std::string& where, const std::string& reach) {
  // Rows are counted as distinct rounded vertical centres, so entries centred at 20.4 and 20.6 px
  // round to 20 and 21 and count as two rows.
  auto v = js(R"JS(
    const out = [];
    const wide = (el, what) => {
      if (el && visible(el) && el.scrollWidth > el.clientWidth + 1)
        out.push(what + ' is ' + el.scrollWidth + ' px wide in ' + el.clientWidth + ' px');
    };
    wide(document.querySelector('main.content'), 'the content');
    wide(document.querySelector('nav.rail'), 'the rail');
    wide(document.documentElement, 'the page');
    // In a narrow window the rail is a top bar of one row, the activity included.
    if (innerWidth < 720) {
      const bar = document.querySelector('nav.rail');
      const items = all('nav.rail .rail-entry, nav.rail .activity, nav.rail .wordmark');
      const tops = new Set(items.map((el) => Math.round(el.getBoundingClientRect().top + el.getBoundingClientRect().height / 2)));
      if (tops.size > 1) out.push('the top bar takes ' + tops.size + ' rows');
      if (bar && bar.getBoundingClientRect().height > 64)
        out.push('the top bar is ' + Math.round(bar.getBoundingClientRect().height) + ' px tall');
    }
    // Also name the element that sticks out, for the failure message.
    const pane = document.querySelector('main.content');
    if (pane) {
      const right = pane.getBoundingClientRect().right;
      for (const el of all('main.content *')) {
        const r = el.getBoundingClientRect();
        if (r.right > right + 1 && !el.closest('.dropdown-list')) {
          out.push((el.className || el.tagName) + ' ends at ' + Math.round(r.right) + ' past ' + Math.round(right));
          break;
        }
      }
    }
    if (args.reach) {
      const items = all(args.reach);
      if (items.length === 0) out.push('nothing matches ' + args.reach);
      for (const el of items) {
        const r = el.getBoundingClientRect();
        if (r.top < 0 || r.bottom > innerHeight || r.left < 0 || r.right > innerWidth)
          out.push('"' + textOf(el) + '" is out of reach at ' + Math.round(r.left) + ',' + Math.round(r.top) +
                   '..' + Math.round(r.right) + ',' + Math.round(r.bottom) + ' in ' + innerWidth + 'x' + innerHeight);
      }
    }
    return out;
  )JS",
              {{"reach", reach}});
  // Failures are added, not thrown, so one shot reports every problem it finds and the flow goes
  // on.
  for (const auto& problem : v) ADD_FAILURE() << where << ": " << problem.get<std::string>();
}

// The pane is scrolled to its top before each run, so both widths start alike. The 1040 run needs
// no catch because the width has not changed yet; a throw at 700 sets 1040 again before passing it
// on.
void Page::at_both_widths(const std::function<void(int width)>& step) {
  auto top = [&] { js("const c = document.querySelector('main.content'); if (c) c.scrollTop = 0; return true;"); };
  top();
  step(1040);
  set_width(700);
  try {
    top();
    step(700);
  } catch (...) {
    set_width(1040);
    throw;
  }
  set_width(1040);
}

// Moves the real pointer to the element's centre: the page coordinates, plus the view's allocation
// and its window's origin, give screen coordinates for the warp. Each try waits 1 s for :hover,
// and new coordinates are taken until the 10 s deadline has passed.
void Page::point_at(const std::string& selector) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto at = js("const el = one(args.sel); if (!el) throw new Error('nothing to point at: ' + args.sel);"
                 "const r = el.getBoundingClientRect(); return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                 {{"sel", selector}});
    const int x = at[0].get<int>(), y = at[1].get<int>();
    app::shell::run_on_main_sync([&] {
      GtkWidget* view = GTK_WIDGET(d_.window().view());
      GdkWindow* win = gtk_widget_get_window(view);
      int ox = 0, oy = 0;
      gdk_window_get_origin(win, &ox, &oy);
      GtkAllocation a;
      gtk_widget_get_allocation(view, &a);
      GdkDisplay* display = gtk_widget_get_display(view);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      // The flush sends the warp to the display server at once, rather than at the next pass of
      // the main loop.
      gdk_device_warp(pointer, gdk_window_get_screen(win), ox + a.x + x, oy + a.y + y);
      gdk_display_flush(display);
    });
    // The motion reaches the engine on its own schedule: the page sees it
    // as hover once it has hit-tested the new place. Should the element
    // have moved meanwhile (something drawn above it), point again.
    try {
      wait("(() => { const el = one(args.sel); return el && el.matches(':hover'); })()", "the pointer over " + selector,
           1s, {{"sel", selector}});
      return;
    } catch (const StepFailed&) {
      // Only a timeout after the overall deadline is rethrown; earlier ones lead to another try.
      if (std::chrono::steady_clock::now() >= deadline) throw;
    }
  }
}

// Reads where the pointer is now, relative to the view's window, rather than moving it, so it
// pairs with point_at; the root coordinates add that window's origin on screen.
void Page::press_pointer() {
  app::shell::run_on_main_sync([&] {
    GtkWidget* view = GTK_WIDGET(d_.window().view());
    GdkWindow* win = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
    int x = 0, y = 0, rx = 0, ry = 0;
    gdk_window_get_device_position(win, pointer, &x, &y, nullptr);
    gdk_window_get_origin(win, &rx, &ry);
    // Through GTK's own event handling, as the X server's events go: its
    // tooltips see the press, then the view.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->button.window = GDK_WINDOW(g_object_ref(win));
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = x;
      ev->button.y = y;
      ev->button.x_root = rx + x;
      ev->button.y_root = ry + y;
      ev->button.button = 1;
      // In X semantics, state holds the buttons down before the event, so only the release carries
      // button 1's mask.
      ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  });
  // Two frames let the page handle the click before the next step looks.
  js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
}

// Reads the view's has-tooltip property on the main thread.
bool Page::view_offers_tooltip() {
  bool offers = false;
  app::shell::run_on_main_sync([&] { offers = gtk_widget_get_has_tooltip(GTK_WIDGET(d_.window().view())); });
  return offers;
}

// Matches toplevels by the type name GtkTooltipWindow and counts one only while it is mapped, so a
// tooltip window that exists but is hidden does not count.
bool Page::tooltip_on_screen() {
  bool shown = false;
  app::shell::run_on_main_sync([&] {
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (std::string(G_OBJECT_TYPE_NAME(w)) == "GtkTooltipWindow" && gtk_widget_get_mapped(w)) shown = true;
    }
    g_list_free(list);
  });
  return shown;
}

// Widths of texts in an element's own font, as the page's engine draws them.
const char* const kMeasure = R"JS(
const measurer = document.createElement('canvas').getContext('2d');
const widthIn = (el, text) => {
  const s = getComputedStyle(el);
  measurer.font = s.fontStyle + ' ' + s.fontWeight + ' ' + s.fontSize + ' ' + s.fontFamily;
  return measurer.measureText(text).width;
};
const isCut = (el) => el.scrollWidth > el.clientWidth;
)JS";

// For each visible path line: a name cut in its middle must show its end whole, and no head or
// middle piece may keep any width beside it; any other non-empty piece with under 1 px of room
// counts as dropped without an ellipsis; each cut piece may leave at most 1.5 px after its
// ellipsis, and no blank right before it.
std::vector<std::string> Page::cut_path_problems(const std::string& selector) {
  // The loop counts n, how many leading characters fit together with the ellipsis. In a 100 px
  // piece with a 10 px ellipsis and 9 px glyphs, 10 characters take 90 + 10 = 100 px and fit, 11
  // would not, and 0 px is left after it; n of 0 means nothing fits, and the piece is skipped.
  auto v = js(std::string(kMeasure) + R"JS(
    const out = [];
    all(args.sel).forEach((line, i) => {
      // A last name cut in its middle holds the line's one ellipsis: the
      // pieces before it are dropped whole, its end shows whole.
      const split = line.querySelector('.path-tail.is-split');
      if (split) {
        const end = split.querySelector('.path-tail-end');
        if (!end || isCut(end) || end.getBoundingClientRect().width < widthIn(end, end.textContent) - 1)
          out.push(args.sel + ' #' + i + ': the end of a name cut in its middle does not show whole');
        for (const before of line.querySelectorAll('.path-head, .path-mid'))
          if (before.getBoundingClientRect().width >= 1)
            out.push(args.sel + ' #' + i + ' ' + before.className + ': shown beside a name cut in its middle');
      }
      const pieces = '.path-head, .path-key, .path-mid, .path-tail:not(.is-split), .path-tail.is-split > .path-tail-start';
      for (const piece of line.querySelectorAll(pieces)) {
        const room = piece.getBoundingClientRect().width, text = piece.textContent;
        const given = split && (piece.matches('.path-head') || piece.matches('.path-mid'));
        if (text !== '' && room < 1 && !given)
          out.push(args.sel + ' #' + i + ' ' + piece.className + ': dropped without an ellipsis');
        if (!visible(piece) || !isCut(piece)) continue;
        // The engine places the ellipsis after the glyphs that fit with it,
        // the two measured apart (no kerning between them).
        const ellipsis = widthIn(piece, '\u2026');
        let n = 0;
        while (n < text.length && widthIn(piece, text.slice(0, n + 1)) + ellipsis <= room) n++;
        if (n === 0) continue;
        const kept = text.slice(0, n), drawn = widthIn(piece, kept) + ellipsis;
        const where = args.sel + ' #' + i + ' ' + piece.className + ' ("' + kept + '\u2026")';
        if (room - drawn > 1.5) out.push(where + ': ' + (room - drawn).toFixed(1) + ' px after the ellipsis');
        if (/\s$/.test(kept)) out.push(where + ': a blank before the ellipsis');
      }
    });
    return out;
  )JS",
              {{"sel", selector}});
  // One message per problem; an empty vector means every line follows the rules.
  return v.get<std::vector<std::string>>();
}

// The text must sit inside a single text node; text spread across two nodes is not found and gives
// false. The range's box must then be as wide as the text measured in its parent's font, within 1
// px.
bool Page::shows_whole(const std::string& selector, int index, const std::string& text) {
  // Going up to the content pane, each ancestor that clips horizontally must contain the range
  // within 0.5 px, with the ellipsis width taken off its right edge when that ancestor is actually
  // cut and draws one.
  auto v = js(std::string(kMeasure) + R"JS(
    const line = all(args.sel)[args.i];
    if (!line) throw new Error('no line ' + args.sel + ' #' + args.i);
    // The text node and offset where the text starts (it may sit in one piece).
    const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
    let range = null;
    for (let n = walker.nextNode(); n && !range; n = walker.nextNode()) {
      const at = n.data.indexOf(args.text);
      if (at >= 0) { range = document.createRange(); range.setStart(n, at); range.setEnd(n, at + args.text.length); }
    }
    if (!range) return false;
    const r = range.getBoundingClientRect();
    // Glyphs the engine dropped for an ellipsis may have no width at all.
    if (r.width < widthIn(range.startContainer.parentElement, args.text) - 1) return false;
    for (let el = range.startContainer.parentElement; el; el = el.parentElement) {
      const s = getComputedStyle(el);
      if (s.overflowX !== 'visible') {
        const box = el.getBoundingClientRect();
        const ellipsis = s.textOverflow === 'ellipsis' && isCut(el) ? widthIn(el, '\u2026') : 0;
        if (r.left < box.left - 0.5 || r.right > box.right - ellipsis + 0.5) return false;
      }
      if (el === line.closest('main.content')) break;
    }
    return true;
  )JS",
              {{"sel", selector}, {"i", index}, {"text", text}});
  return v == true;
}

// At each width: the pane at its top, settle, overflow and reach checks, an optional scroll that
// centres reveal, then the shot. With bottom, a second shot scrolled to the end is saved with an
// -end suffix before returning to the top.
void Page::shot(const std::string& name, bool bottom, const std::string& reveal, const std::string& reach) {
  const fs::path dir = artifacts_dir();
  auto take = [&](int width) {
    const std::string base = name + "-" + std::to_string(width);
    js("const c = document.querySelector('main.content'); if (c) c.scrollTop = 0; return true;");
    settle();
    // The checks run before reveal scrolls, so reach is judged with the pane at its top.
    check_fits(base, reach);
    // An empty reveal skips the scroll; a reveal that matches nothing visible throws.
    js("if (args.reveal) { const el = one(args.reveal); if (!el) throw new Error('nothing to reveal: ' + args.reveal);"
       " el.scrollIntoView({ block: 'center' }); } return true;",
       {{"reveal", reveal}});
    snapshot_to(dir / (base + ".png"), width);
    if (bottom) {
      js("const c = document.querySelector('main.content'); if (c) c.scrollTop = c.scrollHeight; return true;");
      snapshot_to(dir / (base + "-end.png"), width);
      js("const c = document.querySelector('main.content'); if (c) c.scrollTop = 0; return true;");
    }
  };
  // Same order and restore as at_both_widths: 1040 first, and 1040 again even when the 700 shot
  // throws.
  take(1040);
  set_width(700);
  try {
    take(700);
  } catch (...) {
    set_width(1040);
    throw;
  }
  set_width(1040);
}

// Reads the stylesheet from the source tree and returns a token's dark-scheme value in the form
// getComputedStyle reports, so it compares directly with colour().
std::string dark_colour(const std::string& name) {
  const fs::path sheet = fs::path(TARVIX_SOURCE_DIR) / "web/src/styles/base.css";
  std::ifstream in(sheet, std::ios::binary);
  const std::string css((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (css.empty()) throw StepFailed("cannot read " + sheet.string());
  // The first `:root` block is the light scheme; the one inside the media
  // query for a dark preference is the dark scheme.
  auto root_block = [&](size_t from, const char* scheme) {
    // The npos checks chain, so a missing media query, a missing ":root {" written with exactly
    // one space, or an unclosed block all end in the same error.
    const size_t open = from == std::string::npos ? from : css.find(":root {", from);
    const size_t close = open == std::string::npos ? open : css.find('}', open);
    if (close == std::string::npos)
      throw StepFailed(sheet.string() + " has no :root block for the " + scheme + " scheme");
    return css.substr(open, close - open);
  };
  auto token_in = [&](const std::string& block, const char* scheme) {
    const size_t at = block.find(name + ":");
    const size_t end = at == std::string::npos ? at : block.find(';', at);
    if (end == std::string::npos)
      throw StepFailed(sheet.string() + " gives " + name + " no value in the " + scheme + " scheme");
    // The value is the text between the colon and the next semicolon, trimmed of blanks; "--paper:
    // #102030;" gives #102030, read as rgb(16, 32, 48).
    std::string value = block.substr(at + name.size() + 1, end - at - name.size() - 1);
    value.erase(0, value.find_first_not_of(" \t\n"));
    value.erase(value.find_last_not_of(" \t\n") + 1);
    unsigned r = 0, g = 0, b = 0;
    // Only the seven-character #rrggbb form is accepted; #fff, rgb() or var() throw instead of
    // being compared as strings.
    if (value.size() != 7 || std::sscanf(value.c_str(), "#%02x%02x%02x", &r, &g, &b) != 3)
      throw StepFailed(name + " is not a #rrggbb colour in the " + scheme + " scheme: " + value);
    return "rgb(" + std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ")";
  };
  const std::string light = token_in(root_block(0, "light"), "light");
  // The dark block is the first ":root {" after the dark-preference media query.
  const std::string dark = token_in(root_block(css.find("@media (prefers-color-scheme: dark)"), "dark"), "dark");
  // A token that is equal in both schemes throws, since a comparison against it could not tell
  // which scheme is drawn.
  if (light == dark) throw StepFailed(name + " is " + dark + " in both schemes");
  return dark;
}

}  // namespace page
