// The dispatcher on its own: the call envelope, the argument readers, and
// the dispatch of a call through a table of the test's own. The program
// links the dispatcher alone; the commands of the application are not in it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "src/dispatch/dispatch.hpp"
#include "tests/support/dispatch_call.hpp"
#include "tests/support/quiet_shell.hpp"

namespace {

using support::dispatch_and_wait;

// The table these tests hand to the dispatcher.
struct Tally {
  int calls = 0;
};

void cmd_session(app::Ctx& ctx) { ctx.finish(uc::Json{{"command", std::string(ctx.name())}}); }

void cmd_echo(app::Ctx& ctx) {
  auto word = ARG(ctx, ctx.args.text("word"));
  ctx.finish(uc::Json(word));
}

void cmd_throws(app::Ctx&) { throw std::runtime_error("boom"); }

void cmd_throws_on_pool(app::Ctx& ctx) {
  ctx.pool([]() -> uc::Result<uc::Json> { throw std::runtime_error("went away"); });
}

void cmd_tally(app::Ctx& ctx, Tally& tally) { ctx.finish(uc::Json(++tally.calls)); }

constexpr app::CommandEntry kTable[] = {
    {"session", cmd_session},
    {"echo", cmd_echo},
    {"throws", cmd_throws},
    {"throws_in_dialog", cmd_throws, /*dialog=*/true},
    {"throws_on_pool", cmd_throws_on_pool},
    {"throws_on_pool_in_dialog", cmd_throws_on_pool, /*dialog=*/true},
    {"tally", app::with_managed<Tally, cmd_tally>},
};

// "ok VALUE" for a success, the error text for a failure.
std::string outcome(const app::Answer& a) { return a.ok ? "ok " + uc::dump_json(a.value) : a.error; }

}  // namespace

// The dispatcher answers from the table it was handed and from nothing else:
// before it is handed one every name is unknown, and so is any name the
// table lacks, the application's own commands included. The entry found
// decides what the call runs with: its name, whether its failures are a
// dialog's, and the managed state of its type.
TEST(Dispatch, AnswersFromTheTableItIsHanded) {
  support::QuietShell shell;
  app::App a(shell);
  EXPECT_EQ(outcome(dispatch_and_wait(a, "session", uc::Json::object())), "Command session not found");

  a.commands = kTable;
  const struct Case {
    std::string name;
    uc::Json args;
    std::string outcome;
  } cases[] = {
      {"session", uc::Json::object(), R"(ok {"command":"session"})"},
      {"echo", uc::Json{{"word", "hi"}}, R"(ok "hi")"},
      {"echo", uc::Json::object(), "invalid args `word` for command `echo`: command echo missing required key word"},
      {"throws", uc::Json::object(), "task failed: boom"},
      {"throws_in_dialog", uc::Json::object(), "dialog failed: boom"},
      {"throws_on_pool", uc::Json::object(), "task failed: went away"},
      {"throws_on_pool_in_dialog", uc::Json::object(), "dialog failed: went away"},
      {"tally", uc::Json::object(), "application state is not ready"},
      {"choose_folder", uc::Json::object(), "Command choose_folder not found"},
      {"plugin:echo", uc::Json{{"word", "hi"}}, "Command plugin:echo not allowed by ACL"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(dispatch_and_wait(a, c.name, c.args)), c.outcome) << c.name;

  auto tally = std::make_shared<Tally>();
  ASSERT_TRUE(a.managed.put(tally));
  EXPECT_EQ(outcome(dispatch_and_wait(a, "tally", uc::Json::object())), "ok 1");
  EXPECT_EQ(outcome(dispatch_and_wait(a, "tally", uc::Json::object())), "ok 2");
  EXPECT_EQ(tally->calls, 2);

  // Another table handed over replaces the first for the calls after it.
  a.commands = app::CommandTable(kTable).subspan(1, 1);
  EXPECT_EQ(outcome(dispatch_and_wait(a, "echo", uc::Json{{"word", "again"}})), R"(ok "again")");
  EXPECT_EQ(outcome(dispatch_and_wait(a, "session", uc::Json::object())), "Command session not found");
}

TEST(Dispatch, UnknownAndRefusedNames) {
  support::QuietShell shell;
  app::App a(shell);
  a.commands = kTable;  // which has "session"
  for (std::string name : {"Session", "session ", "", "no_such_command"}) {
    auto ans = dispatch_and_wait(a, name, uc::Json::object());
    EXPECT_FALSE(ans.ok);
    EXPECT_EQ(ans.error, "Command " + name + " not found");
  }
  auto acl = dispatch_and_wait(a, "plugin:dialog|open", uc::Json::object());
  EXPECT_EQ(acl.error, "Command plugin:dialog|open not allowed by ACL");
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
