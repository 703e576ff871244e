// The page's web process ends under the real window (Xvfb): killed with
// SIGKILL while an upload runs, the page comes back showing the running job;
// ended again and again within a short time, the window shows a plain
// message instead of loading the page once more; loaded again, the page
// leaves the running upload as it was, paused or not. Each test runs in a process
// of its own (see CMakeLists.txt): the ends are counted over the program's
// life.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "src/dispatch/app.hpp"
#include "src/shell/gtk_shell.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/shell_e2e/driver.hpp"
#include "tests/shell_e2e/window_tests.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using uc::Json;

namespace {

e2e::PageDriver* g_page = nullptr;
fake::FakeStudio* g_fake = nullptr;
fs::path g_photos;

// What the view itself reported, counted by the test's own handlers.
std::atomic<int> g_loads_started{0};
std::atomic<int> g_ends{0};

// Everything the program writes to standard error (its log), still passed on.
class StderrTap {
 public:
  void start() {
    int fds[2];
    if (pipe(fds) != 0) return;
    original_ = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    std::thread([this, in = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
        (void)!write(original_, buf, static_cast<size_t>(n));
        std::lock_guard lk(mu_);
        text_.append(buf, static_cast<size_t>(n));
      }
    }).detach();
  }
  bool has(const std::string& part) {
    std::lock_guard lk(mu_);
    return text_.find(part) != std::string::npos;
  }

 private:
  int original_ = STDERR_FILENO;
  std::mutex mu_;
  std::string text_;
};
StderrTap g_stderr;

