// `start` on a folder of 25,000 photos: the command's answer time and its
// stages, in alternating rounds on fresh data folders.
//
//   bench_start [--photos N] [--rounds N]
//
// Each round runs `start` itself (scan, queue, job saved, engine and watcher
// started; the service address is unreachable, so the engine only retries
// in the background), then the same steps one by one with a timer each:
//   checks    the folder is a directory and can be listed
//   scan      scan_folder
//   delete    delete_completed
//   enqueue   one INSERT per photo, each committed on its own (required),
//             beside the same statement for the same rows in one transaction
//             (for the figure only: what the commits cost)
//   save      the job saved in the settings file
//   workers   start_engine and start_watcher
// and, after start, the watcher's first settled pass: every photo offered
// to the queue again, each insert ignored. A further start per round runs
// beside a thread that asks for the session over and over: how long
// `session` waited while the start queued its rows.
// Figures are min / median / max over the rounds, with the load average.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "common/log.hpp"
#include "core/api/client.hpp"
#include "core/engine/queue.hpp"
#include "core/scan/scan.hpp"
#include "src/commands/upload.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/upload/session_snapshot.hpp"
#include "src/upload/watcher_slot.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "bench_start: %s\n", msg.c_str());
  std::exit(1);
}

void build_folder(const std::string& root, int photos) {
  for (int i = 0; i < photos; ++i) {
    std::string dir = root + "/card" + std::to_string(i % 25);
    if (i < 25) fs::create_directories(dir);
    std::string path = dir + "/IMG_" + std::to_string(100000 + i) + ".JPG";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "0123456789abcdef", 16) != 16) die("cannot write " + path);
    ::close(fd);
  }
}

struct Fresh {
  support::QuietShell shell;
  app::App application{shell};
  std::shared_ptr<uc::UploadQueue> queue;
  explicit Fresh(const fs::path& data) {
    fs::create_directories(data);
    auto q = uc::open_queue((data / "queue.sqlite").string());
    if (!q.ok()) die(q.error().text());
    queue = *q;
    app::Settings settings;
    settings.api_base = "http://127.0.0.1:9";  // nothing listens: the engine retries in the background
    settings.token = "bench";
    application.state = std::make_shared<app::AppState>((data / "settings.json").string(), queue, settings);
  }
  ~Fresh() { (void)support::stop_workers(*application.state); }
};

}  // namespace

