/*
 * Runs JavaScript in a WebKit view from a test thread and hands the result back through a future.
 * call_in_view allocates a Pending that holds the promise and posts the work to the GTK main
 * thread. There the view is picked and an async function call is started. on_done also runs on the
 * main thread: it turns the finished result into a JsOutcome, fulfils the promise and frees the
 * Pending. PageDriver builds on this path to provide a blocking call with a time limit, calls
 * through the page bridge and polling of a script predicate. wait_on_main polls a native condition
 * on the main thread.
 */
#include "tests/shell_e2e/driver.hpp"

#include <thread>

#include "src/shell/gtk_shell.hpp"

namespace e2e {

namespace {

// Heap-allocated so it outlives call_in_view. Exactly one path fulfils and deletes it: either the
// no-view branch or on_done.
struct Pending {
  std::promise<JsOutcome> promise;
};

void on_done(GObject* view, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  JsOutcome out;
  GError* err = nullptr;
  // A null result means the script threw or could not run, and err then carries the message.
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!v) {
    out.error = err ? err->message : "unknown script error";
    if (err) g_error_free(err);
  } else {
    out.ok = true;
    // An undefined result leaves value at its default null.
    char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    if (json) {
      auto parsed = uc::parse_json_strict(json);
      // Text that does not parse as strict JSON is kept as a plain string instead.
      out.value = parsed.ok() ? *parsed : uc::Json(json);
      g_free(json);
    }
    g_object_unref(v);
  }
  p->promise.set_value(std::move(out));
  delete p;
}

}  // namespace

std::future<JsOutcome> call_in_view(std::function<WebKitWebView*()> pick_view, const std::string& body,
                                    const uc::Json& args) {
  auto* p = new Pending;
  auto fut = p->promise.get_future();
  // Arguments reach the page as the string parameter argsJson and are parsed there, so values are
  // never spliced into script text.
  std::string full = "const args = JSON.parse(argsJson);\n" + body;
  std::string args_json = uc::dump_json(args);
  // body and args are captured by value because the lambda runs later on the main thread.
  app::shell::run_on_main([pick_view = std::move(pick_view), p, full, args_json] {
    WebKitWebView* view = pick_view();
    if (!view) {
      p->promise.set_value(JsOutcome{false, nullptr, "no view to run the script in"});
      delete p;
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "argsJson", g_variant_new_string(args_json.c_str()));
    // A length of -1 marks the script as null-terminated. The Pending travels as user data to
    // on_done.
    webkit_web_view_call_async_javascript_function(view, full.c_str(), -1, g_variant_builder_end(&b), nullptr,
                                                   nullptr, nullptr, on_done, p);
  });
  return fut;
}

std::future<JsOutcome> PageDriver::call_async(const std::string& body, const uc::Json& args) {
  return call_in_view([this] { return window_.view(); }, body, args);
}

JsOutcome PageDriver::call(const std::string& body, const uc::Json& args, std::chrono::milliseconds limit) {
  auto fut = call_async(body, args);
  // A timed-out future is simply dropped, and the Pending stays alive until on_done fulfils it.
  if (fut.wait_for(limit) != std::future_status::ready) return JsOutcome{false, nullptr, "timed out"};
  return fut.get();
}

uc::Json PageDriver::invoke(const std::string& cmd, const uc::Json& args) {
  auto r = call(
      "try { return { ok: await window.__TARVIX_IPC__.invoke(args.cmd, args.args) }; }"
      " catch (e) { return { err: String(e) }; }",
      {{"cmd", cmd}, {"args", args}});
  if (!r.ok) return {{"script", r.error}};
  return r.value;
}

bool PageDriver::wait_for_js(const std::string& predicate, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt is given the whole limit, so a single stuck script can hold the loop past the
    // deadline.
    auto r = call("return !!(" + predicate + ");", nullptr, limit);
    // Only a strict boolean true ends the wait. The script's !! turns any truthy value into one.
    if (r.ok && r.value == true) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool wait_on_main(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    // The synchronous run means ok is written before it is read.
    app::shell::run_on_main_sync([&] { ok = cond(); });
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace e2e
