/*
 * Builds and guards the web view of `main`. An ephemeral web context serves the page from the
 * embedded asset table under the private scheme, and a user script gives the page its bridge. Page
 * calls arrive as script messages: each is decoded, checked against the page's address and passed
 * to the dispatcher. Answers may come back on any thread and are moved to the main thread before
 * the reply object is touched. Navigations, new windows, permissions, downloads and unshowable
 * responses are refused, and events reach the page as arguments of a fixed function.
 */
#include "src/shell/main_window.hpp"

#include <libsoup/soup.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/shell/app_context.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/page_recovery.hpp"

namespace app::shell {

namespace {

// Used both to register the message handler and as the signal detail. The bridge script reaches it
// as messageHandlers.tarvix, so the two spellings must stay equal.
constexpr const char* kHandlerName = "tarvix";

// Injected at document start into the top frame of our own pages only. It
// defines the page's whole view of the native side: a frozen
// `window.__TARVIX_IPC__` with `invoke` and `listen`. Arguments and answers
// cross as JSON text so no page value is ever spliced into script text.
constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__TARVIX_IPC__')) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tarvix;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const errorText = (e) =>
    typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e);

  const invoke = (name, args) => {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer
          ? new Uint8Array(args)
          : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = stringify({ cmd: String(name), bytes: Array.from(bytes) });
      } else {
        message = stringify({ cmd: String(name), args: args === undefined ? {} : args });
      }
    } catch (e) {
      return Promise.reject(errorText(e));
    }
    return post(message).then((text) => parse(text), (e) => { throw errorText(e); });
  };

  const listeners = new Map();
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler is not a function');
    const key = String(event);
    let set = listeners.get(key);
    if (!set) listeners.set(key, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => {
      const s = listeners.get(key);
      if (s && s.delete(entry) && s.size === 0) listeners.delete(key);
    });
  };

  const deliver = (event, payloadText) => {
    const set = listeners.get(event);
    if (!set) return false;
    const payload = parse(payloadText);
    for (const entry of Array.from(set)) {
      try { entry(payload); } catch (e) { setTimeout(() => { throw e; }, 0); }
    }
    return true;
  };

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__TARVIX_IPC__', { ...fixed, value: Object.freeze({ invoke, listen }) });
  Object.defineProperty(window, '__TARVIX_DELIVER__', { ...fixed, value: deliver });
})();)JS";

// Called through call_async_javascript_function: `event` and `payload` are
// arguments, never part of the script text.
constexpr const char* kDeliverBody =
    "const d = window.__TARVIX_DELIVER__; return typeof d === 'function' ? d(event, payload) : false;";

// g_bytes_new copies the body, so the string may go as soon as this returns. Every response
// carries the same policy, nosniff and no-store headers, including 404 and 500.
void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
             std::string_view content_type, const std::string& csp) {
  size_t size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream keeps its own reference to the bytes, as the response does to the stream, so the
  // local references are dropped once handed on.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, reason);
  std::string type(content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Nothing in the page downloads files; a download could only come from
  // content that is not ours.
  webkit_download_cancel(download);
}

// Every permission request is denied. Returning TRUE stops any later handler or default behaviour
// from deciding otherwise.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

// The returned value, which says whether the page had listeners for the event, is discarded. Only
// a failure is logged, at debug level.
void finish_js_call(GObject* view, GAsyncResult* result, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (v) g_object_unref(v);
  if (err) {
    LOG_DEBUG(kLogTarget, "event delivery failed: {}", err->message);
    g_error_free(err);
  }
}

// The page's reply channel and script context, kept until the answer is
// sent. They may only be released on the main thread.
struct PendingReply {
  // Referenced in hold_reply and released by its deleter.
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};
using PendingPtr = std::shared_ptr<PendingReply>;

// The deleter posts the release to the main thread. The last copy of the pointer may therefore be
// dropped on any thread, such as the one that ran the reply function.
PendingPtr hold_reply(WebKitScriptMessageReply* reply, JSCContext* js) {
  return PendingPtr(new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))},
                    [](PendingReply* p) {
                      run_on_main([p] {
                        webkit_script_message_reply_unref(p->reply);
                        g_object_unref(p->js);
                        delete p;
                      });
                    });
}

}  // namespace

