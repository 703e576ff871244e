// The application's engine slot over the engine tests' fake service.
#include <algorithm>
#include <atomic>
#include <thread>

#include "src/commands/upload.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/watcher_slot.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/unit/engine/engine_fixture.hpp"

namespace {

// Replacing the application's engine waits for no file read: a worker of
// the old engine blocked in one (a share or a card reader that stopped
// answering) holds up neither the replacement nor the next engine. The old
// engine is cut off: the files it held go back to the queue and the next
// engine sends each once; when its read comes back it sends nothing and
// writes no row, and its threads end on their own.
TEST_F(EngineTest, ReplacingTheEngineWaitsForNoFileRead) {
  cfg.workers = 1;
  api->hold_names = {"1.jpg"};
  api->ignore_abort = true;
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}});
  app::AppState state((dir / "settings.json").string(), q, app::Settings{});
  ASSERT_TRUE(support::start_engine_with(state, api, cfg).ok());
  auto first = state.engine.get();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));

  auto second_api = std::make_shared<FakeApi>();
  ASSERT_TRUE(support::start_engine_with(state, second_api, cfg).ok());  // while the read is held
  EXPECT_TRUE(first->engine().stopped());
  EXPECT_NE(state.engine.get(), first);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  second_api->with([&] {
    std::vector<std::string> sent = second_api->put_names;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"1.jpg", "2.jpg"}));
  });
  api->with([&] { EXPECT_EQ(api->holding, 1); });
  const std::vector<Row> before = rows();

  api->open_gate();
  // The old engine's worker and thread end; the next engine's thread stays.
  EXPECT_TRUE(wait_until([] { return support::threads_named("uploader-engine") == 1; }))
      << support::threads_named("uploader-engine") << " engine threads";
  api->with([&] {
    EXPECT_TRUE(api->stored.empty()) << "the cut-off engine sent its file once its read came back";
    EXPECT_TRUE(api->completes.empty());
  });
  const std::vector<Row> after = rows();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].status, before[i].status) << i;
    EXPECT_EQ(after[i].photo_id, before[i].photo_id) << i;
    EXPECT_EQ(after[i].attempts, before[i].attempts) << i;
  }
  state.engine.set(nullptr);
}

// The next engine is spawned held: it waits, looking at nothing, until a
// step starts it in the slot, where it takes over from the old one. Dropped
// unstarted, it never touched the queue; one that cannot be spawned leaves
// the old engine in the slot.
TEST_F(EngineTest, AHeldEngineWorksOnlyOnceStarted) {
  queue_files({{"1.jpg", "1"}});
  app::AppState state((dir / "settings.json").string(), q, app::Settings{});
  auto held_api = std::make_shared<FakeApi>();
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "started" : "dropped");
    {
      app::JobChangeLock held_lock(state);
      app::EngineStep step(held_lock, app::JobEvent::Resume);
      auto held = step.hold_next_with(held_api, cfg);
      ASSERT_TRUE(held.ok()) << held.error().text();
      ASSERT_TRUE(wait_until([&] { return !naps_of(NapKind::Pause).empty(); }));  // its thread waits
      held_api->with([&] { EXPECT_TRUE(held_api->reserves.empty()); });
      EXPECT_TRUE(all_status("queued"));
      if (start) step.start_held(std::move(*held));
    }
    if (!start) {
      EXPECT_FALSE(state.engine.get());
      held_api->with([&] { EXPECT_TRUE(held_api->reserves.empty()); });
      continue;
    }
    ASSERT_TRUE(state.engine.get());
    ASSERT_TRUE(settled());
    EXPECT_TRUE(all_status("completed"));
    held_api->with([&] { EXPECT_EQ(held_api->reserves.size(), 1u); });
  }

  auto running = state.engine.get();
  uc::EngineConfig no_thread = cfg;
  no_thread.start_thread = [](std::function<void()>) -> uc::Result<std::thread> { return uc::Error("no thread"); };
  EXPECT_FALSE(support::start_engine_with(state, std::make_shared<FakeApi>(), no_thread).ok());
  EXPECT_EQ(state.engine.get(), running);
  EXPECT_FALSE(running->engine().stopped());
  state.engine.set(nullptr);
}

// Starting an upload while the last job's engine still runs: that engine
// never takes the new job's files. It used to see them between their
// queueing and its replacement, and the replacement cut its transfers off,
// so a refusal lost its reason or a file was sent twice.
TEST_F(EngineTest, TheLastJobsEngineNeverTakesTheNextJobsFiles) {
  support::QuietShell shell;
  app::App application(shell);
  // The new engine's service is never reached in time to matter.
  application.state =
      std::make_shared<app::AppState>((dir / "settings.json").string(), q, support::signed_in("http://127.0.0.1:9"));
  app::AppState& state = *application.state;
  cfg.idle_wait = 0ms;  // the old engine looks at the queue without pause
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto old_api = std::make_shared<FakeApi>();
    ASSERT_TRUE(support::start_engine_with(state, old_api, cfg).ok());
    const std::string folder = (dir / ("job " + std::to_string(round))).string();
    for (int i = 0; i < 3; ++i) write_file("job " + std::to_string(round) + "/IMG_" + std::to_string(i) + ".jpg", "jpeg");
    auto started = app::start_upload(application, support::wedding_job<app::StartArgs>(folder));
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(started->enqueued, 3u);
    support::stop_workers(state);
    old_api->with([&] {
      EXPECT_TRUE(old_api->reserves.empty()) << "the old engine reserved " << old_api->reserves.size() << " batch(es)";
      EXPECT_TRUE(old_api->put_names.empty());
    });
    ASSERT_TRUE(q->clear().ok());
  }
}

}  // namespace
