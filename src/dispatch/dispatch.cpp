/*
 * Turns a page call's JSON text into a command name and arguments, decodes argument keys into
 * errors already phrased for the page, and runs the matched handler as a task on the runtime's
 * task pool. dispatch_page_call refuses "plugin:" names first, then invoke_handler looks the name
 * up in app.commands and submits a task that wraps the call's reply in a Ctx. A Ctx answers at
 * most once: send empties the reply before calling it, and pool moves it into the pool job.
 */
#include "src/dispatch/dispatch.hpp"

#include <exception>

#include "common/text.hpp"

namespace app {

using uc::Error;
using uc::Json;
using uc::Result;

// A repeated key is refused where it is read (the envelope's own keys, an
// argument a command reads) and skipped elsewhere. Nesting is bounded, so a
// call cannot overflow the stack of whoever copies or writes its arguments.
Result<Json> parse_call_text(std::string_view text) { return uc::parse_json_marking_repeats(text); }

// The envelope's own keys are checked for repeats before any is read, so a call naming "cmd" twice
// is refused rather than read one way.
Result<DecodedCall> decode_call(Json&& envelope, BytesForm form) {
  if (!envelope.is_object()) return Error("not a command call");
  for (const char* key : {"cmd", "args", "bytes"})
    if (uc::key_repeated(envelope, key)) return uc::repeated_key_error(key);
  auto cmd = envelope.find("cmd");
  if (cmd == envelope.end() || !cmd->is_string()) return Error("not a command call");
  DecodedCall call;
  call.name = cmd->get<std::string>();
  // "bytes" is tested before "args", so an envelope with both takes the byte body. A "bytes" value
  // of the wrong shape for `form` gives an empty body, not an error.
  if (auto b = envelope.find("bytes"); b != envelope.end()) {
    std::string bytes;
    if (form == BytesForm::ByteArray) {
      if (b->is_array()) {
        bytes.reserve(b->size());
        for (const auto& v : *b) bytes.push_back(static_cast<char>(v.is_number_unsigned() ? v.get<unsigned>() : 0));
      }
    } else if (b->is_string()) {
      bytes = b->get<std::string>();
    }
    call.args = RawBytes{std::move(bytes)};
  } else if (auto a = envelope.find("args"); a != envelope.end()) {
    call.args = std::move(*a);
  } else {
    // With neither key the arguments are JSON null: optional lookups then find nothing, and
    // required ones fail as missing.
    call.args = Json(nullptr);
  }
  return call;
}

Error Args::wrap(std::string_view key, const std::string& reason) const {
  return Error("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
               "`: " + reason);
}

Result<const Json*> Args::optional(std::string_view key) const {
  if (std::holds_alternative<RawBytes>(args_)) {
    return wrap(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                         " but the IPC call used a bytes payload");
  }
  const Json& obj = std::get<Json>(args_);
  // Arguments that are not an object (null, an array, a number) read as absent for every key
  // rather than as a type error.
  if (!obj.is_object()) return static_cast<const Json*>(nullptr);
  if (uc::key_repeated(obj, key)) return wrap(key, uc::repeated_key_error(key).text());
  auto it = obj.find(key);
  if (it == obj.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*> Args::required(std::string_view key) const {
  const Json* v = TRY(optional(key));
  if (!v) {
    return wrap(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return v;
}

Result<std::string> Args::text(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto s = uc::as_string(*v);
  if (!s.ok()) return wrap(key, s.error().text());
  return s;
}

Result<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  const Json* v = TRY(optional(key));
  if (!v || v->is_null()) return std::optional<std::string>();
  auto s = uc::as_string(*v);
  if (!s.ok()) return wrap(key, s.error().text());
  return std::optional<std::string>(std::move(s).value());
}

Result<std::string> Args::path(std::string_view key) const {
  std::string s = TRY(text(key));
  if (auto checked = uc::check_path_text(key, s); !checked.ok()) return wrap(key, checked.error().text());
  return s;
}

Result<std::optional<std::string>> Args::opt_path(std::string_view key) const {
  std::optional<std::string> s = TRY(opt_text(key));
  if (s) {
    if (auto checked = uc::check_path_text(key, *s); !checked.ok()) return wrap(key, checked.error().text());
  }
  return s;
}

Result<std::optional<bool>> Args::opt_bool(std::string_view key) const {
  const Json* v = TRY(optional(key));
  if (!v || v->is_null()) return std::optional<bool>();
  auto b = uc::as_bool(*v);
  if (!b.ok()) return wrap(key, b.error().text());
  return std::optional<bool>(*b);
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const Json* v = TRY(required(key));
  auto l = uc::as_string_list(*v);
  if (!l.ok()) return wrap(key, l.error().text());
  return l;
}

// The unsigned branch keeps a large unsigned value from being read as a negative int64. For
// example, 7 passes; -1 and 300 both fail with "invalid value: integer `…`, expected u8".
Result<int> Args::rating(std::string_view key) const {
  const Json* v = TRY(required(key));
  if (!v->is_number_integer()) return wrap(key, uc::type_error(*v, "u8"));
  bool in_range = v->is_number_unsigned() ? v->get<uint64_t>() <= 255
                                          : v->get<int64_t>() >= 0 && v->get<int64_t>() <= 255;
  if (!in_range) return wrap(key, "invalid value: integer `" + v->dump() + "`, expected u8");
  return static_cast<int>(v->get<int64_t>());
}

// Moving the reply out and clearing it before the call means a second fail or finish on the same
// Ctx sends nothing.
void Ctx::send(Answer a) {
  if (reply_) {
    auto r = std::move(reply_);
    reply_ = nullptr;
    r(std::move(a));
  }
}

void Ctx::finish(Result<Json> r) {
  if (r.ok()) {
    send(Answer::success(std::move(r).value()));
  } else {
    send(Answer::failure(r.error().text()));
  }
}

// The prefix is chosen now from the dialog flag. The reply is held in a shared_ptr because the job
// lambda is stored in a std::function. After this call the Ctx has no reply, so later answers from
// the handler are dropped. An error Result from `work` is answered with its own text, and only
// exceptions get the prefix. If submit refuses the job, the answer is sent here at once.
void Ctx::pool(std::function<Result<Json>()> work, std::function<void()> after) {
  const char* prefix = dialog_ ? "dialog failed: " : "task failed: ";
  auto reply = std::make_shared<ReplyFn>(std::move(reply_));
  reply_ = nullptr;
  auto job = [reply, prefix, work = std::move(work), after = std::move(after)]() mutable {
    Answer a;
    try {
      auto r = work();
      if (r.ok()) {
        if (after) after();
        a = Answer::success(std::move(r).value());
      } else {
        a = Answer::failure(r.error().text());
      }
    } catch (const std::exception& e) {
      a = Answer::failure(std::string(prefix) + e.what());
    } catch (...) {
      a = Answer::failure(std::string(prefix) + "the job panicked");
    }
    (*reply)(std::move(a));
  };
  if (!app.runtime.blocking().submit(std::move(job))) {
    (*reply)(Answer::failure(std::string(prefix) + "no worker thread could be started"));
  }
}

// This is a linear scan that returns the first match, so an earlier entry with the same name
// shadows any later one.
const CommandEntry* find_command(CommandTable table, std::string_view name) {
  for (const auto& e : table)
    if (e.name == name) return &e;
  return nullptr;
}

bool invoke_handler(App& app, Call&& call) {
  const CommandEntry* entry = find_command(app.commands, call.name);
  if (!entry) return false;
  // The task holds `app` by reference and `entry` by pointer into app.commands, so both must
  // outlive every submitted task.
  auto task = [&app, entry, args = std::move(call.args), reply = std::move(call.reply)]() mutable {
    Ctx ctx(app, entry->name, std::move(args), std::move(reply), entry->dialog);
    try {
      entry->handler(ctx);
    } catch (const std::exception& e) {
      ctx.fail(Error(std::string(entry->dialog ? "dialog failed: " : "task failed: ") + e.what()));
    }
  };
  if (!app.runtime.tasks().submit(std::move(task))) {
    // The runtime cannot run anything: an internal fault.
    std::abort();
  }
  return true;
}

// The "plugin:" test uses rfind at position 0, which only matches the prefix. For example,
// "plugin:x" is answered "not allowed by ACL" without a table lookup.
void dispatch_page_call(App& app, Call&& call) {
  if (call.name.rfind("plugin:", 0) == 0) {
    call.reply(Answer::failure("Command " + uc::quoted_head(call.name) + " not allowed by ACL"));
    return;
  }
  // The reply and name are copied before `call` is handed over as an rvalue, so the not-found
  // answer never reads from the call.
  ReplyFn reply = call.reply;
  std::string name = call.name;
  if (!invoke_handler(app, std::move(call))) {
    reply(Answer::failure("Command " + uc::quoted_head(name) + " not found"));
  }
}

}  // namespace app
