// "Show in folder" of the GTK shell on a private session bus, in the three
// setups a desktop can have: a file manager that answers on the bus (here a
// fake one owned by this process), none but a handler for folders (which
// run_show_in_folder.sh registers, writing each address it gets to a log),
// and neither.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/gtk_services.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowFolders'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "<method name='ShowItemProperties'><arg type='as' name='URIs' direction='in'/>"
    "<arg type='s' name='StartupId' direction='in'/></method>"
    "</interface></node>";

// A file manager on the session bus that keeps each call it gets: the
// method and its addresses. Its connection is served by a thread of its own.
class FakeFileManager {
 public:
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ready_; });
  }
  ~FakeFileManager() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    const char** uris = nullptr;
    const char* startup = nullptr;
    g_variant_get(params, "(^a&s&s)", &uris, &startup);
    std::vector<std::string> list;
    for (const char** u = uris; u && *u; ++u) list.emplace_back(*u);
    g_free(uris);
    {
      std::lock_guard lk(fm->mu_);
      fm->calls_.emplace_back(method, std::move(list));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    GDBusConnection* conn = address ? g_dbus_connection_new_for_address_sync(
                                          address,
                                          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                          nullptr, nullptr, &err)
                                    : nullptr;
    g_free(address);
    if (conn) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // 4: do not queue; the answer 1 says this connection owns the name.
      GVariant* reply = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, &err);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    if (err) g_error_free(err);
    {
      std::lock_guard lk(mu_);
      ready_ = true;
    }
    cv_.notify_one();
    g_main_loop_run(loop_);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
};

// A card's folder with a blank and an "é" in its name, and a file in it.
struct Place {
  support::TempDir dir;
  fs::path folder = dir / "Card A \xC3\xA9";
  fs::path file = folder / "Aanya & Siddharth.xml";
  std::string folder_uri = "file://" + fs::canonical(dir.path()).string() + "/Card%20A%20%C3%A9";
  std::string file_uri = folder_uri + "/Aanya%20&%20Siddharth.xml";
  Place() {
    fs::create_directories(folder);
    std::ofstream(file) << "<xmeml/>";
  }
};

std::vector<std::string> opened(std::size_t at_least) {
  const char* log = std::getenv("TARVIX_OPENED_LOG");
  std::vector<std::string> out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    out.clear();
    if (log) {
      std::ifstream f(log);
      for (std::string line; std::getline(f, line);)
        if (!line.empty()) out.push_back(line);
    }
    if (out.size() >= at_least) break;
    std::this_thread::sleep_for(25ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

// The paths are made canonical, as the commands hand them over.
std::string canon(const fs::path& p) { return fs::canonical(p).string(); }

TEST(ShowInFolder, TheFileManagerShowsAFileSelectedAndAFolderOpened) {
  Place place;
  FakeFileManager fm;
  ASSERT_TRUE(fm.owned()) << "the fake file manager could not own its name";
  app::shell::GtkShellServices shell;
  ASSERT_TRUE(shell.show_in_folder(canon(place.file)).ok());
  ASSERT_TRUE(shell.show_in_folder(canon(place.folder)).ok());
  using Call = std::pair<std::string, std::vector<std::string>>;
  EXPECT_EQ(fm.calls(), (std::vector<Call>{{"ShowItems", {place.file_uri}}, {"ShowFolders", {place.folder_uri}}}));
}

TEST(ShowInFolder, WithoutAFileManagerTheFolderHandlerOpensTheFolder) {
  ASSERT_NE(std::getenv("TARVIX_OPENED_LOG"), nullptr) << "run through run_show_in_folder.sh handler";
  Place place;
  app::shell::GtkShellServices shell;
  auto shown = shell.show_in_folder(canon(place.file));
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  shown = shell.show_in_folder(canon(place.folder));
  ASSERT_TRUE(shown.ok()) << shown.error().text();
  // A file's own folder, then the folder itself (the handler is given a
  // local folder as its path).
  EXPECT_EQ(opened(2), (std::vector<std::string>{canon(place.folder), canon(place.folder)}));
}

TEST(ShowInFolder, WithNeitherItSaysWhyAndAGonePathIsNamed) {
  Place place;
  app::shell::GtkShellServices shell;
  auto gone = shell.show_in_folder(canon(place.folder) + "/moved.xml");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), canon(place.folder) + "/moved.xml no longer exists");

  GAppInfo* system_handler = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (system_handler) {
    g_object_unref(system_handler);
    GTEST_SKIP() << "this system has its own handler for folders";
  }
  auto shown = shell.show_in_folder(canon(place.file));
  ASSERT_FALSE(shown.ok());
  // The reason of the last way tried, the system's: nothing opens folders
  // here (not the file manager's absence, which was only the first way).
  EXPECT_EQ(shown.error().text(), "No application is registered as handling this file");
}

}  // namespace
