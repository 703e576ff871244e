// The application's engine slot over the engine tests' fake service.
#include <atomic>
#include <thread>

#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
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

}  // namespace
