// One pass of each background ticker on a real queue file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "core/src/common/log.hpp"
#include "core/src/engine/queue.hpp"
#include "src/lib/app.hpp"
#include "src/lib/tickers.hpp"
#include "src/state/app_state.hpp"

namespace fs = std::filesystem;

namespace {

// Shell services whose dialogs all answer with nothing and whose emit keeps each event with its
// payload, so a test can read what a tick sent.
class RecordingShell final : public app::ShellServices {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, uc::Json>> events;
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> choose_file(const std::string&, const std::string&,
                                         const std::vector<std::string>&) override {
    return std::nullopt;
  }
  uc::Status open_uri(const std::string&) override { return {}; }
  uc::Status reveal_path(const std::string&) override { return {}; }
  // The lock lets emit be called from any thread; the test reads events only after a tick has
  // returned.
  void emit(const std::string& event, const uc::Json& payload) override {
    std::lock_guard lk(mu);
    events.emplace_back(event, payload);
  }
};

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; the
    // destructor removes the whole tree.
    char tmpl[] = "/tmp/ticker-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(Tickers, ProgressPassEmitsOrWarns) {
  // Logging at "warn" lets the progress warning checked at the end reach stderr.
  uc::log::init("warn", false);
  TempDir dir;
  auto q = uc::open_queue((dir.path / "queue.sqlite").string());
  ASSERT_TRUE(q.ok());
  std::vector<uc::NewRow> rows{{"/a.jpg", 10, 1}, {"/b.jpg", 20, 1}};
  ASSERT_EQ(*(*q)->enqueue_rows(rows, "f1", "w1"), 2u);
  RecordingShell shell;
  app::App application(shell);
  app::progress_tick(application);  // no state registered yet: nothing happens
  EXPECT_TRUE(shell.events.empty());

  // With state attached the tick reads the queue: two queued rows of 10 and 20 bytes give queued 2
  // and bytes_total 30.
  application.state = std::make_shared<app::AppState>((dir.path / "settings.json").string(), *q, app::Settings{});
  app::progress_tick(application);
  ASSERT_EQ(shell.events.size(), 1u);
  EXPECT_EQ(shell.events[0].first, "upload-progress");
  EXPECT_EQ(shell.events[0].second["queued"], 2);
  EXPECT_EQ(shell.events[0].second["bytes_total"], 30);

  // A queue that cannot be read: a warning and no event.
  (void)(*q)->with_db([](uc::sql::Db& db) { return db.exec("UPDATE files SET status='lost' WHERE path='/a.jpg'"); });
  // Stderr is captured because the unknown status shows only as a log warning.
  testing::internal::CaptureStderr();
  app::progress_tick(application);
  std::string err = testing::internal::GetCapturedStderr();
  // Still one event: the failed tick emitted nothing.
  EXPECT_EQ(shell.events.size(), 1u);
  EXPECT_NE(err.find("lumbra_uploader_lib] progress: unknown status lost"), std::string::npos) << err;
}

}  // namespace
