#include "src/shell/studio_window.hpp"

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/log.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/page_recovery.hpp"
#include "src/app/setup.hpp"
#include "src/studio/studio.hpp"
#include "src/studio/studio_script.hpp"

namespace app::shell {

namespace {

// How long the removal script may take before the window is closed anyway.
constexpr guint kRemovalLimitMs = 5000;
// How long a command waits for the whole forget step.
constexpr auto kForgetWaitLimit = std::chrono::seconds(20);

}  // namespace

struct StudioWindow::Handlers {
  StudioWindow* owner;
  uc::Url studio;
};

// One forget step: the command's thread waits for it to end.
struct StudioWindow::Wait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  }
  void wait_for(std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, limit, [&] { return done; });
  }
};

namespace {

// The removal in a window that is open: the window closes once the removal
// script has run (or after the time limit); when the script may not have
// reached the studio page (an error, a time-out, a page still loading) the
// stored local storage is cleared after the close as well.
struct Removal {
  std::function<void(bool clear)> close;
  bool page_loading = false;
  bool closed = false;
  guint timer = 0;
};

void close_once(Removal* r, bool script_ok) {
  if (r->closed) return;
  r->closed = true;
  r->close(!script_ok || r->page_loading);
}

void on_removal_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Removal*>(data);
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) g_object_unref(value);
  const bool ok = err == nullptr;
  if (err) g_error_free(err);
  if (r->timer) g_source_remove(r->timer);
  r->timer = 0;
  close_once(r, ok);
  delete r;
}

gboolean on_removal_timeout(gpointer data) {
  auto* r = static_cast<Removal*>(data);
  r->timer = 0;
  LOG_WARN(kStudioLogTarget, "the studio page did not finish the token removal in time; closing the window");
  close_once(r, false);
  return G_SOURCE_REMOVE;
}

}  // namespace

StudioWindow::StudioWindow(Options options) : options_(std::move(options)) {}

WebKitWebContext* StudioWindow::context() {
  if (!context_) {
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_automation_allowed(context_, FALSE);
    const char* languages[] = {"en-IN", nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
  }
  return context_;
}

WebKitWebsiteDataManager* StudioWindow::data_manager() {
  return webkit_web_context_get_website_data_manager(context());
}

std::optional<uc::Status> StudioWindow::focus_existing() {
  std::optional<uc::Status> out;
  run_on_main_sync([&] {
    if (window_) {
      present();
      out = uc::Status();
    }
  });
  return out;
}

uc::Status StudioWindow::open(const StudioWindowPlan& plan) {
  auto studio = uc::Url::parse(plan.studio);
  if (!studio.ok()) return std::move(studio).error();
  run_on_main_sync([&] {
    // Two overlapping requests: the later one finds the first one's window.
    if (window_) {
      present();
    } else {
      build(plan, *studio);
    }
  });
  return {};
}

void StudioWindow::present() {
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void StudioWindow::build(const StudioWindowPlan& plan, const uc::Url& studio) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (plan.startup_script) {
    // The allow list keeps the script out of pages on other hosts; WebKit's
    // patterns carry no port, so the script itself compares the whole origin.
    const std::string pattern = studio.scheme() + "://" + studio.host().value_or("") + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(plan.startup_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "user-content-manager",
                                       content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  handlers_ = new Handlers{this, studio};
  g_object_set_data_full(G_OBJECT(view_), "tarvix-studio-handlers", handlers_,
                         [](gpointer p) { delete static_cast<Handlers*>(p); });
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), handlers_);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), handlers_);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (options_.gapp) gtk_window_set_application(window_, options_.gapp);
  gtk_widget_set_name(GTK_WIDGET(window_), kStudioWindowLabel);
  gtk_window_set_role(window_, kStudioWindowLabel);
  gtk_window_set_title(window_, kStudioWindowTitle);
  gtk_window_set_default_size(window_, kStudioWidth, kStudioHeight);
  GdkGeometry hints{};
  hints.min_width = kStudioMinWidth;
  hints.min_height = kStudioMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The studio page keeps its state on the studio's side: loading it again
  // where it was is what a member would do.
  attach_page_recovery(window_, view_, kStudioLogTarget, kStudioWindowLabel,
                       {"This window stopped working", "Close this window and open Studio again."},
                       [first = plan.page](WebKitWebView* view) {
                         const char* uri = webkit_web_view_get_uri(view);
                         webkit_web_view_load_uri(view, uri && *uri ? uri : first.c_str());
                       });
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // A page that closes itself closes the window.
  g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);

  webkit_web_view_load_uri(view_, plan.page.c_str());
}

