#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include "src/commands/choose_folder.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/jobs/backup_state.hpp"
#include "tests/support/quiet_shell.hpp"

namespace {

class FakeShell final : public support::QuietShell {
 public:
  std::optional<std::string> answer;
  std::string last_title;
  std::optional<std::string> choose_folder(const std::string& title) override {
    last_title = title;
    return answer;
  }
};

app::Answer call(app::App& a, const std::string& name, app::CallArgs args) {
  std::promise<app::Answer> p;
  auto f = p.get_future();
  app::Call c{name, std::move(args), [&p](app::Answer ans) { p.set_value(std::move(ans)); }};
  app::dispatch_page_call(a, std::move(c));
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer for " << name;
    return {};
  }
  return f.get();
}

}  // namespace

TEST(Dispatch, UnknownAndRefusedNames) {
  FakeShell shell;
  app::App a(shell);
  for (std::string name : {"Session", "session ", "", "no_such_command"}) {
    auto ans = call(a, name, uc::Json::object());
    EXPECT_FALSE(ans.ok);
    EXPECT_EQ(ans.error, "Command " + name + " not found");
  }
  auto acl = call(a, "plugin:dialog|open", uc::Json::object());
  EXPECT_EQ(acl.error, "Command plugin:dialog|open not allowed by ACL");
}

TEST(Dispatch, ArgumentTexts) {
  FakeShell shell;
  app::App a(shell);
  struct Case {
    app::CallArgs args;
    std::string error;  // empty: success
  } cases[] = {
      {uc::Json::object(), ""},
      {uc::Json{{"purpose", nullptr}}, ""},
      {uc::Json::array(), ""},  // not an object: every key absent
      {uc::Json{{"purpose", 5}, {"other", 1}},
       "invalid args `purpose` for command `choose_folder`: invalid type: integer `5`, expected a string"},
      {app::RawBytes{"abc"},
       "invalid args `purpose` for command `choose_folder`: command choose_folder expected a value for key "
       "purpose but the IPC call used a bytes payload"},
  };
  for (auto& c : cases) {
    auto ans = call(a, "choose_folder", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(ans.ok) << ans.error;
    } else {
      EXPECT_EQ(ans.error, c.error);
    }
  }
}

TEST(Dispatch, RequiredKeysInOrder) {
  app::Args args("login_verify", uc::Json::object());
  EXPECT_EQ(args.text("phone").error().text(),
            "invalid args `phone` for command `login_verify`: command login_verify missing required key phone");
  app::Args nulls("preview_folder", uc::Json{{"folder", nullptr}, {"includeRaw", "yes"}});
  EXPECT_EQ(nulls.text("folder").error().text(),
            "invalid args `folder` for command `preview_folder`: invalid type: null, expected a string");
  EXPECT_FALSE(nulls.opt_bool("includeRaw").ok());
  app::Args rating("write_pick_ratings", uc::Json{{"rating", 256}, {"r2", -1}, {"r3", 5}});
  EXPECT_FALSE(rating.rating("rating").ok());
  EXPECT_FALSE(rating.rating("r2").ok());
  EXPECT_EQ(*rating.rating("r3"), 5);
}

