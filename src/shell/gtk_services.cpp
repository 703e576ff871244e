/*
 * Implements the shell services on GTK: file and folder dialogs, opening addresses with the
 * desktop's default handler, revealing a path in a file manager, and forwarding events to the page
 * of `main`. A dialog is built on the main thread through run_on_main, while the calling thread
 * blocks on a shared DialogWait until the response handler fills it. Revealing a path first asks a
 * file manager over the session bus and falls back to opening the containing folder. Event
 * payloads are turned into text on the calling thread and delivered on the main thread.
 */
#include "src/shell/gtk_services.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/log.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/main_window.hpp"

namespace app::shell {

namespace {

// Meeting point between the blocked caller and the main-thread response handler. Shared ownership
// keeps it alive for whichever side lets go last.
struct DialogWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> chosen;

  // The answer and the flag are set under the mutex, so the waiter's predicate sees them together.
  // One notify is enough because only one thread waits.
  void finish(std::optional<std::string> value) {
    std::lock_guard lk(mu);
    chosen = std::move(value);
    done = true;
    cv.notify_one();
  }
};

void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // data is the heap-held shared_ptr given to the signal. Deleting it drops the handler's share,
  // while the caller's share keeps the state alive until the answer has been read.
  auto* wait = static_cast<std::shared_ptr<DialogWait>*>(data);
  std::optional<std::string> chosen;
  // Any response other than accept, including closing the dialog, reports no choice.
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = name;
      g_free(name);
    }
  }
  (*wait)->finish(std::move(chosen));
  delete wait;
  // Releases the reference from gtk_file_chooser_native_new once the dialog has answered.
  g_object_unref(dialog);
}

// Strips any remote D-Bus error prefix from the message and frees the error. Falls back to the
// given text when there is no error or no message.
std::string gerror_text(GError* err, const char* fallback) {
  if (err) g_dbus_error_strip_remote_error(err);
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

}  // namespace

std::optional<std::string> GtkShellServices::run_dialog(const std::string& title, int action,
                                                        const std::string& filter_name,
                                                        const std::vector<std::string>& extensions) {
  if (on_main_thread()) {
    // A dialog waited for on the main thread would stop the event loop that
    // has to run it.
    LOG_ERROR(kLogTarget, "a dialog was requested on the main thread; cancelled");
    return std::nullopt;
  }
  auto wait = std::make_shared<DialogWait>();
  run_on_main([wait, title, action, filter_name, extensions]() {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), main_gtk_window(), static_cast<GtkFileChooserAction>(action), nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Only local files can be picked, so gtk_file_chooser_get_filename has a path to return.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    if (!extensions.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, filter_name.c_str());
      for (const auto& ext : extensions) {
        // GTK 3 patterns are case-sensitive: accept both spellings.
        std::string lower = ext, upper = ext;
        // For example, "Jpg" adds "*.jpg" and "*.JPG". A mixed spelling such as "x.Jpg" still does
        // not match.
        for (auto& c : lower) c = g_ascii_tolower(c);
        for (auto& c : upper) c = g_ascii_toupper(c);
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);  // takes the floating reference
    }
    // A separate heap copy of the shared pointer travels with the signal and is deleted by
    // on_dialog_response.
    g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), new std::shared_ptr<DialogWait>(wait));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  std::unique_lock lk(wait->mu);
  // Blocks until finish runs. The predicate also covers a finish that happened before the wait
  // began, and spurious wakeups.
  wait->cv.wait(lk, [&] { return wait->done; });
  return std::move(wait->chosen);
}

std::optional<std::string> GtkShellServices::choose_folder(const std::string& title) {
  // An empty extension list means no filter is added, so every folder is offered.
  return run_dialog(title, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, {});
}

std::optional<std::string> GtkShellServices::choose_file(const std::string& title, const std::string& filter_name,
                                                         const std::vector<std::string>& extensions) {
  return run_dialog(title, GTK_FILE_CHOOSER_ACTION_OPEN, filter_name, extensions);
}

uc::Status GtkShellServices::open_uri(const std::string& uri) {
  GError* err = nullptr;
  // No launch context is passed. On failure the GError text becomes the error, with a fixed
  // fallback.
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    return uc::Error(gerror_text(err, "the address could not be opened"));
  }
  return {};
}

namespace {

// How long the file manager may take to answer (it may first have to start).
constexpr int kFileManagerTimeoutMs = 10000;

// Asks the desktop's file manager, over the session bus, to show the item
// at `uri` (`method` is "ShowItems" or "ShowFolders" of
// org.freedesktop.FileManager1).
uc::Status ask_file_manager(const char* method, const std::string& uri) {
  GError* err = nullptr;
  // Takes a reference to the session bus connection, which is released right after the call
  // whatever its outcome.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) return uc::Error(gerror_text(err, "no session bus"));
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  // A missing service, a refused call and a timeout all leave reply null and become an error.
  if (!reply) return uc::Error(gerror_text(err, "the file manager did not answer"));
  g_variant_unref(reply);
  return {};
}

std::string uri_of(GFile* file) {
  char* uri = g_file_get_uri(file);
  // A null URI from GIO becomes an empty string.
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

}  // namespace

uc::Status GtkShellServices::show_in_folder(const std::string& path) {
  struct stat st {};
  // lstat describes a symbolic link itself, not its target, so a link to a folder is treated as a
  // file and shown within its parent.
  if (::lstat(path.c_str(), &st) != 0) return uc::Error(path + " no longer exists");
  const bool folder = S_ISDIR(st.st_mode);
  GFile* file = g_file_new_for_path(path.c_str());
  // For a folder, dir is the folder itself with an extra reference, so both unrefs balance. For a
  // file it is the parent, which is null only at the root; there dir_uri falls back to the item's
  // own URI.
  GFile* dir = folder ? G_FILE(g_object_ref(file)) : g_file_get_parent(file);
  const std::string uri = uri_of(file);
  const std::string dir_uri = dir ? uri_of(dir) : uri;
  g_object_unref(file);
  if (dir) g_object_unref(dir);

  // The file manager selects a file in its folder; without one on the bus
  // (a desktop without FileManager1, a bare window manager) the folder
  // itself goes to whatever opens folders there.
  auto asked = ask_file_manager(folder ? "ShowFolders" : "ShowItems", uri);
  // If the file manager fails, the fallback opens the containing folder with the default handler,
  // and the selection of the item is lost.
  if (asked.ok()) return {};
  LOG_INFO(kLogTarget, "no file manager answered ({}); opening the folder instead",
           asked.error().text());
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(dir_uri.c_str(), nullptr, &err)) {
    return uc::Error(gerror_text(err, "the folder could not be opened"));
  }
  return {};
}

void GtkShellServices::emit(const std::string& event, const uc::Json& payload) {
  std::string text = uc::dump_json(payload);
  // main_window_ is read only inside the main-thread task. With no window set, the event is
  // dropped. After the window is destroyed, deliver_event drops it itself because the view is
  // gone.
  run_on_main([this, event, text = std::move(text)] {
    if (main_window_) main_window_->deliver_event(event, text);
  });
}

}  // namespace app::shell