// The web engine's page processes below this process, found through /proc.
std::vector<pid_t> web_processes() {
  std::map<pid_t, pid_t> parent_of;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = support::read_file(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;  // ended, not yet reaped
    parent_of[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  std::vector<pid_t> out;
  for (const auto& [pid, parent] : parent_of) {
    bool below = false;
    for (pid_t p = parent; p > 1 && !below; p = parent_of.count(p) ? parent_of[p] : 0) below = p == getpid();
    if (!below) continue;
    const std::string cmdline = support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    if (fs::path(program).filename() == "WebKitWebProcess") out.push_back(pid);
  }
  return out;
}

// Kills the page's web process (every web process of the program: the tests
// open no other window) and answers the ids it killed.
std::vector<pid_t> kill_page_process() {
  std::vector<pid_t> pids = web_processes();
  for (pid_t pid : pids) kill(pid, SIGKILL);
  return pids;
}

// The widget named `name` below `widget`, or nullptr.
GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
  if (gtk_widget_get_name(widget) == name) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find_named(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

// The name the window gives its message, which shows where the page was.
constexpr const char* kMessageName = "page-ended";

// The texts of the window's message when it is on screen; empty otherwise.
std::vector<std::string> message_on_screen() {
  std::vector<std::string> texts;
  app::shell::run_on_main_sync([&] {
    GtkWidget* box = find_named(GTK_WIDGET(app::shell::main_gtk_window()), kMessageName);
    if (!box || !gtk_widget_get_mapped(box)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* l = children; l; l = l->next)
      if (GTK_IS_LABEL(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
        texts.push_back(gtk_label_get_text(GTK_LABEL(l->data)));
    g_list_free(children);
  });
  return texts;
}

bool view_on_screen() {
  bool mapped = false;
  app::shell::run_on_main_sync([&] { mapped = gtk_widget_get_mapped(GTK_WIDGET(g_page->window().view())); });
  return mapped;
}

// Keeps a PNG of the window as the X server shows it among the artifacts;
// answers how many colours it has (a handful: blank).
size_t window_shot(const std::string& name) {
  std::set<uint32_t> colours;
  app::shell::run_on_main_sync([&] {
    GtkWidget* window = GTK_WIDGET(app::shell::main_gtk_window());
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0,
                                                 gtk_widget_get_allocated_width(window),
                                                 gtk_widget_get_allocated_height(window));
    if (!shot) return;
    const char* dir = std::getenv("TARVIX_ARTIFACTS");
    const fs::path out = fs::path(dir ? dir : ".") / name;
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    gdk_pixbuf_save(shot, out.c_str(), "png", nullptr, nullptr);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* px = gdk_pixbuf_get_pixels(shot);
    for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
      for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
        const guchar* p = px + y * stride + x * channels;
        colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    g_object_unref(shot);
  });
  return colours.size();
}

// The page as the program draws it with an upload running, and not the
// document that was marked before its process was killed.
constexpr const char* kShowsRunningJob =
    "(() => { if (window.__e2eMarker) return false;"
    "  const text = (s) => { const e = document.querySelector(s); return e ? e.textContent.trim() : ''; };"
    "  const inFlight = document.querySelectorAll('main .counts .count')[1];"
    "  return text('main h1') === 'Uploading' && text('main .progress .header-text p') === 'Asha & Vikram · Haldi'"
    "    && !!inFlight && Number(inFlight.textContent) > 0; })()";

class WebProcessEnds : public ::testing::Test {
 protected:
  void mark_page() { ASSERT_TRUE(g_page->call("window.__e2eMarker = 1; return true;").ok); }

  // An upload that stays running: the service holds every PUT for longer
  // than any test runs.
  void SetUp() override {
    ASSERT_TRUE(g_page->wait_for_js("document.getElementById('root') && "
                                    "document.getElementById('root').childElementCount > 0",
                                    60s));
    const fs::path folder = g_photos / "Haldi card";
    fs::create_directories(folder);
    for (int i = 1; i <= 6; ++i)
      support::write_file(folder / ("HALDI_0" + std::to_string(i) + ".jpg"),
                          "\xff\xd8\xff\xe0" + std::string(20'000 + i, 'x'));
    g_fake->add_fault({{"endpoint", "put"}, {"action", "delay"}, {"delay_ms", 3'600'000}, {"count", 0}});
    const Json args = {{"folder", folder.string()}, {"wedding_id", "w1"},       {"wedding_title", "Asha & Vikram"},
                       {"function_id", "f1"},       {"function_name", "Haldi"}, {"include_raw", false}};
    Json started = g_page->invoke("start", {{"args", args}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_EQ(started["ok"]["enqueued"], 6);
    ASSERT_TRUE(support::wait_until(
        [&] {
          Json s = g_page->invoke("stats");
          return s.contains("ok") && s["ok"]["uploading"].get<int>() > 0;
        },
        30s, 50ms))
        << "the upload did not start";
  }
};

TEST_F(WebProcessEnds, PageComesBackShowingTheRunningJob) {
  mark_page();
  const std::vector<pid_t> killed = kill_page_process();
  ASSERT_FALSE(killed.empty()) << "no web process found below the program";

  EXPECT_TRUE(g_page->wait_for_js(kShowsRunningJob, 60s)) << "the page did not come back with the running upload";
  EXPECT_EQ(g_ends.load(), 1);
  const std::vector<pid_t> now = web_processes();
  ASSERT_FALSE(now.empty());
  for (pid_t pid : now) EXPECT_EQ(std::count(killed.begin(), killed.end(), pid), 0) << "still there: " << pid;
  EXPECT_TRUE(view_on_screen());
  EXPECT_TRUE(message_on_screen().empty());
  EXPECT_TRUE(g_stderr.has("window main: the web process of its page crashed; loading the page again"));
  // The job went on in the program the whole time.
  Json stats = g_page->invoke("stats");
  EXPECT_EQ(stats["ok"]["total"], 6) << stats.dump();
}

TEST_F(WebProcessEnds, MessageInsteadOfTheThirdLoadWithinAMinute) {
  for (int round = 1; round <= 2; ++round) {
    mark_page();
    ASSERT_FALSE(kill_page_process().empty()) << "round " << round;
    ASSERT_TRUE(g_page->wait_for_js(kShowsRunningJob, 60s)) << "round " << round << ": the page did not come back";
  }
  EXPECT_TRUE(message_on_screen().empty());

  mark_page();
  ASSERT_FALSE(kill_page_process().empty());
  ASSERT_TRUE(support::wait_until([] { return !message_on_screen().empty(); }, 30s))
      << "no message after the third end";
  EXPECT_EQ(message_on_screen(),
            (std::vector<std::string>{"This window stopped working",
                                      "Close Tarvix Studio and open it again. Photos waiting to upload stay in the "
                                      "queue."}));
  EXPECT_FALSE(view_on_screen());
  // The message is in the window before it is drawn there: a busy machine
  // may take a while to paint it.
  EXPECT_TRUE(support::wait_until([] { return window_shot("shell-page-ended.png") > 8u; }, 30s, 100ms))
      << "the window looks blank";
  EXPECT_EQ(g_ends.load(), 3);
  EXPECT_TRUE(g_stderr.has("window main: the web process of its page crashed (3 ends within 60 s); the page is not "
                        "loaded again"));

  // Nothing brings the page back: neither the events the program keeps
  // sending (delivered here as the progress ticker delivers them) nor a
  // script run in the view.
  const int loads = g_loads_started.load();
  app::shell::run_on_main_sync([] { g_page->window().deliver_event("upload-progress", "{}"); });
  auto r = g_page->call("return 1;");
  EXPECT_FALSE(r.ok && r.value == 1) << "a script ran in the ended page";
  app::shell::run_on_main_sync([] {});
  EXPECT_EQ(g_loads_started.load(), loads);
  EXPECT_TRUE(web_processes().empty()) << "a web process runs again";
  EXPECT_FALSE(message_on_screen().empty());
}

// A page loaded again in a program whose upload runs, paused or not: the
// workers go on as they were. The service holds every PUT, so what it has
// received before the reload is a count that only a new worker or a new
// reservation can change; once the holds are let go and the upload has
// ended, a transfer cut by the reload would show as a photo sent twice.
struct ReloadCase {
  const char* name;
  bool paused;
  const char* heading;  // what the progress screen shows once the page is back
};
void PrintTo(const ReloadCase& c, std::ostream* os) { *os << c.name; }

class WorkersAcrossAReload : public ::testing::TestWithParam<ReloadCase> {
 protected:
  static constexpr int kPhotos = 6;

  int received(const std::string& endpoint) {
    const Json requests = g_fake->requests();
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const Json& r) { return r.value("endpoint", "") == endpoint; }));
  }

  Json stats() {
    Json s = g_page->invoke("stats");
    return s.contains("ok") ? s["ok"] : Json();
  }
};

// The progress screen of the page that replaced the marked one, once it
// shows its numbers: its heading, or "" until then.
constexpr const char* kProgressHeading =
    "(() => { if (window.__e2eMarker) return '';"
    "  const h = document.querySelector('main .screen .progress h1');"
    "  return h ? h.textContent.trim() : ''; })()";

TEST_P(WorkersAcrossAReload, LeavesTheRunningUploadAsItWas) {
  const ReloadCase& c = GetParam();
  ASSERT_TRUE(g_page->wait_for_js("document.querySelector('main .screen')", 60s));
  const fs::path folder = g_photos / "Sangeet card";
  fs::create_directories(folder);
  for (int i = 1; i <= kPhotos; ++i)
    support::write_file(folder / ("SANGEET_0" + std::to_string(i) + ".jpg"),
                        "\xff\xd8\xff\xe0" + std::string(30'000 + i, 's'));
  g_fake->hold("put");
  const Json args = {{"folder", folder.string()}, {"wedding_id", "w1"},       {"wedding_title", "Asha & Vikram"},
                     {"function_id", "f1"},       {"function_name", "Haldi"}, {"include_raw", false}};
  Json started = g_page->invoke("start", {{"args", args}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();

  // Every worker waits on its PUT at the service: nothing more is sent
  // until the holds are let go.
  const int workers = static_cast<int>(uc::EngineConfig{}.workers);
  ASSERT_LT(workers, kPhotos) << "some photos must wait for a worker";
  ASSERT_TRUE(support::wait_until(
      [&] {
        const Json s = stats();
        return s.is_object() && s["uploading"] == workers && s["queued"] == kPhotos - workers &&
               g_fake->held("put") == workers;
      },
      30s, 50ms))
      << "the workers did not all reach the service";
  if (c.paused) {
    ASSERT_TRUE(g_page->invoke("pause").contains("ok"));
    ASSERT_TRUE(support::wait_until([&] { return stats().value("paused", false); }, 10s, 20ms));
  }
  const int reservations = received("reserve"), puts = received("put");
  ASSERT_EQ(puts, workers);

  ASSERT_TRUE(g_page->call("window.__e2eMarker = 1; return true;").ok);
  ASSERT_FALSE(kill_page_process().empty()) << "no web process found below the program";
  std::string heading;
  ASSERT_TRUE(support::wait_until(
      [&] {
        auto r = g_page->call(std::string("return ") + kProgressHeading + ";");
        heading = r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
        return !heading.empty();
      },
      60s, 50ms))
      << "the page did not come back on the progress screen";
  EXPECT_EQ(heading, c.heading);
  EXPECT_EQ(stats().value("paused", !c.paused), c.paused);
  EXPECT_EQ(received("reserve"), reservations) << "the reload reserved again";
  EXPECT_EQ(received("put"), puts) << "the reload sent again";

  // Let the held transfers finish; a paused upload is resumed from the page
  // that came back, as its user would.
  g_fake->release_holds();
  if (c.paused) {
    EXPECT_TRUE(g_page->wait_for_js("[...document.querySelectorAll('main .actions-bar button')]"
                                    ".some((b) => b.textContent.trim() === 'Resume')",
                                    10s))
        << "no Resume on the page";
    g_page->call(
        "const b = [...document.querySelectorAll('main .actions-bar button')]"
        "  .find((b) => b.textContent.trim() === 'Resume');"
        "if (b) b.click(); return !!b;");
  }
  ASSERT_TRUE(support::wait_until(
      [&] {
        const Json s = stats();
        return s.is_object() && s["completed"].get<int>() == kPhotos;
      },
      60s, 50ms))
      << stats().dump();
  EXPECT_TRUE(g_page->wait_for_js("document.querySelector('main .screen .progress h1')?.textContent.trim() === "
                                  "'All uploaded'",
                                  20s));
  // One reservation and one PUT for each photo: the reload cut nothing.
  EXPECT_EQ(received("reserve"), reservations);
  EXPECT_EQ(received("put"), kPhotos);
  const Json uploads = g_fake->uploads();
  std::set<std::string> stored;
  for (const auto& [key, upload] : uploads.items()) {
    EXPECT_EQ(upload.value("count", 0), 1) << key;
    stored.insert(upload.value("filename", ""));
  }
  EXPECT_EQ(uploads.size(), static_cast<size_t>(kPhotos)) << uploads.dump();
  EXPECT_EQ(stored.size(), static_cast<size_t>(kPhotos)) << uploads.dump();
  EXPECT_EQ(g_ends.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Reload, WorkersAcrossAReload,
                         ::testing::Values(ReloadCase{"Paused", true, "Paused"},
                                           ReloadCase{"Running", false, "Uploading"}),
                         [](const ::testing::TestParamInfo<ReloadCase>& info) { return info.param.name; });

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_STARTED) ++g_loads_started;
}
void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) { ++g_ends; }

bool prepare() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (!data) {
    std::fprintf(stderr, "run this test through run_e2e.sh\n");
    return false;
  }
  try {
    g_fake = new fake::FakeStudio({"--no-tls"}, 900);  // ends with this process
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the fake studio service did not start: %s\n", e.what());
    return false;
  }
  support::DataHome home(data);
  home.save(support::signed_in(g_fake->http_base()));
  g_photos = fs::path(data).parent_path() / "photos";
  fs::create_directories(g_photos);
  g_stderr.start();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return e2e::run_window_tests(argc, argv,
                               {.prepare = prepare,
                                .on_ready = [](app::App&, e2e::PageDriver& page) {
                                  g_page = &page;
                                  WebKitWebView* view = page.window().view();
                                  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
                                  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), nullptr);
                                }});
}
