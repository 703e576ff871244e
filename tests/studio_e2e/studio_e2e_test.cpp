// End-to-end tests of the studio window in the real shell under Xvfb: the
// commands are invoked from the real page of `main` through its bridge, the
// studio page comes from the fake studio service on loopback, links handed
// to the system go to a test handler registered in mimeapps.list, and the
// studio's stored data is read back through a probe view on the studio's own
// web context.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/dispatch/app.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/studio_window.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/shell_e2e/driver.hpp"
#include "tests/shell_e2e/window_tests.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uc::Json;

namespace {

// Set once by `on_ready` on the main thread before any case runs, then read by the cases on the
// test thread.
app::App* g_app = nullptr;
e2e::PageDriver* g_page = nullptr;
fake::FakeStudio* g_fake = nullptr;
std::string g_fake_base;   // http://127.0.0.1:PORT
std::string g_opened_log;  // what the test handler was asked to open
std::string g_settings_path;

// ---- the fake studio service with its studio pages ----

Json reports() { return g_fake->control("GET", "/__control/studio-reports")["reports"]; }

// Polls every 25 ms; 20 s unless a case passes a longer limit.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  return support::wait_until(pred, limit, 25ms);
}

// One line per address, appended by the recorder script; an empty vector while the log does not
// exist yet.
std::vector<std::string> opened() {
  std::vector<std::string> out;
  std::ifstream f(g_opened_log);
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

bool was_opened(const std::string& uri) {
  auto all = opened();
  return std::find(all.begin(), all.end(), uri) != all.end();
}

// Empty when the file cannot be read, is not strict JSON, or has no string token.
std::string saved_token() {
  auto j = uc::parse_json_strict(support::read_file(g_settings_path));
  if (!j.ok() || !(*j)["token"].is_string()) return {};
  return (*j)["token"];
}

// ---- the windows ----

std::shared_ptr<app::shell::StudioWindow> studio() {
  // Null when `g_app->studio` is not a StudioWindow.
  return std::dynamic_pointer_cast<app::shell::StudioWindow>(g_app->studio);
}

// GTK objects are touched only on the main thread; run_on_main_sync blocks the test thread until
// the lambda has run there.
bool studio_open() {
  bool open = false;
  app::shell::run_on_main_sync([&] { open = studio()->window() != nullptr; });
  return open;
}

// Counts visible toplevels and leaves out offscreen windows such as the probe's holder, so the
// main window and the studio window make 2.
int visible_windows() {
  int n = 0;
  app::shell::run_on_main_sync([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_WINDOW(l->data) && !GTK_IS_OFFSCREEN_WINDOW(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        ++n;
    g_list_free(all);
  });
  return n;
}

// Runs `body` as an async function in `view` (the studio view when null).
e2e::JsOutcome view_js(const std::string& body, WebKitWebView* view = nullptr, const Json& args = nullptr) {
  // The view is chosen on the main thread when the call runs; after 20 s without an answer it
  // returns a failed outcome instead of blocking further.
  auto fut = e2e::call_in_view([view] { return view ? view : studio()->view(); }, body, args);
  if (fut.wait_for(20s) != std::future_status::ready) return {false, nullptr, "timed out"};
  return fut.get();
}

// A click of the member on a link to `href`: the link covers the whole page
// and the click arrives as input events, so the page sees a user gesture.
bool click_link(const std::string& href, bool new_window) {
  // Removes any link left by an earlier click, then places one fixed link over the whole viewport;
  // the width check confirms it was laid out before it is clicked.
  auto placed = view_js(
      "document.querySelectorAll('a.e2e').forEach((e) => e.remove());"
      "const a = document.createElement('a'); a.className = 'e2e'; a.href = args.href; a.textContent = 'link';"
      "if (args.blank) a.target = '_blank';"
      "a.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;display:block;z-index:9';"
      "document.body.appendChild(a); return a.getBoundingClientRect().width > 100;",
      nullptr, Json{{"href", href}, {"blank", new_window}});
  if (!placed.ok || placed.value != true) return false;
  // A motion, then a press and a release, all at (60, 60) in the view's window, with root
  // coordinates offset by the window's origin. Each event takes its own reference on the window,
  // which gdk_event_free drops again.
  app::shell::run_on_main_sync([] {
    GtkWidget* view = GTK_WIDGET(studio()->view());
    GdkWindow* win = gtk_widget_get_window(view);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(win)));
    int ox = 0, oy = 0;
    gdk_window_get_origin(win, &ox, &oy);
    GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
    motion->motion.window = GDK_WINDOW(g_object_ref(win));
    motion->motion.send_event = TRUE;
    motion->motion.time = GDK_CURRENT_TIME;
    motion->motion.x = 60;
    motion->motion.y = 60;
    motion->motion.x_root = ox + 60;
    motion->motion.y_root = oy + 60;
    gdk_event_set_device(motion, pointer);
    gtk_main_do_event(motion);
    gdk_event_free(motion);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      ev->button.window = GDK_WINDOW(g_object_ref(win));
      ev->button.send_event = TRUE;
      ev->button.time = GDK_CURRENT_TIME;
      ev->button.x = 60;
      ev->button.y = 60;
      ev->button.x_root = ox + 60;
      ev->button.y_root = oy + 60;
      ev->button.button = 1;
      // The release carries the button-1 mask, since the button is down at that moment; the press
      // carries none.
      ev->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(ev, pointer);
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
  });
  return true;
}

