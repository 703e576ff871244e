/*
 * Keeps a window from staying blank when the web process behind its page ends.
 * attach_page_recovery puts the view in a stack beside a hidden message and attaches a
 * heap-allocated PageRecovery to the view as object data, so it is freed with the view. Each end
 * reaches on_terminated, which drops ends older than the time window and records the new one. It
 * then either calls the reload callback or, once the count reaches the threshold, shows the
 * message.
 */
#include "src/shell/page_recovery.hpp"

#include <deque>

#include "common/log.hpp"

namespace app::shell {

namespace {

// The key under which the PageRecovery is stored on the view; its destroy function deletes the
// struct when the view is finalized.
constexpr const char* kDataKey = "tarvix-page-recovery";
// The widget name of the message (tests look it up by this name).
constexpr const char* kMessageName = "page-ended";
constexpr const char* kPageChild = "page";
constexpr const char* kMessageChild = "message";

const char* reason_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "went over its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended through the engine's API";
  }
  // Any reason value outside the three cases gets this generic word.
  return "ended";
}

GtkWidget* message_box(const PageEndedText& text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_name(box, kMessageName);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_start(box, 32);
  gtk_widget_set_margin_end(box, 32);

  GtkWidget* heading = gtk_label_new(text.heading.c_str());
  PangoAttrList* attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_LARGE));
  gtk_label_set_attributes(GTK_LABEL(heading), attrs);
  // The label holds its own reference to the list, so this reference can be dropped right after
  // setting it.
  pango_attr_list_unref(attrs);
  gtk_label_set_line_wrap(GTK_LABEL(heading), TRUE);
  gtk_label_set_justify(GTK_LABEL(heading), GTK_JUSTIFY_CENTER);

  GtkWidget* advice = gtk_label_new(text.advice.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(advice), TRUE);
  gtk_label_set_justify(GTK_LABEL(advice), GTK_JUSTIFY_CENTER);
  // The advice wraps at about 52 characters, so long advice breaks into several centred lines.
  gtk_label_set_max_width_chars(GTK_LABEL(advice), 52);

  gtk_box_pack_start(GTK_BOX(box), heading, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), advice, FALSE, FALSE, 0);
  return box;
}

// One window's watch over its page's web process.
struct PageRecovery {
  GtkStack* stack = nullptr;
  // Only the pointer is kept, so the caller's string must live as long as the view.
  const char* log_target = "";
  std::string label;
  std::function<void(WebKitWebView*)> reload;
  std::deque<std::chrono::steady_clock::time_point> ends;  // the latest, within the window of time
};

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<PageRecovery*>(data);
  const auto now = std::chrono::steady_clock::now();
  while (!self->ends.empty() && now - self->ends.front() >= kPageEndsWindow) self->ends.pop_front();
  self->ends.push_back(now);
  if (self->ends.size() < kPageEndsBeforeMessage) {
    LOG_WARN(self->log_target, "window {}: the web process of its page {}; loading the page again", self->label,
             reason_text(reason));
    self->reload(view);
    return;
  }
  // Loading it again has not held: the page would most likely end again.
  LOG_ERROR(self->log_target,
            "window {}: the web process of its page {} ({} ends within {} s); the page is not loaded again and "
            "the window shows a message instead",
            self->label, reason_text(reason), self->ends.size(), kPageEndsWindow.count());
  gtk_stack_set_visible_child_name(self->stack, kMessageChild);
}

}  // namespace

void attach_page_recovery(GtkWindow* window, WebKitWebView* view, const char* log_target, std::string label,
                          PageEndedText text, std::function<void(WebKitWebView*)> reload) {
  // The destroy function is set before anything else, so the view owns `self` from the start.
  auto* self = new PageRecovery{nullptr, log_target, std::move(label), std::move(reload), {}};
  g_object_set_data_full(G_OBJECT(view), kDataKey, self, [](gpointer p) { delete static_cast<PageRecovery*>(p); });

  self->stack = GTK_STACK(gtk_stack_new());
  // The stack takes the view as its child, so the view must not already have a parent.
  gtk_stack_add_named(self->stack, GTK_WIDGET(view), kPageChild);
  gtk_stack_add_named(self->stack, message_box(text), kMessageChild);
  gtk_widget_show_all(GTK_WIDGET(self->stack));
  gtk_stack_set_visible_child_name(self->stack, kPageChild);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->stack));

  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), self);
}

}  // namespace app::shell
