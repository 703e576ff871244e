// The watcher as the application runs it: the callbacks of the three
// starting commands, the watcher slot, and stopping both workers.

#include <atomic>
#include <mutex>

#include "core/engine/engine.hpp"
#include "src/upload/watcher_slot.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/unit/watch/watch_fixture.hpp"

namespace watch_test {
namespace {

constexpr uc::WatchTimings kFast{300ms, 50ms, 500ms};

// A service that refuses every reservation: enough to see when the engine
// starts a pass.
class CountingApi final : public uc::UploadApi {
 public:
  std::atomic<int> reserves{0};
  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string&, const std::vector<uc::ReserveItem>&) override {
    ++reserves;
    return uc::Error::http(400, "no", "400 Bad Request: no");
  }
  uc::Status put(const std::string&, const std::string&, const std::string&, uint64_t,
                 std::shared_ptr<std::atomic<uint64_t>>) override {
    return uc::Error("not used");
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>&) override { return uc::CompleteOut{}; }
};

size_t watcher_threads() { return support::threads_named("uploader-watch"); }

class AppWatcherTest : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    app = std::make_unique<app::App>(shell);
    app->state = std::make_shared<app::AppState>(root + "/settings.json", queue, app::Settings{});
  }
  void TearDown() override {
    if (app && app->state) (void)support::stop_workers(*app->state);
    TempTree::TearDown();
  }
  app::JobInfo job(bool include_raw = false) {
    app::JobInfo j = support::wedding_job(folder);
    j.include_raw = include_raw;
    return j;
  }
  size_t files_enqueued_events(uint64_t* total = nullptr) {
    size_t n = 0;
    for (auto& [event, payload] : shell.taken()) {
      if (event != "files-enqueued") continue;
      ++n;
      if (total) *total += payload.get<uint64_t>();
    }
    return n;
  }

  support::RecordingShell shell;
  std::unique_ptr<app::App> app;
};

