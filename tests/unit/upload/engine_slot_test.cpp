// The application's engine slot over the engine tests' fake service.
#include <atomic>
#include <thread>

#include "src/commands/upload.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/watcher_slot.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/unit/engine/engine_fixture.hpp"

namespace {

// Replacing the application's engine stops and joins the old one first:
// two engines never run at once.
TEST_F(EngineTest, ReplacingTheEngineWaitsForTheOldThread) {
  cfg.workers = 1;
  api->hold_names = {"1.jpg"};
  api->ignore_abort = true;  // the old upload ends only when the gate opens
  queue_files({{"1.jpg", "1"}, {"2.jpg", "2"}});
  app::AppState state((dir / "settings.json").string(), q, app::Settings{});
  ASSERT_TRUE(app::start_engine_with(state, api, cfg).ok());
  auto first = state.engine.get();
  ASSERT_TRUE(wait_until([&] { return api->with([&] { return api->holding > 0; }); }));

  auto second_api = std::make_shared<FakeApi>();
  std::atomic<bool> replaced{false};
  std::thread t([&] {
    EXPECT_TRUE(app::start_engine_with(state, second_api, cfg).ok());
    replaced = true;
  });
  ASSERT_TRUE(wait_until([&] { return first->engine().stopped(); }));
  // The old engine's upload is still held: the new one must not exist yet.
  EXPECT_FALSE(replaced.load());
  second_api->with([&] { EXPECT_TRUE(second_api->reserves.empty()); });
  api->open_gate();
  t.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_NE(state.engine.get(), first);
  // The old engine finished its running file; the other went back to the
  // queue and the new engine took it.
  ASSERT_TRUE(settled());
  EXPECT_TRUE(all_status("completed"));
  second_api->with([&] {
    ASSERT_EQ(second_api->reserves.size(), 1u);
    EXPECT_EQ(second_api->reserves[0][0].filename, "2.jpg");
  });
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
      app::EngineStep step(state);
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
  EXPECT_FALSE(app::start_engine_with(state, std::make_shared<FakeApi>(), no_thread).ok());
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
    ASSERT_TRUE(app::start_engine_with(state, old_api, cfg).ok());
    const std::string folder = (dir / ("job " + std::to_string(round))).string();
    for (int i = 0; i < 3; ++i) write_file("job " + std::to_string(round) + "/IMG_" + std::to_string(i) + ".jpg", "jpeg");
    auto started = app::start_upload(application, support::wedding_job<app::StartArgs>(folder));
    ASSERT_TRUE(started.ok()) << started.error().text();
    EXPECT_EQ(started->enqueued, 3u);
    ASSERT_TRUE(app::stop_workers(state).ok());
    old_api->with([&] {
      EXPECT_TRUE(old_api->reserves.empty()) << "the old engine reserved " << old_api->reserves.size() << " batch(es)";
      EXPECT_TRUE(old_api->put_names.empty());
    });
    ASSERT_TRUE(q->clear().ok());
  }
}

}  // namespace
