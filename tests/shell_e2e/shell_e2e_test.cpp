// End-to-end tests of the real window shell under Xvfb: the real page from
// the embedded assets, the real bridge, real GTK dialogs and the page's
// security policy as WebKit enforces it.
#include <cairo.h>
#include <clocale>

#include <atomic>
#include <cstring>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "src/dispatch/app.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/gtk_shell.hpp"
#include "tests/shell_e2e/driver.hpp"
#include "tests/shell_e2e/window_tests.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Set once by on_ready in main, before any test runs. Every test reaches the app and the page
// through these.
app::App* g_app = nullptr;
e2e::PageDriver* g_page = nullptr;

class ShellE2E : public ::testing::Test {
 protected:
  e2e::PageDriver& page() { return *g_page; }

  // invoke() from the page; {"ok": value} or {"err": text, "type": typeof}.
  uc::Json invoke_expr(const std::string& call) {
    // The exception is returned as it is, not stringified, so type shows whether the bridge
    // rejects with strings.
    auto r = page().call("try { return { ok: await " + call + " }; } catch (e) { return { err: e, type: typeof e }; }");
    EXPECT_TRUE(r.ok) << r.error;
    return r.value;
  }
};

TEST_F(ShellE2E, RealPageIsServedFromTheEmbeddedAssets) {
  ASSERT_TRUE(page().wait_for_js("document.readyState === 'complete' && "
                                 "document.getElementById('root') && "
                                 "document.getElementById('root').childElementCount > 0",
                                 60s))
      << "the front end did not draw into #root";
  // styled uses &&, so when the margin check passes it yields the stylesheet count, which is
  // expected to be 1.
  auto r = page().call(
      "const ipc = window.__TARVIX_IPC__;"
      "return { title: document.title, href: location.href, frozen: Object.isFrozen(ipc),"
      "  keys: Object.keys(ipc).sort(), lang: navigator.language,"
      "  styled: getComputedStyle(document.body).margin !== '' && document.styleSheets.length };");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["title"], "Tarvix Studio");
  EXPECT_EQ(r.value["href"], "tarvix://localhost/index.html");
  EXPECT_EQ(r.value["frozen"], true);
  EXPECT_EQ(r.value["keys"], uc::Json::parse(R"(["invoke","listen"])"));
  EXPECT_EQ(r.value["lang"], "en-IN");
  EXPECT_EQ(r.value["styled"], 1) << "the stylesheet did not load under the policy";

  std::string title;
  int icons = 0, icon_w = 0;
  // GTK calls must run on the main thread, so values are copied out under the synchronous call and
  // checked afterwards.
  app::shell::run_on_main_sync([&] {
    title = gtk_window_get_title(app::shell::main_gtk_window());
    GList* list = gtk_window_get_default_icon_list();
    icons = static_cast<int>(g_list_length(list));
    if (list) icon_w = gdk_pixbuf_get_width(GDK_PIXBUF(list->data));
    g_list_free(list);
  });
  EXPECT_EQ(title, "Tarvix Studio");
  EXPECT_EQ(icons, 1);
  // GTK adopted the user's locale (LANG=C.UTF-8 here) but numbers keep "C".
  std::string numeric, ctype;
  app::shell::run_on_main_sync([&] {
    numeric = std::setlocale(LC_NUMERIC, nullptr);
    ctype = std::setlocale(LC_CTYPE, nullptr);
  });
  EXPECT_EQ(numeric, "C");
  EXPECT_EQ(ctype, "C.UTF-8");
  EXPECT_EQ(icon_w, 32);
}

