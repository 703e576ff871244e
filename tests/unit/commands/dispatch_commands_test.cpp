// The dispatcher over the application's own command table, as the setup
// step hands it over: the argument texts, the dialogs and the jobs of real
// commands.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include "src/commands/choose_folder.hpp"
#include "src/commands/table.hpp"
#include "src/dispatch/dispatch.hpp"
#include "src/jobs/backup_state.hpp"
#include "tests/support/dispatch_call.hpp"
#include "tests/support/quiet_shell.hpp"

namespace {

using support::dispatch_and_wait;

// The application's handle as the setup step leaves the dispatcher.
struct CommandsApp : app::App {
  // Installs the real command table, so a dispatch by name reaches the application's own handlers
  // and argument checks.
  explicit CommandsApp(app::ShellServices& shell) : app::App(shell) { commands = app::command_table(); }
};

// Records the title of the last dialog and returns whatever answer is set; an unset answer acts as
// a cancelled dialog and gives a null value.
class FakeShell final : public support::QuietShell {
 public:
  std::optional<std::string> answer;
  std::string last_title;
  std::optional<std::string> choose_folder(const std::string& title) override {
    last_title = title;
    return answer;
  }
};

}  // namespace

TEST(Dispatch, ArgumentTexts) {
  FakeShell shell;
  CommandsApp a(shell);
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
    // With no answer set, each accepted case answers null; only the argument parsing decides
    // success here.
    auto ans = dispatch_and_wait(a, "choose_folder", c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(ans.ok) << ans.error;
    } else {
      EXPECT_EQ(ans.error, c.error);
    }
  }
}

TEST(ChooseFolder, TitlesAndAnswers) {
  EXPECT_EQ(app::folder_dialog_title(std::nullopt), "Choose the folder or memory card to upload");
  // The purposes "RAW_SOURCE" and "raw_source " get the same title as no purpose at all, while
  // "footage_tools" and "backup_card" get their own.
  EXPECT_EQ(app::folder_dialog_title(std::string("RAW_SOURCE")), "Choose the folder or memory card to upload");
  EXPECT_EQ(app::folder_dialog_title(std::string("raw_source ")), "Choose the folder or memory card to upload");
  EXPECT_EQ(app::folder_dialog_title(std::string("footage_tools")), "Choose the folder that has ffmpeg and ffprobe");

  FakeShell shell;
  CommandsApp a(shell);
  shell.answer = std::string("/media/card/\xF0\x9F\x93\xB7 \xFF");
  auto ans = dispatch_and_wait(a, "choose_folder", uc::Json{{"purpose", "backup_card"}});
  ASSERT_TRUE(ans.ok);
  EXPECT_EQ(shell.last_title, "Choose the memory card to back up");
  // The valid UTF-8 (a four-byte emoji) is kept, and the lone 0xFF byte becomes U+FFFD, bytes EF
  // BF BD.
  EXPECT_EQ(ans.value, "/media/card/\xF0\x9F\x93\xB7 \xEF\xBF\xBD");
  shell.answer.reset();
  EXPECT_TRUE(dispatch_and_wait(a, "choose_folder", uc::Json::object()).value.is_null());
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
      // Holds a pool thread until `release` is set; the predicate guards against spurious wakeups
      // and a notify sent before the wait starts.
      cv.wait(lk, [&] { return release; });
      return std::nullopt;
    }
  } shell;
  CommandsApp a(shell);
  std::promise<app::Answer> first;
  // Dispatched without waiting; its answer reaches the promise only once the dialog is released.
  app::dispatch_page_call(a, {"choose_folder", uc::Json::object(), [&](app::Answer x) { first.set_value(x); }});
  // An integer purpose fails the argument check, and that answer must arrive while the first call
  // still holds its thread.
  auto second = dispatch_and_wait(a, "choose_folder", uc::Json{{"purpose", 1}});  // answered while the first waits
  EXPECT_FALSE(second.ok);
  {
    // `release` is set under the same mutex the waiter uses, so the notify cannot fall between its
    // check and its sleep.
    std::lock_guard lk(shell.mu);
    shell.release = true;
  }
  shell.cv.notify_all();
  auto f = first.get_future();
  // A 10-second bound turns a hang into a failure instead of blocking the suite.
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
  CommandsApp a(shell);
  // An exception thrown by the dialog is caught and answered with the "dialog failed: " prefix.
  EXPECT_EQ(dispatch_and_wait(a, "choose_folder", uc::Json::object()).error, "dialog failed: the dialog went away");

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
    // The second step runs only after success: a thrown exception is answered as "task failed: …",
    // and a returned error keeps its own context text.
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
  // `put` refuses a second value of a type it already holds, and the first value stays.
  EXPECT_FALSE(r.put(std::make_shared<int>(2))) << "the first value of a type is kept";
  EXPECT_EQ(*r.find<int>(), 1);
  // Lookup is by exact type: an `int` entry does not answer for `long`.
  EXPECT_EQ(r.find<long>(), nullptr);

  // A job command before its job is registered is refused, not crashed;
  // once registered, the command is handed that job.
  FakeShell shell;
  CommandsApp a(shell);
  // Before a `BackupState` is registered the command answers with an error instead of reaching a
  // missing job.
  EXPECT_EQ(dispatch_and_wait(a, "backup_status", uc::Json::object()).error, "application state is not ready");
  auto job = std::make_shared<app::BackupState>(shell);
  ASSERT_TRUE(a.managed.put(job));
  auto ans = dispatch_and_wait(a, "backup_status", uc::Json::object());
  ASSERT_TRUE(ans.ok) << ans.error;
  // The command answers with the registered job's own snapshot, so the two JSON texts match
  // exactly.
  EXPECT_EQ(uc::dump_json(ans.value), uc::dump_json(job->to_json(job->snapshot())));
  EXPECT_EQ(ans.value["running"], false);
}