// The context, content manager and settings are built first because the view takes them as
// construction properties. The first load comes last, after every signal handler is connected.
MainWindow::MainWindow(GtkApplication* gapp, const AppContext& ctx, App& app) : ctx_(ctx), app_(app) {
  // Ephemeral: the page keeps nothing in browser storage, so nothing of the
  // engine's own is written to disk either.
  web_context_ = webkit_web_context_new_ephemeral();
  const char* languages[] = {"en-IN", nullptr};
  webkit_web_context_set_preferred_languages(web_context_, languages);
  webkit_web_context_set_automation_allowed(web_context_, FALSE);
  std::string scheme(kPageScheme);
  // this is passed with no destroy notify, so the window object must outlive any request the
  // context still delivers to it.
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Registered as secure and CORS-enabled, so a page on this scheme counts as a secure context and
  // may make CORS requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context_, "download-started", G_CALLBACK(on_download_started), nullptr);

  content_ = webkit_user_content_manager_new();
  install_bridge();

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
      "allow-modal-dialogs", FALSE, "enable-write-console-messages-to-stdout", FALSE, nullptr);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_, "settings", settings, nullptr));
  // The view holds the settings, so the local reference is dropped.
  g_object_unref(settings);
  // this is the user data, and on_decide_policy counts every refused navigation or new-window
  // request in refused_.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  window_ = GTK_WINDOW(gtk_application_window_new(gapp));
  gtk_window_set_title(window_, ctx_.main.title.c_str());
  gtk_window_set_default_size(window_, ctx_.main.width, ctx_.main.height);
  GdkGeometry hints{};
  hints.min_width = ctx_.main.min_width;
  hints.min_height = ctx_.main.min_height;
  // Only the minimum-size fields of hints are read, as GDK_HINT_MIN_SIZE selects.
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The page keeps nothing of its own: the jobs and the queue live here, so
  // a page loaded again after its web process ended shows what is running.
  attach_page_recovery(window_, view_, kLogTarget, ctx_.main.label,
                       {"This window stopped working",
                        "Close Tarvix Studio and open it again. Photos waiting to upload stay in the queue."},
                       [start = ctx_.start_uri()](WebKitWebView* view) { webkit_web_view_load_uri(view, start.c_str()); });
  // on_destroy clears the window and view pointers, so later page calls and events find no page.
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));

  // The recovery callback captured its own copy of this address, so a reload after the web process
  // ends goes to the same start page.
  std::string start = ctx_.start_uri();
  LOG_DEBUG(kLogTarget, "window {} opens {}", ctx_.main.label, start);
  webkit_web_view_load_uri(view_, start.c_str());
}

void MainWindow::on_destroy(GtkWidget* widget, gpointer data) {
  // The view goes with the window; events and dialogs must not reach it.
  auto* self = static_cast<MainWindow*>(data);
  // Only the destroy signal for this very window clears the pointers. Afterwards page_is_ours
  // returns false, which stops both event delivery and page calls.
  if (GTK_WIDGET(self->window_) == widget) {
    self->window_ = nullptr;
    self->view_ = nullptr;
  }
}

// False once the view is gone or before any address is loaded. Otherwise it applies the same
// address test as navigation, to the address the view currently shows.
bool MainWindow::page_is_ours() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && ctx_.is_own_uri(uri);
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const AppContext& ctx = self->ctx_;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A null path becomes empty, and an empty path or "/" maps to the main page. For example,
  // kPageOrigin + "/" is served "/index.html".
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/" + ctx.main.page;
  const EmbeddedAsset* asset = uri && ctx.is_own_uri(uri) ? find_asset(*ctx.assets, path) : nullptr;
  if (!asset) {
    LOG_DEBUG(kLogTarget, "no embedded asset for {}", uri ? uri : "");
    respond(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8", ctx.csp);
    return;
  }
  auto body = decompress_asset(*asset);
  // A stream that does not decompress to its recorded size gets an empty 500 response, and the
  // cause goes to the log.
  if (!body.ok()) {
    LOG_ERROR(kLogTarget, "{}", body.error().text());
    respond(request, 500, "Internal Server Error", "", "text/plain; charset=utf-8", ctx.csp);
    return;
  }
  LOG_DEBUG(kLogTarget, "served {}", path);
  // The type comes from the rewritten path, so "/" is still served as HTML.
  respond(request, 200, "OK", std::move(body).value(), content_type_for(path), ctx.csp);
}