// Fetches use a relative URL on the page's custom scheme. An unknown asset path must answer 404,
// and the page must carry the same policy header the app context holds.
TEST_F(ShellE2E, SchemeServesWithPolicyHeaderAndRefusesUnknownPaths) {
  auto r = page().call(
      "const ok = await fetch('/index.html');"
      "const js = await fetch(document.querySelector('script[type=module]').getAttribute('src'));"
      "const missing = await fetch('/assets/nothing-here.js');"
      "return { status: ok.status, csp: ok.headers.get('content-security-policy'),"
      "  type: ok.headers.get('content-type'), jsType: js.headers.get('content-type'),"
      "  missing: missing.status };");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["status"], 200);
  EXPECT_EQ(r.value["type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.value["jsType"], "text/javascript; charset=utf-8");
  EXPECT_EQ(r.value["missing"], 404);
  // The header must match the policy text exactly.
  EXPECT_EQ(r.value["csp"], app::shell::app_context().csp);
}

// The table covers an unknown name, a wrong case, a trailing space, a denied plugin command, a
// mistyped argument, a bytes payload and a BigInt that cannot be serialized. Every rejection must
// arrive as a string.
TEST_F(ShellE2E, BridgeAnswersThroughTheDispatcher) {
  const struct {
    const char* call;
    const char* error;  // exact text, or a prefix when `prefix` is set
    bool prefix;
  } cases[] = {
      {"window.__TARVIX_IPC__.invoke('x', {})", "Command x not found", false},
      {"window.__TARVIX_IPC__.invoke('Choose_folder')", "Command Choose_folder not found", false},
      {"window.__TARVIX_IPC__.invoke('choose_folder ', {})", "Command choose_folder  not found", false},
      {"window.__TARVIX_IPC__.invoke('plugin:event|listen', {})", "Command plugin:event|listen not allowed by ACL",
       false},
      {"window.__TARVIX_IPC__.invoke('choose_folder', { purpose: 5 })",
       "invalid args `purpose` for command `choose_folder`: invalid type: integer `5`", true},
      {"window.__TARVIX_IPC__.invoke('choose_folder', new Uint8Array([1, 2, 3]))",
       "invalid args `purpose` for command `choose_folder`: command choose_folder expected a value for key "
       "purpose but the IPC call used a bytes payload",
       false},
      {"window.__TARVIX_IPC__.invoke('x', { big: 10n })", "JSON.stringify cannot serialize BigInt", true},
  };
  for (const auto& c : cases) {
    uc::Json r = invoke_expr(c.call);
    ASSERT_TRUE(r.contains("err")) << c.call << " answered " << r.dump();
    EXPECT_EQ(r["type"], "string") << c.call;
    // A non-string error is dumped so the mismatch still shows in the failure message.
    std::string err = r["err"].is_string() ? r["err"].get<std::string>() : r["err"].dump();
    if (c.prefix) {
      EXPECT_EQ(err.substr(0, std::strlen(c.error)), c.error) << c.call;
    } else {
      EXPECT_EQ(err, c.error) << c.call;
    }
  }
}

// Waits for the visible file chooser of the given title and returns it.
GtkWidget* wait_for_dialog(const std::string& title) {
  // Returns null if no matching chooser appears within wait_on_main's default limit. When several
  // match, the last one in the toplevel list wins.
  GtkWidget* found = nullptr;
  e2e::wait_on_main([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w) &&
          title == (gtk_window_get_title(GTK_WINDOW(w)) ? gtk_window_get_title(GTK_WINDOW(w)) : "")) {
        found = w;
      }
    }
    g_list_free(all);
    return found != nullptr;
  });
  return found;
}

// Each case opens a chooser through the bridge, checks that it is modal over the main window, and
// either picks a folder or cancels. The last case shows that purpose is matched case-sensitively,
// so an unknown value gets the generic upload title.
TEST_F(ShellE2E, FolderDialogIsAnsweredByTheUser) {
  support::TempDir tmp("shell-e2e-");
  const fs::path root = tmp.path();
  fs::path wedding = root / "Wedding \xF0\x9F\x92\x8D 2025";  // a ring: outside the BMP
  fs::path cards = root / "cards";
  fs::create_directories(wedding);
  fs::create_directories(cards);
  const struct {
    const char* args;
    const char* title;
    fs::path answer;  // empty: cancel
  } cases[] = {
      {"{ purpose: 'raw_source' }", "Choose the folder with the original RAW files", wedding},
      {"{ purpose: 'backup_card' }", "Choose the memory card to back up", cards},
      {"{}", "Choose the folder or memory card to upload", {}},
      {"{ purpose: 'RAW_SOURCE' }", "Choose the folder or memory card to upload", {}},
  };
  for (const auto& c : cases) {
    // Run without waiting, because the script blocks until the dialog is answered, and the test
    // thread has to answer it.
    auto answer = page().call_async(std::string("try { return { ok: await window.__TARVIX_IPC__.invoke("
                                                "'choose_folder', ") +
                                    c.args + ") }; } catch (e) { return { err: String(e) }; }");
    GtkWidget* dialog = wait_for_dialog(c.title);
    ASSERT_NE(dialog, nullptr) << "no dialog titled " << c.title;
    bool modal = false, over_main = false;
    app::shell::run_on_main_sync([&] {
      modal = gtk_window_get_modal(GTK_WINDOW(dialog));
      over_main = gtk_window_get_transient_for(GTK_WINDOW(dialog)) == app::shell::main_gtk_window();
      if (c.answer.empty()) {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      } else {
        // This only changes the shown folder. Acceptance happens later, once the chooser reports
        // that folder.
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), c.answer.c_str());
      }
    });
    if (!c.answer.empty()) {
      // The chooser changes folder asynchronously; answer once it shows the
      // folder the user picked.
      ASSERT_TRUE(e2e::wait_on_main([&] {
        char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool there = f && c.answer == f;
        g_free(f);
        return there;
      })) << c.title;
      app::shell::run_on_main_sync([&] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); });
    }
    EXPECT_TRUE(modal) << c.title;
    EXPECT_TRUE(over_main) << c.title;
    // The pending script finishes only after the dialog response, and a cancel yields a null ok.
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << c.title;
    auto r = answer.get();
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.value.contains("ok")) << r.value.dump();
    if (c.answer.empty()) {
      EXPECT_TRUE(r.value["ok"].is_null()) << c.title << ": " << r.value.dump();
    } else {
      EXPECT_EQ(r.value["ok"], c.answer.string()) << c.title;
    }
  }
}