void StudioWindow::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<StudioWindow*>(data);
  if (GTK_WIDGET(self->window_) == widget) {
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->handlers_ = nullptr;
  }
}

void StudioWindow::open_externally(const std::string& uri) {
  ++opened_;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) {
    // The address is the page's to choose and may carry anything: it is
    // never written to the log.
    LOG_WARN(kStudioLogTarget, "the system could not open a link from the studio window (error {}:{})",
             err ? g_quark_to_string(err->domain) : "", err ? err->code : 0);
  }
  if (err) g_error_free(err);
}

gboolean StudioWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<Handlers*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Frames arrive here too and cannot be told from the top frame.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      switch (classify_studio_navigation(target, h->studio)) {
        case StudioNavigation::Stay:
          webkit_policy_decision_use(decision);
          return TRUE;
        case StudioNavigation::OpenExternally:
          ++h->owner->refused_;
          webkit_policy_decision_ignore(decision);
          h->owner->open_externally(target);
          return TRUE;
        case StudioNavigation::Block:
          ++h->owner->refused_;
          webkit_policy_decision_ignore(decision);
          return TRUE;
      }
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string target = uri ? uri : "";
      ++h->owner->refused_;
      webkit_policy_decision_ignore(decision);
      if (classify_new_window_request(target, h->studio) == StudioNavigation::OpenExternally) {
        h->owner->open_externally(target);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // The top frame's document must still be one the window may show, for
      // whatever way it was reached.
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response_decision));
        if (classify_studio_navigation(uri ? uri : "", h->studio) != StudioNavigation::Stay) {
          ++h->owner->refused_;
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
      }
      return FALSE;  // WebKit's own handling
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* StudioWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // New windows are refused in decide-policy already; never build one here.
  return nullptr;
}

void StudioWindow::forget_token() {
  auto wait = std::make_shared<Wait>();
  if (on_main_thread()) {
    forget_on_main(wait);
    return;
  }
  run_on_main([this, wait] { forget_on_main(wait); });
  wait->wait_for(kForgetWaitLimit);
}

void StudioWindow::forget_on_main(std::shared_ptr<Wait> wait) {
  if (!window_) {
    clear_storage(std::move(wait));
    return;
  }
  GtkWindow* win = GTK_WINDOW(g_object_ref(window_));
  auto* removal = new Removal;
  removal->page_loading = webkit_web_view_is_loading(view_);
  removal->close = [this, win, wait](bool clear) {
    gtk_widget_destroy(GTK_WIDGET(win));
    g_object_unref(win);
    if (clear) {
      clear_storage(wait);
    } else {
      wait->finish();
    }
  };
  const std::string script = studio_removal_script();
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, on_removal_done, removal);
  removal->timer = g_timeout_add(kRemovalLimitMs, on_removal_timeout, removal);
}

void StudioWindow::clear_storage(std::shared_ptr<Wait> wait) {
  // Only studio pages ever use this storage, so all of its local storage is
  // the studio's.
  auto* held = new std::shared_ptr<Wait>(std::move(wait));
  // WebKitGTK 2.50 crashes in webkit_website_data_manager_clear when the
  // manager's data store was never created (no studio view in this run, e.g.
  // a sign-out or origin change before Studio was opened); any query of the
  // manager creates the store first.
  WebKitWebsiteDataManager* manager = data_manager();
  (void)webkit_website_data_manager_get_itp_enabled(manager);
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_LOCAL_STORAGE, 0, nullptr,
      [](GObject* manager, GAsyncResult* result, gpointer data) {
        auto* w = static_cast<std::shared_ptr<Wait>*>(data);
        GError* err = nullptr;
        if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &err)) {
          LOG_WARN(kStudioLogTarget, "could not clear the studio's stored data: {}", err ? err->message : "");
        }
        if (err) g_error_free(err);
        (*w)->finish();
        delete w;
      },
      held);
}

std::shared_ptr<StudioWindow> make_studio_window(GtkApplication* gapp) {
  StudioWindow::Options o;
  o.gapp = gapp;
  o.data_dir = std::string(g_get_user_data_dir()) + "/" + kAppIdentifier + "/studio-web";
  o.cache_dir = std::string(g_get_user_cache_dir()) + "/" + kAppIdentifier + "/studio-web";
  return std::make_shared<StudioWindow>(std::move(o));
}

}  // namespace app::shell
