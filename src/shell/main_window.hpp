// The window `main`: a WebKit view of the embedded page, served from memory
// under our own scheme, with the command bridge injected into it. The view
// never leaves our scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

namespace app {
struct App;
struct AppContext;
}

namespace app::shell {

class MainWindow {
 public:
  MainWindow(GtkApplication* gapp, const AppContext& ctx, App& app);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Both nullptr once the window has been closed (the process goes on
  // while another window of the program, the studio window, is open).
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const AppContext& context() const { return ctx_; }

  // Main thread only: hands one event to the page when the page is ours.
  void deliver_event(const std::string& event, const std::string& payload_json);

  // How many navigations and new-window requests were refused so far.
  unsigned refused_navigations() const { return refused_.load(); }

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_invoke(WebKitUserContentManager* ucm, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self);
  void install_bridge();
  bool page_is_ours() const;

  const AppContext& ctx_;
  App& app_;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::atomic<unsigned> refused_{0};
};

}  // namespace app::shell
