// The command dispatcher: matches a page call's name against the command
// table the application was handed (App::commands), starts the command as a
// task without waiting, and answers through the call's reply channel.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "src/dispatch/app.hpp"

namespace app {

// One answer to the page: a JSON value, or an error text.
struct Answer {
  bool ok = false;
  uc::Json value;
  std::string error;
  static Answer success(uc::Json v) { return {true, std::move(v), {}}; }
  static Answer failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

using ReplyFn = std::function<void(Answer)>;

// Arguments as the shell delivers them: one JSON value, or a raw byte body.
struct RawBytes {
  std::string bytes;
};
using CallArgs = std::variant<uc::Json, RawBytes>;

struct Call {
  std::string name;
  CallArgs args;
  ReplyFn reply;
};

// How a raw byte body travels in a call envelope: the page sends an array of
// byte values, the test command host a string.
enum class BytesForm { ByteArray, Text };

// One page call as it arrives: {"cmd":"name","args":VALUE} or
// {"cmd":"name","bytes":BODY}. The error is the reason after "invalid IPC
// message: " (the reader's parse error, or "not a command call").
struct DecodedCall {
  std::string name;
  CallArgs args;
};
uc::Result<uc::Json> parse_call_text(std::string_view text);
uc::Result<DecodedCall> decode_call(uc::Json&& envelope, BytesForm form);

// Decodes argument keys; every failure is already the shell's argument text.
class Args {
 public:
  Args(std::string_view command, CallArgs args) : command_(command), args_(std::move(args)) {}

  uc::Result<std::string> text(std::string_view key) const;
  uc::Result<std::optional<std::string>> opt_text(std::string_view key) const;
  uc::Result<std::optional<bool>> opt_bool(std::string_view key) const;
  // A text that names a file: one holding a NUL character is refused
  // (uc::check_path_text), whatever the command does with it.
  uc::Result<std::string> path(std::string_view key) const;
  uc::Result<std::optional<std::string>> opt_path(std::string_view key) const;
  uc::Result<std::vector<std::string>> text_list(std::string_view key) const;
  uc::Result<int> rating(std::string_view key) const;
  // A record argument: `decode` turns the object into the record or fails
  // with the reader's message.
  // A key given twice in the record itself is refused, as the reader cannot
  // say which of its keys it reads.
  template <class R>
  uc::Result<R> record(std::string_view key, uc::Result<R> (*decode)(const uc::Json&)) const {
    auto v = required(key);
    if (!v.ok()) return std::move(v).error();
    if (auto repeated = uc::first_repeated_key(**v)) return wrap(key, uc::repeated_key_error(*repeated).text());
    auto r = decode(uc::strip_repeat_marks(**v));
    if (!r.ok()) return wrap(key, r.error().text());
    return r;
  }

 private:
  // The value of a key that must be present; fails for a missing key, or a
  // bytes payload.
  uc::Result<const uc::Json*> required(std::string_view key) const;
  // nullptr for absent; fails only for a bytes payload.
  uc::Result<const uc::Json*> optional(std::string_view key) const;
  uc::Error wrap(std::string_view key, const std::string& reason) const;

  std::string_view command_;
  CallArgs args_;
};

// What a command sees: the application handle, its arguments and the way
// to answer. Commands either answer in the task (`finish`) or hand their
// work to the blocking pool (`pool`).
class Ctx {
 public:
  Ctx(App& app, std::string_view name, CallArgs args, ReplyFn reply, bool dialog_command)
      : app(app), args(name, std::move(args)), name_(name), reply_(std::move(reply)), dialog_(dialog_command) {}

  App& app;
  Args args;

  std::string_view name() const { return name_; }

  // Answers a failure (argument errors included).
  void fail(const uc::Error& e) { send(Answer::failure(e.text())); }
  // Answers the outcome of work done in the task.
  void finish(uc::Result<uc::Json> r);
  // Runs `work` on the blocking pool and answers its outcome; `after` runs
  // only after a success, before the answer is sent.
  void pool(std::function<uc::Result<uc::Json>()> work, std::function<void()> after = {});

 private:
  void send(Answer a);
  std::string_view name_;
  ReplyFn reply_;
  bool dialog_;
};

// A handler that is handed the managed state of type T (App::managed) with
// its call: a table entry {"name", with_managed<T, handler>} runs
// handler(ctx, value). A value that was never registered is answered as
// not ready rather than dereferenced.
template <class T, void (*F)(Ctx&, T&)>
void with_managed(Ctx& ctx) {
  std::shared_ptr<T> value = ctx.app.managed.find<T>();
  if (!value) return ctx.fail(uc::Error("application state is not ready"));
  F(ctx, *value);
}

// Starts the named command of app.commands and returns true, or returns
// false for a name that is not in that table (the call is released
// unanswered).
bool invoke_handler(App& app, Call&& call);

// What the shell does with every page call: built-in facilities ("plugin:")
// are not granted to the page; unknown names answer "Command {} not found".
void dispatch_page_call(App& app, Call&& call);

}  // namespace app

// Decodes one argument; on failure answers the argument error and returns.
#define ARG(ctx, expr)                                      \
  ({                                                        \
    auto UC_CONCAT(_a, __LINE__) = (expr);                  \
    if (!UC_CONCAT(_a, __LINE__).ok()) {                    \
      (ctx).fail(std::move(UC_CONCAT(_a, __LINE__)).error()); \
      return;                                               \
    }                                                       \
    ::uc::detail::take_value(std::move(UC_CONCAT(_a, __LINE__))); \
  })