// What the studio origin keeps in local storage, read by a view of the
// studio's own web context that has no start-up script.
Json probe_storage() {
  GtkWidget* holder = nullptr;
  WebKitWebView* view = nullptr;
  const std::string uri = g_fake_base + "/studio/probe";
  app::shell::run_on_main_sync([&] {
    holder = gtk_offscreen_window_new();
    // The view shares the studio's web context, and so its local storage, without the studio
    // view's start-up script.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", studio()->web_context(), nullptr));
    gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(view));
    gtk_widget_show_all(holder);
    webkit_web_view_load_uri(view, uri.c_str());
  });
  Json out = nullptr;
  // Reads only once the view has finished loading exactly the probe address.
  if (e2e::wait_on_main([&] {
        const char* now = webkit_web_view_get_uri(view);
        return !webkit_web_view_is_loading(view) && now && uri == now;
      })) {
    auto r = view_js("return { token: localStorage.getItem('lumbra_token'), page_key: localStorage.getItem('page_key'),"
                     " origin: location.origin };",
                     view);
    if (r.ok) out = r.value;
  }
  // The holder is destroyed whether or not the read worked; `out` then stays null.
  app::shell::run_on_main_sync([&] { gtk_widget_destroy(holder); });
  return out;
}

std::vector<std::string> local_storage_sites() {
  std::promise<std::vector<std::string>> done;
  // The fetch runs on the main thread and its callback fulfils the promise with the site names, so
  // the test thread can wait on the future.
  app::shell::run_on_main([&] {
    webkit_website_data_manager_fetch(
        studio()->data_manager(), WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, nullptr,
        [](GObject* m, GAsyncResult* res, gpointer data) {
          std::vector<std::string> names;
          GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(m), res, nullptr);
          for (GList* l = list; l; l = l->next) {
            names.push_back(webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(l->data)));
            // Each item is released after its name is copied, then the list itself is freed.
            webkit_website_data_unref(static_cast<WebKitWebsiteData*>(l->data));
          }
          g_list_free(list);
          static_cast<std::promise<std::vector<std::string>>*>(data)->set_value(names);
        },
        &done);
  });
  auto fut = done.get_future();
  if (fut.wait_for(20s) != std::future_status::ready) return {"<timed out>"};
  return fut.get();
}

// ---- the tests ----

class StudioE2E : public ::testing::Test {
 protected:
  // Invokes a command from the page of `main`: {"ok": value} or {"err": text}.
  Json invoke(const std::string& cmd, const Json& args = Json::object()) {
    // A reply carrying "script" means the invoking script itself failed rather than the command.
    Json r = g_page->invoke(cmd, args);
    EXPECT_FALSE(r.contains("script")) << r.dump();
    return r;
  }
};