// An argument of the wrong kind is quoted in its error by its first 64 code
// points and "…", whichever kind of argument refused it.
TEST(Dispatch, AQuotedArgumentIsCutToItsHead) {
  const std::string head(64, 'h');
  const std::string big = head + std::string(1'000'000, 'x');
  const std::string prefix = "invalid args `v` for command `cmd`: invalid type: string \"" + head + "\u2026\", expected ";
  auto failure = [](const auto& r) { return r.ok() ? std::string("(read)") : r.error().text(); };
  auto a_record = [](const uc::Json& j) -> uc::Result<bool> {
    TRY_VOID(uc::expect_object(j, "struct Drives"));
    return true;
  };
  app::Args args("cmd", uc::Json{{"v", big}});
  const struct Case {
    const char* kind;
    std::string error;
    std::string expected;
  } cases[] = {
      {"opt_bool", failure(args.opt_bool("v")), "a boolean"},
      {"text_list", failure(args.text_list("v")), "a sequence"},
      {"rating", failure(args.rating("v")), "u8"},
      {"record", failure(args.record<bool>("v", +a_record)), "struct Drives"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(c.error == prefix + c.expected)
        << c.kind << ": " << c.error.substr(0, 200) << "... (" << c.error.size() << " bytes)";
  }
}

// A NUL inside a path would make the system read a shorter path than the
// one sent: the argument, or the record field, is refused at decoding.
TEST(Dispatch, PathsHoldingANulAreRefusedAtDecoding) {
  using namespace std::string_literals;
  app::Args args("backup_preview", uc::Json{{"source", "/media/card\0/x"s}, {"fine", "/media/card"}, {"none", nullptr}});
  EXPECT_EQ(args.path("source").error().text(),
            "invalid args `source` for command `backup_preview`: source is not a valid path: it holds a NUL character");
  EXPECT_EQ(args.opt_path("source").error().text(),
            "invalid args `source` for command `backup_preview`: source is not a valid path: it holds a NUL character");
  EXPECT_EQ(*args.path("fine"), "/media/card");
  EXPECT_FALSE(args.opt_path("none")->has_value());
  EXPECT_EQ(*args.text("source"), "/media/card\0/x"s);  // plain text may hold one

  auto decode = [](const uc::Json& j) -> uc::Result<std::vector<std::string>> {
    std::vector<std::string> out{TRY(uc::field_path(j, "source"))};
    for (auto& d : TRY(uc::field_path_list(j, "drives"))) out.push_back(d);
    if (auto t = TRY(uc::field_opt_path(j, "tools_folder"))) out.push_back(*t);
    return out;
  };
  struct Case {
    uc::Json record;
    std::string error;  // empty: read
  } cases[] = {
      {{{"source", "/card"}, {"drives", {"/d1", "/d2"}}, {"tools_folder", nullptr}}, ""},
      {{{"source", "/card\0"s}, {"drives", {"/d1"}}}, "source is not a valid path: it holds a NUL character"},
      {{{"source", "/card"}, {"drives", {"/d1", "\0/d2"s}}}, "drives is not a valid path: it holds a NUL character"},
      {{{"source", "/card"}, {"drives", uc::Json::array()}, {"tools_folder", "/opt\0"s}},
       "tools_folder is not a valid path: it holds a NUL character"},
  };
  for (const auto& c : cases) {
    app::Args record("backup_start", uc::Json{{"args", c.record}});
    auto r = record.record<std::vector<std::string>>("args", +decode);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().text();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), "invalid args `args` for command `backup_start`: " + c.error);
    }
  }
}

TEST(ChooseFolder, TitlesAndAnswers) {
  EXPECT_EQ(app::folder_dialog_title(std::nullopt), "Choose the folder or memory card to upload");
  EXPECT_EQ(app::folder_dialog_title(std::string("RAW_SOURCE")), "Choose the folder or memory card to upload");
  EXPECT_EQ(app::folder_dialog_title(std::string("raw_source ")), "Choose the folder or memory card to upload");
  EXPECT_EQ(app::folder_dialog_title(std::string("footage_tools")), "Choose the folder that has ffmpeg and ffprobe");

  FakeShell shell;
  app::App a(shell);
  shell.answer = std::string("/media/card/\xF0\x9F\x93\xB7 \xFF");
  auto ans = call(a, "choose_folder", uc::Json{{"purpose", "backup_card"}});
  ASSERT_TRUE(ans.ok);
  EXPECT_EQ(shell.last_title, "Choose the memory card to back up");
  EXPECT_EQ(ans.value, "/media/card/\xF0\x9F\x93\xB7 \xEF\xBF\xBD");
  shell.answer.reset();
  EXPECT_TRUE(call(a, "choose_folder", uc::Json::object()).value.is_null());
}

TEST(Dispatch, CallsRunConcurrently) {
  // A dialog holds a pool thread; other commands keep being answered.
  class BlockingShell final : public support::QuietShell {
   public:
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::optional<std::string> choose_folder(const std::string&) override {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      return std::nullopt;
    }
  } shell;
  app::App a(shell);
  std::promise<app::Answer> first;
  app::dispatch_page_call(a, {"choose_folder", uc::Json::object(), [&](app::Answer x) { first.set_value(x); }});
  auto second = call(a, "choose_folder", uc::Json{{"purpose", 1}});  // answered while the first waits
  EXPECT_FALSE(second.ok);
  {
    std::lock_guard lk(shell.mu);
    shell.release = true;
  }
  shell.cv.notify_all();
  auto f = first.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(f.get().value.is_null());
}

TEST(Dispatch, PoolOutcomes) {
  // A pool job that ends without a result, and work that fails.
  class ThrowingShell final : public support::QuietShell {
   public:
    std::optional<std::string> choose_folder(const std::string&) override {
      throw std::runtime_error("the dialog went away");
    }
  } shell;
  app::App a(shell);
  EXPECT_EQ(call(a, "choose_folder", uc::Json::object()).error, "dialog failed: the dialog went away");

  const struct {
    std::function<uc::Result<uc::Json>()> work;
    std::string error;
  } cases[] = {
      {[]() -> uc::Result<uc::Json> { throw std::runtime_error("boom"); }, "task failed: boom"},
      {[]() -> uc::Result<uc::Json> { return uc::Error("relative URL without a base").context("invalid API URL"); },
       "invalid API URL: relative URL without a base"},
  };
  for (const auto& c : cases) {
    std::promise<app::Answer> p;
    bool after_ran = false;
    app::Ctx ctx(a, "stats", uc::Json::object(), [&p](app::Answer x) { p.set_value(std::move(x)); }, false);
    ctx.pool(c.work, [&after_ran] { after_ran = true; });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto ans = f.get();
    EXPECT_FALSE(ans.ok);
    EXPECT_EQ(ans.error, c.error);
    EXPECT_FALSE(after_ran) << "the step after success ran after a failure";
  }
}

