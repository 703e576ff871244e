// A second `start` soon after the last job's photos were all sent, in
// process against the fake studio service on loopback: the last job's
// watcher must not queue its photos again once the start has deleted their
// completed rows.
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/api/client.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "core/watch/watcher.hpp"
#include "src/commands/upload.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/watcher_slot.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/app_data.hpp"
#include "tests/support/files.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

class SecondStart : public ::testing::Test {
 protected:
  void SetUp() override {
    uc::http_global_init();
    fake = std::make_unique<fake::FakeStudio>(std::vector<std::string>{"--no-tls"});
    data = std::make_unique<support::DataHome>(root + "/data");
    auto q = uc::open_queue(data->queue_path());
    ASSERT_TRUE(q.ok()) << q.error().text();
    queue = *q;
    application.state =
        std::make_shared<app::AppState>(data->settings_path(), queue, support::signed_in(fake->http_base()));
  }
  void TearDown() override {
    if (application.state) (void)support::stop_workers(*application.state);
  }

  app::StartArgs args(const std::string& folder, const std::string& function_id) {
    auto a = support::wedding_job<app::StartArgs>(folder);
    a.function_id = function_id;
    return a;
  }
  void make_photos(const std::string& folder, const std::string& prefix) {
    std::filesystem::create_directories(folder);
    for (int i = 0; i < 6; ++i) {
      const std::string name = prefix + std::to_string(i) + ".jpg";
      support::write_file(folder + "/" + name, std::string(3000, char('a' + i)) + name);
    }
  }
  uc::QueueCounts counts() {
    auto c = queue->counts();
    return c.ok() ? *c : uc::QueueCounts{};
  }

  support::TempDir tmp{"tarvix-second-start-"};
  const std::string root = tmp.path();
  std::unique_ptr<fake::FakeStudio> fake;
  std::unique_ptr<support::DataHome> data;
  std::shared_ptr<uc::UploadQueue> queue;
  support::QuietShell shell;
  app::App application{shell};
};

// The last job's watcher hands on its first settled list only once the
// start has deleted the completed rows (or it has been taken out of its
// slot), the moment that used to fall inside the start's engine step. After
// the second start the service holds each photo once, under its own job.
TEST_F(SecondStart, TheLastJobsPhotosAreSentOnce) {
  const std::string a = root + "/a", b = root + "/b";
  make_photos(a, "a");
  make_photos(b, "b");
  app::AppState& state = *application.state;

  auto first = app::start_upload(application, args(a, "f1"));
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE(support::wait_until([&] { return counts().completed == 6; }, 60s)) << counts().completed;

  // The last job's watcher, its first settled list held at the sink.
  std::atomic<uc::WatcherHandle*> in_slot{nullptr};
  std::atomic<bool> held{false}, handed_on{false};
  uc::EnqueueSink sink = [&](const std::vector<uc::ScannedFile>& files) -> uc::Result<std::uint64_t> {
    held = true;
    support::wait_until([&] {
      if (counts().completed == 0) return true;
      uc::WatcherHandle* me = in_slot.load();
      return me && state.watcher.with([&](const auto& w) { return w.get() != me; });
    }, 60s, 5ms);
    handed_on = true;
    return queue->enqueue(files, "f1", "w1");
  };
  auto watcher = uc::spawn_watcher(uc::WatchJob{a, "f1", "w1", false}, std::move(sink), nullptr,
                                   uc::WatchTimings{50ms, 20ms, 200ms});
  ASSERT_TRUE(watcher.ok()) << watcher.error().text();
  state.watcher.set(*watcher);  // the start's own watcher of `a` is stopped
  in_slot = watcher->get();
  watcher->reset();
  ASSERT_TRUE(support::wait_until([&] { return held.load(); }, 30s));

  auto second = app::start_upload(application, args(b, "f2"));
  ASSERT_TRUE(second.ok()) << second.error().text();
  EXPECT_EQ(second->enqueued, 6u);
  EXPECT_TRUE(handed_on.load()) << "the last job's watcher never handed its list on";
  uc::QueueCounts last;
  ASSERT_TRUE(support::wait_until([&] {
    last = counts();
    return last.queued + last.reserved + last.uploading + last.uploaded == 0 && last.completed == last.total;
  }, 60s)) << last.total << " rows, " << last.completed << " completed";

  std::map<std::string, std::vector<std::string>> stored;  // file name -> functions
  const uc::Json uploads = fake->uploads();
  for (auto& [key, u] : uploads.items()) {
    // Keys are "uploads/{function}/{photo}".
    stored[u["filename"].get<std::string>()].push_back(key.substr(8, key.find('/', 8) - 8));
  }
  EXPECT_EQ(stored.size(), 12u);
  for (auto& [name, functions] : stored) {
    const std::string own = name[0] == 'a' ? "f1" : "f2";
    EXPECT_EQ(functions, std::vector<std::string>{own}) << name << " stored " << functions.size() << " times";
  }
}

}  // namespace