// The cases share one studio window and run in the order written: this one opens the window that
// the following cases expect to find open.
TEST_F(StudioE2E, OpensSignedInOnTheStudioPage) {
  ASSERT_TRUE(g_page->wait_for_js("window.__TARVIX_IPC__ && document.readyState === 'complete'"));
  ASSERT_FALSE(studio_open());
  Json r = invoke("open_studio");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"], nullptr);
  ASSERT_TRUE(studio_open());
  ASSERT_TRUE(wait_until([] { return reports().size() == 1; })) << reports().dump();

  Json report = reports()[0];
  const std::string origin = g_fake_base;
  EXPECT_EQ(report["path"], "/studio/dashboard");
  EXPECT_EQ(report["origin"], origin);
  EXPECT_EQ(report["token"], "test-token") << "the start-up script stores the token before the page runs";
  EXPECT_EQ(report["flag"], "1");
  EXPECT_EQ(report["page_key"], nullptr);
  EXPECT_EQ(report["ipc"], "undefined") << "the studio page must not see the bridge";
  EXPECT_EQ(report["webkit"], "undefined") << "no script message handler in the studio page";

  // Stored on the studio origin and nowhere else.
  EXPECT_EQ(local_storage_sites(), std::vector<std::string>{"127.0.0.1"});

  std::string title, role;
  int w = 0, h = 0;
  app::shell::run_on_main_sync([&] {
    GtkWindow* win = studio()->window();
    title = gtk_window_get_title(win);
    role = gtk_window_get_role(win) ? gtk_window_get_role(win) : "";
    gtk_window_get_default_size(win, &w, &h);
  });
  EXPECT_EQ(title, "Tarvix Studio");
  EXPECT_EQ(role, "studio");
  EXPECT_EQ(w, 1280);
  EXPECT_EQ(h, 840);
  // The default size is 1280 by 840, and the shown window must reach it.
  EXPECT_TRUE(e2e::wait_on_main([] {
    int cw = 0, ch = 0;
    gtk_window_get_size(studio()->window(), &cw, &ch);
    return cw == 1280 && ch == 840;
  }));
  // Asked to shrink below its minimum, it stops at 900 by 600.
  app::shell::run_on_main_sync([] { gtk_window_resize(studio()->window(), 300, 200); });
  EXPECT_TRUE(e2e::wait_on_main([] {
    int cw = 0, ch = 0;
    gtk_window_get_size(studio()->window(), &cw, &ch);
    return cw == 900 && ch == 600;
  }));
  EXPECT_EQ(visible_windows(), 2);
}

TEST_F(StudioE2E, SecondOpenFocusesWithoutReloading) {
  ASSERT_TRUE(studio_open());
  // A marker and the load id recorded before the window is minimised; both unchanged afterwards
  // show that the second open did not reload.
  auto mark = view_js("window.__marker = 'first load'; return window.__report.load_id;");
  ASSERT_TRUE(mark.ok) << mark.error;
  app::shell::run_on_main_sync([] { gtk_window_iconify(studio()->window()); });

  Json r = invoke("open_studio");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  bool loading = true;
  app::shell::run_on_main_sync([&] { loading = webkit_web_view_is_loading(studio()->view()); });
  EXPECT_FALSE(loading) << "the page was loaded again";
  auto still = view_js("return { marker: window.__marker, load_id: window.__report.load_id };");
  ASSERT_TRUE(still.ok) << still.error;
  EXPECT_EQ(still.value["marker"], "first load");
  EXPECT_EQ(still.value["load_id"], mark.value);
  EXPECT_EQ(reports().size(), 1u);
  EXPECT_EQ(visible_windows(), 2);
}

