#include "src/shell/shell.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/api/client.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "src/dispatch/app.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/gtk_services.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/main_window.hpp"
#include "src/shell/studio_window.hpp"
#include "src/app/setup.hpp"

namespace app::shell {

namespace {

constexpr size_t kContextStack = 8 * 1024 * 1024;

std::thread::id g_main_thread;
GtkApplication* g_gapp = nullptr;
App* g_app = nullptr;
AppContext* g_ctx = nullptr;
GtkShellServices* g_services = nullptr;
MainWindow* g_main_window = nullptr;
const RunHooks* g_hooks = nullptr;

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The context is built on a thread of its own with a large stack.
void* build_context_thread(void* out) {
  *static_cast<AppContext*>(out) = build_app_context(embedded_assets(), kIconPng,
#ifdef TARVIX_DEV_URL
                                                     TARVIX_DEV_URL
#else
                                                     ""
#endif
  );
  return nullptr;
}

AppContext build_context_on_big_stack() {
  AppContext ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t th;
  int rc = pthread_create(&th, &attr, build_context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + uc::os_error_text(rc));
  pthread_join(th, nullptr);
  return ctx;
}

void set_default_icon(std::span<const unsigned char> png) {
  GError* err = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
  if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &err) &&
      gdk_pixbuf_loader_close(loader, &err)) {
    GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pix && gdk_pixbuf_get_width(pix) == 32 && gdk_pixbuf_get_height(pix) == 32) {
      gtk_window_set_default_icon(pix);
    } else {
      LOG_WARN(kLogTarget, "failed to load the default window icon from the application icon resource: {}",
               "the image is not 32x32 pixels");
    }
  } else {
    LOG_WARN(kLogTarget, "failed to load the default window icon from the application icon resource: {}",
             err ? err->message : "unknown image error");
  }
  if (err) g_error_free(err);
  if (loader) g_object_unref(loader);
}

void on_activate(GtkApplication* gapp, gpointer) {
  if (g_main_window) {
    // A second start of the program on this desktop: it hands over to us and
    // ends, and our window comes forward.
    if (GtkWindow* w = g_main_window->window()) gtk_window_present(w);
    return;
  }
  // GTK adopts the user's locale when it starts; the program formats numbers
  // itself and must keep the "C" numeric conventions.
  std::setlocale(LC_NUMERIC, "C");
  set_default_icon(g_ctx->icon_png);
  g_main_window = new MainWindow(gapp, *g_ctx, *g_app);
  g_services->set_main_window(g_main_window);
  // The studio window is built on demand by `open_studio`.
  g_app->studio = make_studio_window(gapp);
  if (auto st = setup(*g_app); !st.ok()) {
    fatal("error while running Lumbra Uploader: setup failed: " + st.error().text());
  }
  if (g_hooks && g_hooks->on_ready) g_hooks->on_ready(*g_app, *g_main_window);
}

}  // namespace

void fatal(const std::string& message) {
  std::string line = message + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  _exit(101);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

void run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  // Always queued as a source: g_main_context_invoke could run `fn` on this
  // very thread when the main loop does not hold the context at the moment.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_queued, new std::function<void()>(std::move(fn)), drop_queued);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

void run_on_main_sync(const std::function<void()>& fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  run_on_main([&] {
    fn();
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

GtkApplication* gtk_application() { return g_gapp; }
App& app_handle() { return *g_app; }
const AppContext& app_context() { return *g_ctx; }
GtkWindow* main_gtk_window() { return g_main_window ? g_main_window->window() : nullptr; }

void run(const RunHooks* hooks) {
  // Started without standard streams (a launcher that closed them), the
  // next descriptor opened, such as the display connection or a data file,
  // would take their number and receive the log. Keep them on /dev/null.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = open("/dev/null", O_RDWR);  // the lowest free number: `fd`
      if (null_fd > fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  // Either variable makes WebKit open a loopback inspector that exposes the
  // privileged page; they must be gone before WebKit is loaded.
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  std::signal(SIGPIPE, SIG_IGN);
  uc::log::init_from_env();
  // A photo read from a drive that stopped answering keeps its descriptor
  // until the drive answers: the usual soft limit of 1,024 is no limit to
  // work within.
  if (auto limit = uc::process::raise_open_file_limit(); !limit.ok())
    LOG_WARN(kLogTarget, "the open-file limit could not be raised: {}", limit.error().text());
  uc::http_global_init();
  g_main_thread = std::this_thread::get_id();
  g_hooks = hooks;

  g_ctx = new AppContext(build_context_on_big_stack());
  g_services = new GtkShellServices();
  g_app = new App(*g_services, hooks ? hooks->timings : Timings{});

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    fatal(std::string("error while running Lumbra Uploader: cannot open display: ") + (display ? display : ""));
  }
  std::setlocale(LC_NUMERIC, "C");
  g_set_application_name(g_ctx->product_name.c_str());

  // Unique: a second start brings the running window forward instead of
  // uploading the same queue again. Without a session bus GApplication runs
  // as its own instance, and the data folder's lock (setup) refuses it.
  g_gapp = gtk_application_new(g_ctx->identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(g_gapp, "activate", G_CALLBACK(on_activate), nullptr);
  // No command line of our own: GApplication must not interpret arguments.
  g_application_run(G_APPLICATION(g_gapp), 0, nullptr);
  // The last window has closed. Worker threads may still run: end without
  // unwinding anything.
  _exit(0);
}

}  // namespace app::shell