int main(int argc, char** argv) {
  uc::http_global_init();
  uc::log::init("off", false);
  int photos = 25000, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--photos" && i + 1 < argc) photos = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: %s [--photos N] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  support::TempDir work("bench-start-");
  const std::string folder = work / "photos";
  build_folder(folder, photos);
  (void)uc::scan_folder(folder, false);  // a warm cache for every round

  app::StartArgs args{folder, "w1", "Wedding", "f1", "Function", false, false};
  bench::Spread whole, checks, scan, del, enqueue, one_tx, save, workers, reoffer, session_longest, session_median;
  for (int r = 0; r < rounds; ++r) {
    {
      Fresh f(work / ("start-" + std::to_string(r)));
      auto t0 = Clock::now();
      auto res = app::start_upload(f.application, args);
      whole.add(ms_since(t0));
      if (!res.ok() || res->enqueued != static_cast<uint64_t>(photos)) die("start did not queue every photo");
    }
    {
      Fresh f(work / ("stages-" + std::to_string(r)));
      auto& state = *f.application.state;
      auto t0 = Clock::now();
      if (!fs::is_directory(folder) || !fs::directory_iterator(folder)->exists()) die("folder");
      checks.add(ms_since(t0));
      t0 = Clock::now();
      auto files = uc::scan_folder(folder, false);
      scan.add(ms_since(t0));
      if (!files.ok()) die(files.error().text());
      t0 = Clock::now();
      if (!f.queue->delete_completed().ok()) die("delete_completed");
      del.add(ms_since(t0));
      t0 = Clock::now();
      auto n = f.queue->enqueue(*files, args.function_id, args.wedding_id);
      enqueue.add(ms_since(t0));
      if (!n.ok() || *n != files->size()) die("enqueue");
      // What the watcher does about 2 s after start: it offers every photo
      // it has seen settle, all of them already queued (each insert ignored).
      t0 = Clock::now();
      auto again = f.queue->enqueue(*files, args.function_id, args.wedding_id);
      reoffer.add(ms_since(t0));
      if (!again.ok() || *again != 0) die("second enqueue");
      t0 = Clock::now();
      const app::JobInfo job = app::job_from_start_args(args);
      {
        app::JobChangeLock held(state);
        const app::JobChange change(held, app::JobEvent::Start);
        app::Guard settings(state.settings);
        settings->set_job(change, job);
        if (!settings->save(change).ok()) die("save");
      }
      save.add(ms_since(t0));
      t0 = Clock::now();
      if (!support::start_engine(state).ok()) die("start_engine");
      if (!support::start_watcher(state, job, nullptr).ok()) die("start_watcher");
      workers.add(ms_since(t0));
    }
    {
      // `session` asked for over and over while a start runs.
      Fresh f(work / ("session-" + std::to_string(r)));
      std::atomic<bool> started{false}, done{false};
      bench::Spread waits;
      std::thread reader([&] {
        while (!started.load()) std::this_thread::yield();
        while (!done.load()) {
          auto t0 = Clock::now();
          if (!app::session_snapshot(*f.application.state).ok()) die("session");
          waits.add(ms_since(t0));
        }
      });
      started = true;
      auto res = app::start_upload(f.application, args);
      done = true;
      reader.join();
      if (!res.ok() || res->enqueued != static_cast<uint64_t>(photos)) die("start did not queue every photo");
      session_longest.add(waits.max());
      session_median.add(waits.median());
    }
    {
      // The same rows in one transaction: what the per-row commits cost.
      Fresh f(work / ("one-tx-" + std::to_string(r)));
      auto files = uc::scan_folder(folder, false);
      auto t0 = Clock::now();
      (void)f.queue->with_db([](uc::sql::Db& db) { return db.exec("BEGIN"); });
      (void)f.queue->enqueue(*files, args.function_id, args.wedding_id);
      (void)f.queue->with_db([](uc::sql::Db& db) { return db.exec("COMMIT"); });
      one_tx.add(ms_since(t0));
    }
  }
  std::printf("start on %d photos, %d rounds, load average %s\n", photos, rounds, bench::load_average().c_str());
  std::printf("  start (the command's work, to its answer): %s\n", whole.text(" ms", "%.0f").c_str());
  std::printf("  stages one by one:\n");
  std::printf("    checks  %s\n", checks.text(" ms", "%.1f").c_str());
  std::printf("    scan    %s\n", scan.text(" ms", "%.0f").c_str());
  std::printf("    delete  %s\n", del.text(" ms", "%.1f").c_str());
  std::printf("    enqueue %s  (%.0f us per row, each row its own commit)\n", enqueue.text(" ms", "%.0f").c_str(),
              1e3 * enqueue.median() / photos);
  std::printf("            the same rows in one transaction: %s (for the figure only)\n",
              one_tx.text(" ms", "%.0f").c_str());
  std::printf("    save    %s\n", save.text(" ms", "%.1f").c_str());
  std::printf("    workers %s  (start_engine and start_watcher)\n", workers.text(" ms", "%.1f").c_str());
  std::printf("  session while a start ran: the longest answer %s, the median one %s\n",
              session_longest.text(" ms", "%.1f").c_str(), session_median.text(" ms", "%.2f").c_str());
  std::printf("  after start: the watcher's first settled pass offers every photo again (all ignored), holding\n"
              "  the queue lock for %s\n", reoffer.text(" ms", "%.0f").c_str());
  return 0;
}