// Registers two listeners, emits a hostile payload, and checks that it arrives as data with no
// code run and its key order unchanged. It then checks that unlisten stops delivery.
TEST_F(ShellE2E, EventsReachThePageAsData) {
  auto setup = page().call(
      "window.__e2eGot = []; window.__e2eDone = [];"
      "window.__e2eStop = await window.__TARVIX_IPC__.listen('e2e-event', (p) => window.__e2eGot.push(p));"
      "await window.__TARVIX_IPC__.listen('e2e-done', (p) => window.__e2eDone.push(p));"
      "return typeof window.__e2eStop;");
  ASSERT_TRUE(setup.ok) << setup.error;
  ASSERT_EQ(setup.value, "function");

  // Text that would break out of any script it was spliced into.
  uc::Json payload = {{"text", "');</script><script>window.__e2ePwned=1</script>\"\\ \u2028 \xF0\x9F\x92\x8D"},
                      {"n", 12345678901LL},
                      {"list", {1, nullptr, true, uc::Json::object()}}};
  // Emitted from a thread that is not the main thread, like the tickers do.
  std::thread([&] { g_app->shell.emit("e2e-event", payload); }).join();
  ASSERT_TRUE(page().wait_for_js("window.__e2eGot.length === 1"));
  // Compared as text made in the page: key order must survive too.
  auto got = page().call("return { got: JSON.stringify(window.__e2eGot[0]), pwned: window.__e2ePwned === 1 };");
  ASSERT_TRUE(got.ok) << got.error;
  // The page's stringified copy must equal the native dump byte for byte, so key order and number
  // precision are checked as well.
  EXPECT_EQ(got.value["got"], uc::dump_json(payload));
  EXPECT_EQ(got.value["pwned"], false);

  // After unlisten the handler gets nothing; events keep their order, so the
  // second event arriving proves the first was not delivered.
  ASSERT_TRUE(page().call("window.__e2eStop(); return true;").ok);
  std::thread([&] {
    g_app->shell.emit("e2e-event", 1);
    g_app->shell.emit("e2e-done", 2);
  }).join();
  ASSERT_TRUE(page().wait_for_js("window.__e2eDone.length === 1"));
  auto after = page().call("return window.__e2eGot.length;");
  // e2e-done was emitted after e2e-event, so by the time it arrives the unlistened handler would
  // already have run.
  EXPECT_EQ(after.value, 1);
}

