// One pass of each background ticker on a real queue file.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.hpp"
#include "core/engine/queue.hpp"
#include "src/dispatch/app.hpp"
#include "src/upload/tickers.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Each of the three ticks is checked against what it leaves behind: no event without state, one
// event with state, and only a warning when a row cannot be read.
TEST(Tickers, ProgressPassEmitsOrWarns) {
  uc::log::init("warn", false);
  support::TempDir dir("ticker-test-");
  auto q = uc::open_queue((dir / "queue.sqlite").string());
  ASSERT_TRUE(q.ok());
  std::vector<uc::NewRow> rows{{"/a.jpg", 10, 1}, {"/b.jpg", 20, 1}};
  // Two rows of 10 and 20 bytes, so the event below should report queued 2 and bytes_total 10 + 20
  // = 30.
  ASSERT_EQ(*(*q)->enqueue_rows(rows, "f1", "w1"), 2u);
  support::RecordingShell shell;
  app::App application(shell);
  app::progress_tick(application);  // no state registered yet: nothing happens
  EXPECT_TRUE(shell.taken().empty());

  // Once a state holding this queue is set, the tick reads the queue and emits one
  // "upload-progress" event.
  application.state = std::make_shared<app::AppState>((dir / "settings.json").string(), *q, app::Settings{});
  app::progress_tick(application);
  auto events = shell.taken();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "upload-progress");
  EXPECT_EQ(events[0].second["queued"], 2);
  EXPECT_EQ(events[0].second["bytes_total"], 30);

  // A queue that cannot be read: a warning and no event.
  (void)(*q)->with_db([](uc::sql::Db& db) { return db.exec("UPDATE files SET status='lost' WHERE path='/a.jpg'"); });
  // The failure appears only as a warning on stderr, so stderr is captured around this tick.
  testing::internal::CaptureStderr();
  app::progress_tick(application);
  std::string err = testing::internal::GetCapturedStderr();
  // taken() still holds the earlier event, so a size of one means this tick added none.
  EXPECT_EQ(shell.taken().size(), 1u);
  EXPECT_NE(err.find("lumbra_uploader_lib] progress: unknown status lost"), std::string::npos) << err;
}

}  // namespace