// Every branch returns TRUE, so WebKit never falls back to its own default decision.
gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Top-level and frame navigations alike: only our own pages. A file
      // dropped onto the view arrives here as a navigation to file:.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // An address outside the own origins is ignored, which leaves the current page where it is
      // and adds one to refused_.
      if (uri && self->ctx_.is_own_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        ++self->refused_;
        LOG_DEBUG(kLogTarget, "refused navigation to {}", uri ? uri : "");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      ++self->refused_;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Anything the view cannot show would become a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      webkit_policy_decision_use(decision);
      return TRUE;
  }
  // Any other decision type is ignored.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void MainWindow::install_bridge() {
  // Registered with a reply, so the bridge's postMessage returns a promise that on_invoke settles.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(on_invoke), this);

  // The bridge is injected only into pages whose address matches these patterns: the embedded
  // origin and, in a development build, the development server's origin.
  std::string own = std::string(kPageOrigin) + "/*";
  std::string dev;
  // allow holds pointers into own and dev, which stay alive until webkit_user_script_new has read
  // them.
  std::vector<const char*> allow = {own.c_str()};
  if (!ctx_.dev_url.empty()) {
    auto sep = ctx_.dev_url.find("://");
    auto end = ctx_.dev_url.find('/', sep == std::string::npos ? 0 : sep + 3);
    dev = ctx_.dev_url.substr(0, end) + "/*";
    allow.push_back(dev.c_str());
  }
  // The pattern list is null-terminated, as webkit_user_script_new expects.
  allow.push_back(nullptr);
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
}

// Returning TRUE in every path tells WebKit the reply is sent by this handler, either at once or
// later through the held reply.
gboolean MainWindow::on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  auto started = std::chrono::steady_clock::now();

  uc::Result<DecodedCall> decoded = uc::Error("not a string");
  // Anything but a string, or text that fails to parse or decode, is answered at once with an
  // error. Bytes are expected in the number-array form the bridge sends.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    auto parsed = parse_call_text(text);
    g_free(text);
    decoded = parsed.ok() ? decode_call(std::move(parsed).value(), BytesForm::ByteArray) : std::move(parsed).error();
  }
  if (!decoded.ok()) {
    webkit_script_message_reply_return_error_message(reply, ("invalid IPC message: " + decoded.error().text()).c_str());
    return TRUE;
  }
  Call call;
  call.name = std::move(decoded->name);
  // The name is taken before the origin check so that a refusal can quote it. The arguments are
  // moved only after the check passes.
  if (!self->page_is_ours()) {
    // Only our own page may reach the commands.
    LOG_WARN(kLogTarget, "refused page call {} from a foreign page", uc::quoted_head(call.name));
    webkit_script_message_reply_return_error_message(
        reply, ("Command " + uc::quoted_head(call.name) + " not allowed by ACL").c_str());
    return TRUE;
  }
  call.args = std::move(decoded->args);

  // The reply and script context are referenced because call.reply may run later on another
  // thread. Copies of pending keep them alive until the last copy goes.
  PendingPtr pending = hold_reply(reply, jsc_value_get_context(message));
  call.reply = [pending, name = call.name, started](Answer answer) {
    std::string text;
    bool ok = answer.ok;
    if (ok) {
      // Serialization runs on the answering thread, and a throw turns into an error answer
      // carrying its message.
      try {
        text = uc::dump_json(answer.value);
      } catch (const std::exception& e) {
        ok = false;
        text = std::string("JSON error: ") + e.what();
      }
    } else {
      text = std::move(answer.error);
    }
    // WebKit objects are touched only inside the main-thread task. A success becomes a JS string
    // that the bridge parses as JSON, and a failure rejects the page's promise with the text.
    run_on_main([pending, name, started, ok, text = std::move(text)] {
      if (ok) {
        JSCValue* v = jsc_value_new_string(pending->js, text.c_str());
        webkit_script_message_reply_return_value(pending->reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(pending->reply, text.c_str());
      }
      // The time spans from the message's arrival to the reply being sent on the main thread.
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      LOG_DEBUG(kLogTarget, "page call {} answered ({}) in {:.3f} ms", name, ok ? "ok" : "error", ms);
    });
  };
  // on_invoke returns without waiting for the answer.
  dispatch_page_call(self->app_, std::move(call));
  return TRUE;
}

void MainWindow::deliver_event(const std::string& event, const std::string& payload_json) {
  // Events go only to our own page. After the window is destroyed, this check fails as well.
  if (!page_is_ours()) return;
  // GVariant strings must be valid UTF-8, so an invalid name is dropped. The payload is passed on
  // unchecked.
  if (!g_utf8_validate(event.c_str(), -1, nullptr)) {
    LOG_WARN(kLogTarget, "event name is not UTF-8; not sent");
    return;
  }
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  // event and payload become named arguments of kDeliverBody, so neither is spliced into script
  // text. The floating dictionary from g_variant_builder_end is consumed by the call.
  webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1, g_variant_builder_end(&b), nullptr,
                                                 nullptr, nullptr, finish_js_call, nullptr);
}

}  // namespace app::shell