// Each case appends a forbidden element and waits up to 10 s in the page for a
// securitypolicyviolation event. It then checks that the inline script did not run and which
// directive was reported. Inline style attributes and data images must still work.
TEST_F(ShellE2E, PolicyRefusesInlineAndForeignCode) {
  const struct {
    const char* what;
    const char* make;  // builds an element `el` to append to the document
    const char* directive;
  } cases[] = {
      {"inline script", "el = document.createElement('script'); el.textContent = 'window.__e2eRan = true';",
       "script-src"},
      {"script from another origin",
       "el = document.createElement('script'); el.src = 'https://example.com/x.js';", "script-src"},
      {"a frame", "el = document.createElement('iframe'); el.src = 'tarvix://localhost/index.html';", "frame-src"},
      {"an object", "el = document.createElement('object'); el.data = 'tarvix://localhost/index.html';",
       "object-src"},
  };
  for (const auto& c : cases) {
    auto r = page().call(std::string("window.__e2eRan = false; const seen = [];"
                                     "const on = (e) => seen.push(e.effectiveDirective);"
                                     "document.addEventListener('securitypolicyviolation', on);"
                                     "let el;") +
                         c.make +
                         "document.body.appendChild(el);"
                         "const until = Date.now() + 10000;"
                         "while (!seen.length && Date.now() < until) await new Promise((r) => setTimeout(r, 10));"
                         "document.removeEventListener('securitypolicyviolation', on); el.remove();"
                         "return { ran: window.__e2eRan, seen };");
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    EXPECT_EQ(r.value["ran"], false) << c.what;
    ASSERT_FALSE(r.value["seen"].empty()) << c.what << ": no violation reported";
    // WebKit reports the element-level form ("script-src-elem") of a directive.
    std::string seen = r.value["seen"][0].get<std::string>();
    // Only the prefix is compared, so "script-src-elem" matches "script-src".
    EXPECT_EQ(seen.substr(0, std::strlen(c.directive)), c.directive) << c.what << ": " << seen;
  }
  // Inline style attributes (progress bars) and data: images stay allowed.
  auto allowed = page().call(
      "const d = document.createElement('div'); d.setAttribute('style', 'width: 37px'); document.body.appendChild(d);"
      "const w = getComputedStyle(d).width; d.remove();"
      "const img = new Image();"
      "const loaded = await new Promise((res) => { img.onload = () => res(true); img.onerror = () => res(false);"
      "  img.src = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'; });"
      "return { w, loaded };");
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.value["w"], "37px");
  EXPECT_EQ(allowed.value["loaded"], true);
}

// Each attempt must raise the refused-navigation count while the page keeps its marker and
// address. Then a scripted pop-up must return null, and only one untransient visible window may
// exist.
TEST_F(ShellE2E, WindowStaysOnItsOwnPage) {
  ASSERT_TRUE(page().call("window.__e2eMarker = 'still here'; return true;").ok);
  const struct {
    const char* js;      // run in the page, or
    const char* native;  // loaded by the view, as a file dropped onto it is
  } attempts[] = {
      {"location.href = 'https://example.com/';", nullptr},
      {"location.href = 'tarvix://localhost.example.com/index.html';", nullptr},
      {"location.href = 'about:blank';", nullptr},
      {"const a = document.createElement('a'); a.href = 'https://example.com/'; a.target = '_blank';"
       "document.body.appendChild(a); a.click(); a.remove();",
       nullptr},
      {nullptr, "file:///etc/hostname"},
  };
  for (const auto& a : attempts) {
    std::string what = a.js ? a.js : a.native;
    // The count is read before the attempt, so only a refusal caused by this attempt ends the
    // wait.
    unsigned before = page().window().refused_navigations();
    if (a.js) {
      auto r = page().call(std::string(a.js) + " return true;");
      ASSERT_TRUE(r.ok) << what << ": " << r.error;
    } else {
      // Loaded from the native side, as a file dropped onto the view would be. It is posted rather
      // than run synchronously.
      app::shell::run_on_main([&] { webkit_web_view_load_uri(page().window().view(), a.native); });
    }
    ASSERT_TRUE(e2e::wait_on_main([&] { return page().window().refused_navigations() > before; }))
        << "not refused: " << what;
    auto still = page().call("return { marker: window.__e2eMarker, href: location.href };");
    ASSERT_TRUE(still.ok) << still.error;
    EXPECT_EQ(still.value["marker"], "still here") << what;
    EXPECT_EQ(still.value["href"], "tarvix://localhost/index.html") << what;
  }
  // Pop-ups without a user gesture never get as far as the policy.
  auto popup = page().call("return window.open('tarvix://localhost/index.html', '_blank') === null;");
  EXPECT_EQ(popup.value, true) << popup.error;
  // Dialogs are transient for the main window, so only independent visible windows are counted.
  int toplevel_views = 0;
  app::shell::run_on_main_sync([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_WINDOW(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
          gtk_window_get_transient_for(GTK_WINDOW(l->data)) == nullptr)
        ++toplevel_views;
    g_list_free(all);
  });
  EXPECT_EQ(toplevel_views, 1) << "a second window was opened";
}

