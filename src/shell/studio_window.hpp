// The studio window: a second top-level window with a WebKit view of its
// own that shows the studio's web application by its web address.
//
// It lives in a web context of its own, so it has no bridge, no script
// message handler, no access to our page scheme and receives no events. Its
// storage is persistent, in a folder of its own: only studio pages ever live
// there, which is what lets a sign-out clear it without touching anything
// else.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/api/url.hpp"
#include "src/studio/studio_windows.hpp"

namespace app::shell {

inline constexpr const char* kStudioWindowLabel = "studio";
inline constexpr const char* kStudioWindowTitle = "Tarvix Studio";
inline constexpr int kStudioWidth = 1280;
inline constexpr int kStudioHeight = 840;
inline constexpr int kStudioMinWidth = 900;
inline constexpr int kStudioMinHeight = 600;

class StudioWindow final : public StudioWindows {
 public:
  struct Options {
    GtkApplication* gapp = nullptr;  // keeps the process alive while the window is open
    std::string data_dir;            // the view's persistent website data
    std::string cache_dir;
  };
  explicit StudioWindow(Options options);
  StudioWindow(const StudioWindow&) = delete;
  StudioWindow& operator=(const StudioWindow&) = delete;

  // StudioWindows; callable from any thread but the main thread, which
  // carries out the window work.
  std::optional<uc::Status> focus_existing() override;
  uc::Status open(const StudioWindowPlan& plan) override;
  void forget_token() override;

  // Main thread only.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The studio's own web context and its website data (created on first use).
  WebKitWebContext* web_context() { return context(); }
  WebKitWebsiteDataManager* data_manager();
  // Navigations and new-window requests refused so far (opened externally or
  // blocked), and the addresses handed to the system opener.
  unsigned refused_navigations() const { return refused_.load(); }
  unsigned opened_externally() const { return opened_.load(); }

 private:
  struct Handlers;  // the studio address the handlers compare with
  struct Wait;

  WebKitWebContext* context();
  void build(const StudioWindowPlan& plan, const uc::Url& studio);
  void present();
  void forget_on_main(std::shared_ptr<Wait> wait);
  void clear_storage(std::shared_ptr<Wait> wait);
  void open_externally(const std::string& uri);

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer handlers);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer handlers);
  static void on_destroy(GtkWidget* widget, gpointer self);

  Options options_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Handlers* handlers_ = nullptr;  // owned by the view
  std::atomic<unsigned> refused_{0};
  std::atomic<unsigned> opened_{0};
};

// The studio window of the desktop program, storing its website data under
// the private data and cache folders.
std::shared_ptr<StudioWindow> make_studio_window(GtkApplication* gapp);

}  // namespace app::shell
