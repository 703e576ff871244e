// Main-thread plumbing of the GTK shell, shared by every window the program
// opens (`main`, and the studio window). Every GTK, WebKit and JSC call must
// happen on the main thread; other threads hand work over with these.
#pragma once

#include <functional>

#include <gtk/gtk.h>

namespace app {
struct App;
struct AppContext;
}

namespace app::shell {

// The shell's log targets: its windows and services, and the studio window.
inline constexpr const char* kLogTarget = "lumbra_uploader_lib::shell";
inline constexpr const char* kStudioLogTarget = "lumbra_uploader_lib::studio";

// True on the thread that runs the GTK event loop.
bool on_main_thread();

// Queues `fn` for the main thread and returns at once. Functions queued from
// one thread run in the order they were queued. On the main thread itself
// `fn` runs before this returns.
void run_on_main(std::function<void()> fn);

// Runs `fn` on the main thread and waits until it has returned. On the main
// thread it simply runs `fn`. Never call it while holding a lock that the
// main thread may want.
void run_on_main_sync(const std::function<void()>& fn);

// The GTK application, the application handle and the context; valid once
// `run` has built them.
GtkApplication* gtk_application();
App& app_handle();
const AppContext& app_context();

// The GTK window of `main`; nullptr before it is created. Main thread only.
GtkWindow* main_gtk_window();

}  // namespace app::shell