// The promise lives on the test's stack, and the test waits on its future before returning. An
// error leaves a null surface, which the test rejects.
void on_snapshot(GObject* view, GAsyncResult* result, gpointer data) {
  auto* out = static_cast<std::promise<cairo_surface_t*>*>(data);
  out->set_value(webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
}

TEST_F(ShellE2E, SnapshotOfThePageIsKept) {
  // Waiting for fonts keeps the snapshot from being taken before the text is drawn.
  ASSERT_TRUE(page().wait_for_js("document.fonts.status === 'loaded'"));
  std::promise<cairo_surface_t*> shot;
  auto fut = shot.get_future();
  app::shell::run_on_main([&] {
    webkit_web_view_get_snapshot(page().window().view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_snapshot, &shot);
  });
  ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
  cairo_surface_t* surface = fut.get();
  ASSERT_NE(surface, nullptr);
  const char* dir = std::getenv("TARVIX_ARTIFACTS");
  fs::path out = fs::path(dir ? dir : ".") / "shell-e2e-main.png";
  fs::create_directories(out.parent_path());
  ASSERT_EQ(cairo_surface_write_to_png(surface, out.c_str()), CAIRO_STATUS_SUCCESS);

  // A drawn page, not a blank surface: more than a handful of colours.
  cairo_surface_flush(surface);
  int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* px = cairo_image_surface_get_data(surface);
  std::set<uint32_t> colours;
  // Every second pixel in both directions is read as a 32-bit word from its row, using the
  // surface's stride.
  for (int y = 0; y < h; y += 2)
    for (int x = 0; x < w; x += 2) colours.insert(*reinterpret_cast<const uint32_t*>(px + y * stride + x * 4));
  EXPECT_EQ(w, 1040);
  EXPECT_EQ(h, 720);
  // Requiring more than eight distinct values tells a drawn page apart from an empty or
  // single-colour surface.
  EXPECT_GT(colours.size(), 8u) << "the snapshot looks blank";
  cairo_surface_destroy(surface);
  std::printf("snapshot: %s\n", out.c_str());
}

// After the cases, when they passed: closing `main` while another window of
// the program (as the studio window) is open, the process goes on, and
// events sent meanwhile, as the progress ticker sends them, reach no page.
// Last, closing the last window ends the process with status 0 while the
// background threads still run; the shell does that itself.
int close_the_windows(int rc) {
  if (rc != 0) return rc;
  GtkWidget* other = nullptr;
  app::shell::run_on_main_sync([&] {
    other = gtk_application_window_new(app::shell::gtk_application());
    gtk_widget_show(other);
  });
  std::printf("closing the window main\n");
  std::fflush(stdout);
  app::shell::run_on_main([] { gtk_window_close(app::shell::main_gtk_window()); });
  if (!e2e::wait_on_main([] { return g_page->window().view() == nullptr; })) {
    std::fprintf(stderr, "FAIL: the window main still hands out its view after it was closed\n");
    return 4;
  }
  for (int i = 0; i < 3; ++i) g_app->shell.emit("upload-progress", uc::Json::object());
  // Returns once the main thread has worked through the queue up to this point.
  app::shell::run_on_main_sync([] {});  // the events above have been handled
  std::printf("closing the last window\n");
  std::fflush(stdout);
  app::shell::run_on_main([other] { gtk_window_close(GTK_WINDOW(other)); });
  // If the shell has not ended the process within the time limit, fail.
  std::this_thread::sleep_for(20s);
  std::fprintf(stderr, "FAIL: the process did not end after its last window closed\n");
  return 3;
}

}  // namespace

// run_window_tests starts the window and the tests. on_ready stores the app and page for the
// fixtures, and after_tests receives the tests' exit code.
int main(int argc, char** argv) {
  return e2e::run_window_tests(argc, argv,
                               {.on_ready =
                                    [](app::App& a, e2e::PageDriver& page) {
                                      g_app = &a;
                                      g_page = &page;
                                    },
                                .after_tests = close_the_windows});
}