TEST(Dispatch, ManagedStateIsHandedByType) {
  app::Registry r;
  EXPECT_EQ(r.find<int>(), nullptr);
  EXPECT_TRUE(r.put(std::make_shared<int>(1)));
  EXPECT_FALSE(r.put(std::make_shared<int>(2))) << "the first value of a type is kept";
  EXPECT_EQ(*r.find<int>(), 1);
  EXPECT_EQ(r.find<long>(), nullptr);

  // A job command before its job is registered is refused, not crashed;
  // once registered, the command is handed that job.
  FakeShell shell;
  app::App a(shell);
  EXPECT_EQ(call(a, "backup_status", uc::Json::object()).error, "application state is not ready");
  auto job = std::make_shared<app::BackupState>(shell);
  ASSERT_TRUE(a.managed.put(job));
  auto ans = call(a, "backup_status", uc::Json::object());
  ASSERT_TRUE(ans.ok) << ans.error;
  EXPECT_EQ(uc::dump_json(ans.value), uc::dump_json(job->to_json(job->snapshot())));
  EXPECT_EQ(ans.value["running"], false);
}

// The call envelope: a repeated key is refused where it is read and skipped
// elsewhere; nesting is bounded; byte bodies in both forms.
TEST(CallEnvelope, DecodesAndRefusesOnlyWhatIsRead) {
  struct Case {
    std::string line;
    std::string error;  // of the envelope; empty: decodes
    std::string name;
  } cases[] = {
      {R"({"cmd":"a","args":{"k":"v"}})", "", "a"},
      {R"({"cmd":"a","x":1,"x":{"y":1,"y":2}})", "", "a"},
      {R"({"cmd":"a","cmd":"b"})", "duplicate field `cmd`", ""},
      {R"({"cmd":"a","args":{},"args":{}})", "duplicate field `args`", ""},
      {R"({"cmd":"a","bytes":[1],"bytes":[2]})", "duplicate field `bytes`", ""},
      {R"({"cmd":7})", "not a command call", ""},
      {R"({"args":{}})", "not a command call", ""},
      {R"(["cmd","a"])", "not a command call", ""},
      {R"({"cmd":"a","args":)" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = app::parse_call_text(c.line);
    uc::Result<app::DecodedCall> call =
        parsed.ok() ? app::decode_call(std::move(parsed).value(), app::BytesForm::ByteArray) : std::move(parsed).error();
    if (c.error.empty()) {
      ASSERT_TRUE(call.ok()) << call.error().text();
      EXPECT_EQ(call->name, c.name);
    } else {
      ASSERT_FALSE(call.ok());
      EXPECT_NE(call.error().text().find(c.error), std::string::npos) << call.error().text();
    }
  }

  auto bytes_of = [](const std::string& line, app::BytesForm form) {
    auto call = app::decode_call(*app::parse_call_text(line), form);
    return std::get<app::RawBytes>(call->args).bytes;
  };
  EXPECT_EQ(bytes_of(R"({"cmd":"a","bytes":[104,105]})", app::BytesForm::ByteArray), "hi");
  EXPECT_EQ(bytes_of(R"({"cmd":"a","bytes":"hi"})", app::BytesForm::Text), "hi");
  EXPECT_EQ(bytes_of(R"({"cmd":"a","bytes":"hi"})", app::BytesForm::ByteArray), "");

  auto args_of = [](const std::string& line) {
    return std::get<uc::Json>(app::decode_call(*app::parse_call_text(line), app::BytesForm::ByteArray)->args);
  };
  app::Args a("cmd_x", args_of(R"({"cmd":"cmd_x","args":{"folder":"/a","folder":"/b","other":1,"other":2,"t":"x"}})"));
  auto folder = a.text("folder");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "invalid args `folder` for command `cmd_x`: duplicate field `folder`");
  EXPECT_EQ(*a.text("t"), "x");  // the repeated key nobody reads does not matter

  app::Args rec("cmd_y", args_of(R"({"cmd":"cmd_y","args":{"job":{"folder":"/a","folder":"/b"},"ok":{"v":{"z":1,"z":2}}}})"));
  auto decode_any = [](const uc::Json& j) -> uc::Result<uc::Json> { return j; };
  auto job = rec.record<uc::Json>("job", +decode_any);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().text(), "invalid args `job` for command `cmd_y`: duplicate field `folder`");
  auto ok = rec.record<uc::Json>("ok", +decode_any);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(uc::dump_json(*ok), R"({"v":{"z":2}})");  // handed on without the marks
}