// "files-enqueued" carries the count for a start or resumed job and nothing
// for a camera job; start and camera wake an idle engine at once, a resumed
// job leaves the rows to the engine's next look.
TEST_F(AppWatcherTest, CallbackOfEachStartingCommand) {
  struct Case {
    app::WatchStarter starter;
    bool emits;
    bool wakes;
  };
  const Case cases[] = {
      {app::WatchStarter::Start, true, true},
      {app::WatchStarter::ResumePending, true, false},
      {app::WatchStarter::CameraStart, false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(round);
    support::stop_workers(*app->state);
    ASSERT_TRUE(queue->clear().ok());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    uint64_t total_before = 0;
    size_t events_before = files_enqueued_events(&total_before);

    // An idle engine that would not look again on its own for a minute.
    // Its first pass has found nothing once it starts its first idle nap:
    // the files written after that reach it only through a wake.
    auto api = std::make_shared<CountingApi>();
    auto idle_naps = std::make_shared<std::atomic<int>>(0);
    uc::EngineConfig cfg;
    cfg.idle_wait = std::chrono::seconds(60);
    cfg.on_nap = [idle_naps](uc::NapKind kind, uc::Nanos) {
      if (kind == uc::NapKind::Idle) ++*idle_naps;
    };
    ASSERT_TRUE(support::start_engine_with(*app->state, api, cfg).ok());
    ASSERT_TRUE(wait_until([&] { return idle_naps->load() > 0; }, 10s)) << "the engine's first pass never ended";

    for (int i = 0; i < 3; ++i) write_file(folder + "/r" + std::to_string(round) + "_" + std::to_string(i) + ".jpg", "jpeg");
    ASSERT_TRUE(support::start_watcher(*app->state, job(), app::enqueue_callback(*app, c.starter), kFast).ok());
    ASSERT_TRUE(wait_until([&] { return row_count() == 3; }, 5s));

    if (c.wakes) {
      EXPECT_TRUE(wait_until([&] { return api->reserves.load() > 0; }, 3s));
    } else {
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(api->reserves.load(), 0);
    }
    uint64_t total = 0;
    wait_until([&] { return files_enqueued_events() > events_before; }, c.emits ? 3s : 500ms);
    size_t events = files_enqueued_events(&total) - events_before;
    if (c.emits) {
      EXPECT_EQ(events, 1u);
      EXPECT_EQ(total - total_before, 3u) << "count of the rows inserted";
    } else {
      EXPECT_EQ(events, 0u);
    }
    ++round;
  }
  // The payload is a JSON number.
  for (auto& [event, payload] : shell.taken()) {
    if (event == "files-enqueued") {
      EXPECT_TRUE(payload.is_number_unsigned());
    }
  }
}

// A new watcher replaces the old one, which is cut off and ends on its own
// (nobody waits for it: its folder may have stopped answering);
// stop_workers leaves neither watcher nor engine.
TEST_F(AppWatcherTest, ReplacingAndStoppingLeaveOneOrNoThread) {
  ASSERT_EQ(watcher_threads(), 0u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(support::start_watcher(*app->state, job(), nullptr, kFast).ok());
    EXPECT_GE(watcher_threads(), 1u) << "the new watcher is not named yet";
    EXPECT_TRUE(wait_until([] { return watcher_threads() == 1; }, 10s)) << "a replaced watcher never ended";
  }
  ASSERT_TRUE(support::start_engine_with(*app->state, std::make_shared<CountingApi>()).ok());
  EXPECT_TRUE(support::stop_workers(*app->state));
  EXPECT_TRUE(wait_until([] { return watcher_threads() == 0; }, 10s)) << "a stopped watcher never ended";
  EXPECT_FALSE(app->state->watcher.get());
  EXPECT_FALSE(app->state->engine.get());
  EXPECT_FALSE(support::stop_workers(*app->state));  // nothing running: harmless
}

// A held watcher queues nothing, its settled files waiting; dropped, it
// ends without having queued them. Started in the slot, it replaces the
// watcher there and only then queues them.
TEST_F(AppWatcherTest, AHeldWatcherQueuesOnlyOnceStarted) {
  write_file(folder + "/a.jpg", "jpeg");
  write_file(folder + "/b.jpg", "jpeg");
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "started" : "dropped");
    ASSERT_TRUE(support::start_watcher(*app->state, job(), nullptr, kFast).ok());
    ASSERT_TRUE(wait_until([&] { return row_count() == 2; }, 5s));
    ASSERT_TRUE(queue->clear().ok());
    auto held = app::hold_watcher(*app->state, job(), nullptr, kFast);
    ASSERT_TRUE(held.ok()) << held.error().text();
    ASSERT_TRUE(wait_until([&] { return held->lists_waiting() > 0; }, 10s));
    EXPECT_EQ(row_count(), 0u);
    if (start) {
      support::start_held_watcher(*app->state, std::move(*held));
      EXPECT_TRUE(wait_until([&] { return row_count() == 2; }, 5s));
      EXPECT_TRUE(wait_until([] { return watcher_threads() == 1; }, 2s));
    } else {
      { auto dropped = std::move(*held); }
      EXPECT_EQ(row_count(), 0u);
      EXPECT_TRUE(wait_until([] { return watcher_threads() == 1; }, 10s)) << "the watcher in the slot goes on alone";
      EXPECT_EQ(row_count(), 0u);
    }
    support::stop_workers(*app->state);
  }
}

// RAW files are watched for only when the job asks and no camera is paired.
TEST_F(AppWatcherTest, RawOnlyWhenAskedAndNoCamera) {
  write_file(folder + "/a.jpg", "jpeg");
  write_file(folder + "/b.NEF", "raw");
  struct Case {
    bool include_raw;
    bool camera;
    size_t rows;
  };
  const Case cases[] = {{false, false, 1}, {true, true, 1}, {true, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.include_raw << c.camera);
    support::stop_workers(*app->state);
    ASSERT_TRUE(queue->clear().ok());
    {
      app::JobChangeLock held(*app->state);
      const app::JobChange change(held, app::JobEvent::CameraPaired);
      app::Guard settings(app->state->settings);
      settings->set_camera(change, c.camera ? std::optional(app::CameraCredential{"cam-token", {}}) : std::nullopt);
    }
    ASSERT_TRUE(support::start_watcher(*app->state, job(c.include_raw), nullptr, kFast).ok());
    ASSERT_TRUE(wait_until([&] { return row_count() >= c.rows; }, 5s));
    std::this_thread::sleep_for(kFast.settle + kFast.rescan);
    EXPECT_EQ(row_count(), c.rows);
  }
}

}  // namespace
}  // namespace watch_test