TEST_F(StudioE2E, NavigationPolicy) {
  ASSERT_TRUE(studio_open());
  ASSERT_TRUE(view_js("window.__marker = 'first load'; return true;").ok);
  const std::string page = g_fake_base + "/studio/dashboard";
  auto page_intact = [&](const char* what) {
    auto r = view_js("return { marker: window.__marker, href: location.href };");
    ASSERT_TRUE(r.ok) << what << ": " << r.error;
    EXPECT_EQ(r.value["marker"], "first load") << what;
    EXPECT_EQ(r.value["href"], page) << what;
  };

  struct Case {
    const char* what;
    std::string href;
    bool new_window;
    std::string handed_to_system;  // empty: refused without the system handler
  };
  const std::vector<Case> cases = {
      {"link to another https host", "https://other.example/path?x=1", false, "https://other.example/path?x=1"},
      {"mailto link", "mailto:someone@example.com", false, "mailto:someone@example.com"},
      {"tel link", "tel:+911234567890", false, "tel:+911234567890"},
      {"link to a local development server", "http://localhost:5173/x", false, "http://localhost:5173/x"},
      {"new window on another host", "https://other.example/new", true, "https://other.example/new"},
      {"new window on the studio's own origin", "/studio/report-view", true, g_fake_base + "/studio/report-view"},
      {"data address", "data:text/html,<p>hello</p>", false, ""},
      {"data address in a new window", "data:text/html,<p>hello</p>", true, ""},
      {"javascript address in a new window", "javascript:document.title='x'", true, ""},
      {"plain http on another host", "http://other.example/", false, ""},
      {"redirect to another origin", "/studio/redirect?to=http%3A%2F%2Fother.example%2F", false, ""},
  };
  const auto window = studio();
  ASSERT_NE(window, nullptr) << "the studio window is not open";
  for (const auto& c : cases) {
    // Counters are taken before each click: every case must be refused, and only the cases with an
    // address may reach the system handler.
    const unsigned refused = window->refused_navigations();
    const size_t handed = opened().size();
    ASSERT_TRUE(click_link(c.href, c.new_window)) << c.what;
    EXPECT_TRUE(wait_until([&] { return window->refused_navigations() > refused; })) << "not refused: " << c.what;
    if (!c.handed_to_system.empty()) {
      EXPECT_TRUE(wait_until([&] { return was_opened(c.handed_to_system); }))
          << c.what << " did not reach the system handler; it got: " << Json(opened()).dump();
    } else {
      // The hand-over is started before the refusal is counted.
      EXPECT_EQ(opened().size(), handed) << c.what << " reached the system handler: " << Json(opened()).dump();
    }
    page_intact(c.what);
  }

  // A web page may not load a local file: refused, with or without a policy.
  ASSERT_TRUE(view_js("location.href = 'file:///etc/hostname'; return true;").ok);
  page_intact("a file address");
  EXPECT_EQ(visible_windows(), 2) << "no new window may open";

  // The system handler runs on its own, so a refused address could reach it
  // after its case was checked: once a last link has arrived, the handler has
  // seen exactly the addresses that were handed over.
  const std::string last = "https://other.example/last";
  // A last handed-over link gives an ordering point: once it is logged, any earlier hand-over has
  // had time to arrive too.
  ASSERT_TRUE(click_link(last, false));
  ASSERT_TRUE(wait_until([&] { return was_opened(last); }));
  std::vector<std::string> expected = {last};
  for (const auto& c : cases)
    if (!c.handed_to_system.empty()) expected.push_back(c.handed_to_system);
  std::vector<std::string> got = opened();
  std::sort(expected.begin(), expected.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(reports().size(), 1u) << "nothing else loaded in the studio window";
}

// Signing in while the studio window is open closes it before the command answers, removes the
// handed-over token from the studio's storage and keeps the page's own "page_key".
TEST_F(StudioE2E, ForgetRemovesTheTokenAndClosesTheWindow) {
  ASSERT_TRUE(studio_open());
  Json r = invoke("login_verify", {{"phone", "+911234567890"}, {"code", "123456"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["logged_in"], true);
  // The window is gone before the command answers.
  EXPECT_FALSE(studio_open());
  EXPECT_EQ(visible_windows(), 1);

  Json stored = probe_storage();
  ASSERT_TRUE(stored.is_object()) << "the probe could not read the studio's storage";
  EXPECT_EQ(stored["origin"], g_fake_base);
  EXPECT_EQ(stored["token"], nullptr) << "the handed-over token is still stored";
  EXPECT_EQ(stored["page_key"], "kept") << "the page's own keys stay when the window could remove the token";
}

// Runs with the window closed by the previous case; opening again hands over the token that
// signing in saved.
TEST_F(StudioE2E, ForgetWithNoWindowOpenClearsTheStudioStorage) {
  const size_t before = reports().size();
  Json r = invoke("open_studio");
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  ASSERT_TRUE(wait_until([&] { return reports().size() == before + 1; }));
  const std::string token = saved_token();
  // The token saved by the previous sign-in starts with "tok-".
  ASSERT_EQ(token.rfind("tok-", 0), 0u);
  EXPECT_EQ(reports()[before]["token"], token) << "the new window hands over the token saved now: " << reports().dump();

  // The member closes the window: the token stays behind in the storage.
  app::shell::run_on_main_sync([] { gtk_window_close(studio()->window()); });
  ASSERT_TRUE(wait_until([] { return !studio_open(); }));
  Json left = probe_storage();
  ASSERT_TRUE(left.is_object());
  EXPECT_EQ(left["token"], token);

  // Signing in with no window open clears the studio's storage, the page's own keys included, and
  // opens no window.
  r = invoke("login_verify", {{"phone", "+911234567890"}, {"code", "123456"}});
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  Json stored = probe_storage();
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["token"], nullptr) << "signing in again left the previous token in the studio's storage";
  EXPECT_EQ(stored["page_key"], nullptr);
  EXPECT_EQ(visible_windows(), 1);

  // A failed command forgets nothing.
  r = invoke("open_studio");
  ASSERT_TRUE(wait_until([&] { return reports().size() == before + 2; }));
  r = invoke("login_verify", {{"phone", "+911234567890"}, {"code", "000000"}});
  EXPECT_EQ(r["err"], "400 Bad Request: Invalid or expired code");
  EXPECT_TRUE(studio_open());
}

TEST_F(StudioE2E, PageIsLoadedAgainWhenItsWebProcessEnds) {
  // Opens the window when the previous case left it closed.
  if (!studio_open()) {
    ASSERT_TRUE(invoke("open_studio").contains("ok"));
  }
  ASSERT_TRUE(wait_until([] { return view_js("return !!window.__report;").value == true; }));
  auto before =
      view_js("window.__marker = 'before the end'; return { href: location.href, load: window.__report.load_id };");
  ASSERT_TRUE(before.ok) << before.error;
  const size_t loads = reports().size();

  // The studio's own web process cannot be told from the page's of `main`
  // from outside: it is ended through the engine, as a crash ends it.
  app::shell::run_on_main_sync([] { webkit_web_view_terminate_web_process(studio()->view()); });
  // Allows 60 s for the new web process to start and the page to report.
  ASSERT_TRUE(wait_until([&] { return reports().size() == loads + 1; }, 60s))
      << "the studio page was not loaded again";
  auto after =
      view_js("return { marker: window.__marker || null, href: location.href, load: window.__report.load_id };");
  ASSERT_TRUE(after.ok) << after.error;
  // The marker is gone, so the page is a fresh load, at the same address with a new load id.
  EXPECT_EQ(after.value["marker"], nullptr);
  EXPECT_EQ(after.value["href"], before.value["href"]);
  EXPECT_NE(after.value["load"], before.value["load"]);
  EXPECT_EQ(visible_windows(), 2);
}

// ---- set-up of the private folders, the system handler and the fake ----

void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // Parent folders are created first; the mode is set afterwards with chmod, which the umask does
  // not change.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

// Runs before the window exists and needs XDG_DATA_HOME, XDG_CONFIG_HOME and HOME, which the
// runner script sets to private folders.
bool prepare() {
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (!data || !config || !home) {
    std::fprintf(stderr, "run this test through run_studio_e2e.sh\n");
    return false;
  }
  // Every address handed to the system lands in a log through this handler.
  g_opened_log = std::string(home) + "/opened.log";
  const std::string recorder = std::string(home) + "/record-open.sh";
  // The recorder appends its first argument to the log, one line per address.
  write(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + g_opened_log + "'\n", 0755);
  // A desktop entry for the recorder claims the https, http, mailto and tel schemes, and
  // mimeapps.list makes it the default for each of them.
  write(std::string(data) + "/applications/tarvix-test-opener.desktop",
        "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + recorder +
            " %u\nNoDisplay=true\nMimeType=x-scheme-handler/https;x-scheme-handler/http;"
            "x-scheme-handler/mailto;x-scheme-handler/tel;\n");
  write(std::string(config) + "/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=tarvix-test-opener.desktop\n"
        "x-scheme-handler/http=tarvix-test-opener.desktop\nx-scheme-handler/mailto=tarvix-test-opener.desktop\n"
        "x-scheme-handler/tel=tarvix-test-opener.desktop\n");

  try {
    // Allocated and never deleted, so it stays up until the process ends.
    g_fake = new fake::FakeStudio({"--no-tls"}, 600, "studio_pages.py");  // ends with this process
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the fake studio service did not start: %s\n", e.what());
    return false;
  }
  g_fake_base = g_fake->http_base();

  const std::string folder = std::string(data) + "/com.tarvix.uploader";
  fs::create_directories(folder);
  // The data folder is made 0700 and the settings file 0600.
  chmod(folder.c_str(), 0700);
  g_settings_path = folder + "/settings.json";
  Json settings = {{"api_base", g_fake_base},
                   {"token", "test-token"},
                   {"user_name", "Asha Rao"},
                   {"company_name", "Lumbra Weddings"},
                   {"role", "owner"}};
  write(g_settings_path, settings.dump(), 0600);
  // The studio address points at the fake service's /studio/ pages; the last argument 1 overwrites
  // any value already set.
  setenv("TARVIX_STUDIO_URL", (g_fake_base + "/studio/").c_str(), 1);
  return true;
}

}  // namespace

// Only `prepare` and `on_ready` are given; timings, `before_tests` and `after_tests` keep their
// defaults.
int main(int argc, char** argv) {
  return e2e::run_window_tests(argc, argv, {.prepare = prepare, .on_ready = [](app::App& a, e2e::PageDriver& page) {
                                              g_app = &a;
                                              g_page = &page;
                                            }});
}
