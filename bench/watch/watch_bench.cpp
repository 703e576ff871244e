// Folder watcher figures, each beside a baseline measured in the same run:
//
//  1. Latency from a photo's last write to its queue row and to the start of
//     its upload (reservation and PUT), with the callback of `start` (which
//     wakes the engine) beside that of `resume_pending` (which leaves the
//     rows to the idle engine's next look). The settle rule puts the floor at
//     2.0 s.
//  2. CPU time of the watcher thread over an idle folder of 5,000 photos,
//     beside the same watcher over an empty folder, over a minute.
//
// The latency samples of the two callbacks alternate, one of each a round.
//
//   bench_watch            full run (10 latency samples each, 60 s of CPU)
//   bench_watch --quick    short run for CI (3 samples each, 10 s of CPU)
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/queue.hpp"
#include "core/watch/watcher.hpp"
#include "src/upload/watcher_slot.hpp"
#include "src/upload/engine_slot.hpp"
#include "src/dispatch/app.hpp"
#include "src/state/app_state.hpp"
#include "tests/support/workers.hpp"
#include "tests/support/files.hpp"
#include "tests/support/quiet_shell.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A service that answers at once and notes when each file's reservation and
// PUT began.
class TimingApi final : public uc::UploadApi {
 public:
  uc::Result<std::vector<uc::UploadSlot>> reserve(const std::string&,
                                                  const std::vector<uc::ReserveItem>& items) override {
    auto now = Clock::now();
    std::vector<uc::UploadSlot> slots;
    std::lock_guard lk(mu_);
    for (const auto& it : items) {
      reserved_.emplace(it.filename, now);
      slots.push_back(uc::UploadSlot{"ph-" + it.filename, it.filename, "http://127.0.0.1:9/" + it.filename,
                                     "k/" + it.filename});
    }
    return slots;
  }
  uc::Status put(const std::string& url, const std::string& path, const std::string&, uint64_t size,
                 std::shared_ptr<std::atomic<uint64_t>> counter) override {
    auto now = Clock::now();
    {
      std::lock_guard lk(mu_);
      put_.emplace(fs::path(path).filename().string(), now);
    }
    *counter += size;
    return {};
  }
  uc::Result<uc::CompleteOut> complete(const std::vector<std::string>&) override { return uc::CompleteOut{}; }

  std::optional<Clock::time_point> put_at(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = put_.find(name);
    if (it == put_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<Clock::time_point> reserved_at(const std::string& name) {
    std::lock_guard lk(mu_);
    auto it = reserved_.find(name);
    if (it == reserved_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> reserved_, put_;
};

// Polls every 2 ms: the poll's own delay is part of what is measured.
template <class Pred>
bool wait_for(Pred&& pred, std::chrono::milliseconds limit) {
  return support::wait_until(pred, limit, 2ms);
}

struct Stats {
  double min = 0, median = 0, max = 0;
};
Stats summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

// On-CPU nanoseconds of the thread named `name` (the first one found).
std::optional<uint64_t> thread_cpu_ns(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  std::optional<uint64_t> out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream sched(base + "/schedstat");
    uint64_t run_ns = 0;
    if (sched >> run_ns) out = run_ns;
    break;
  }
  closedir(d);
  return out;
}

struct LatencyResult {
  std::vector<double> to_row, to_reserve, to_put;
  bool ok = true;
};

// `phase` shifts the first photo against the idle engine's naps, so rounds
// of one photo each do not all meet the engine at the same moment.
LatencyResult measure_latency(app::WatchStarter starter, int samples, int phase = 0) {
  LatencyResult res;
  support::TempDir tmp("tarvix-watch-bench-");
  const std::string root = tmp.path();
  const std::string folder = root + "/export";
  fs::create_directories(folder);
  auto q = uc::open_queue(root + "/queue.sqlite");
  if (!q.ok()) {
    fprintf(stderr, "queue: %s\n", q.error().text().c_str());
    exit(1);
  }
  support::QuietShell shell;
  app::App application(shell);
  application.state = std::make_shared<app::AppState>(root + "/settings.json", *q, app::Settings{});
  app::AppState& state = *application.state;
  auto api = std::make_shared<TimingApi>();
  if (!support::start_engine_with(state, api).ok()) exit(1);

  std::atomic<uint64_t> rows{0};
  std::mutex mu;
  std::vector<Clock::time_point> row_times;
  uc::EnqueueCallback inner = app::enqueue_callback(application, starter);
  uc::EnqueueCallback cb = [&](uint64_t n) {
    {
      std::lock_guard lk(mu);
      row_times.push_back(Clock::now());
    }
    rows += n;
    inner(n);
  };
  app::JobInfo job;
  job.folder = folder;
  job.function_id = "fn";
  job.wedding_id = "wed";
  if (!support::start_watcher(state, job, cb).ok()) exit(1);
  std::this_thread::sleep_for(500ms + std::chrono::milliseconds(211 * phase % 750));

  for (int i = 0; i < samples; ++i) {
    const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
    const std::string path = folder + "/" + name;
    // Written in three pieces, as an exporter does.
    for (int piece = 0; piece < 3; ++piece) {
      const std::string bytes(64 * 1024, char('a' + piece));
      if (piece == 0)
        support::write_file(path, bytes);
      else
        support::append_file(path, bytes);
      if (piece < 2) std::this_thread::sleep_for(120ms);
    }
    const auto last_write = Clock::now();
    const uint64_t want = uint64_t(i) + 1;
    if (!wait_for([&] { return rows.load() >= want; }, 20s) ||
        !wait_for([&] { return api->put_at(name).has_value(); }, 20s)) {
      res.ok = false;
      break;
    }
    Clock::time_point row_at;
    {
      std::lock_guard lk(mu);
      row_at = row_times.back();
    }
    res.to_row.push_back(ms(row_at - last_write));
    res.to_reserve.push_back(ms(*api->reserved_at(name) - last_write));
    res.to_put.push_back(ms(*api->put_at(name) - last_write));
    // Photos arrive apart from each other, so each wait starts from idle.
    std::this_thread::sleep_for(700ms + std::chrono::milliseconds(97 * i % 300));
  }
  (void)support::stop_workers(state);
  return res;
}

struct CpuResult {
  double percent = -1;
  uint64_t queued = 0;
};

CpuResult measure_idle_cpu(int photos, std::chrono::seconds window) {
  CpuResult res;
  support::TempDir tmp("tarvix-watch-bench-");
  const std::string root = tmp.path();
  const std::string folder = root + "/export";
  fs::create_directories(folder);
  // An export tree: 10 folders of photos.
  for (int i = 0; i < photos; ++i) {
    std::string dir = folder + "/day" + std::to_string(i % 10);
    if (i < 10) fs::create_directories(dir);
    support::write_file(dir + "/IMG_" + std::to_string(10000 + i) + ".jpg", std::string(1024, 'x'));
  }
  auto q = uc::open_queue(root + "/queue.sqlite");
  if (!q.ok()) exit(1);
  std::atomic<uint64_t> rows{0};
  auto w = uc::spawn_watcher(uc::WatchJob{folder, "fn", "wed", false}, *q, [&](uint64_t n) { rows += n; });
  if (!w.ok()) exit(1);
  if (!wait_for([&] { return rows.load() >= uint64_t(photos); }, 120s)) {
    fprintf(stderr, "only %llu of %d photos were queued\n", (unsigned long long)rows.load(), photos);
    exit(1);
  }
  std::this_thread::sleep_for(1s);  // past the cycle that queued them
  res.queued = rows.load();
  auto c0 = thread_cpu_ns("uploader-watch");
  auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  auto c1 = thread_cpu_ns("uploader-watch");
  auto t1 = Clock::now();
  if (c0 && c1) res.percent = 100.0 * double(*c1 - *c0) / double(std::chrono::nanoseconds(t1 - t0).count());
  (*w)->stop();
  return res;
}

void print_latency(const char* label, const LatencyResult& r) {
  auto row = summarize(r.to_row), res = summarize(r.to_reserve), put = summarize(r.to_put);
  printf("  %-34s row %6.0f / %6.0f / %6.0f   reserve %6.0f / %6.0f / %6.0f   put %6.0f / %6.0f / %6.0f\n", label,
         row.min, row.median, row.max, res.min, res.median, res.max, put.min, put.median, put.max);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  const int samples = quick ? 3 : 10;
  const auto window = quick ? std::chrono::seconds(10) : std::chrono::seconds(60);

  printf("Latency from a photo's last write, ms (min / median / max, %d photos each, one photo of each kind "
         "per round, the order alternating)\n",
         samples);
  LatencyResult with_wake, without_wake;
  for (int i = 0; i < samples; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool wake = (i + k) % 2 == 0;
      auto r = measure_latency(wake ? app::WatchStarter::Start : app::WatchStarter::ResumePending, 1, i);
      LatencyResult& into = wake ? with_wake : without_wake;
      into.ok = into.ok && r.ok;
      into.to_row.insert(into.to_row.end(), r.to_row.begin(), r.to_row.end());
      into.to_reserve.insert(into.to_reserve.end(), r.to_reserve.begin(), r.to_reserve.end());
      into.to_put.insert(into.to_put.end(), r.to_put.begin(), r.to_put.end());
    }
  }
  printf("  load average %s\n", bench::load_average().c_str());
  print_latency("start (wakes the engine)", with_wake);
  print_latency("resume_pending (baseline, no wake)", without_wake);
  printf("  settle rule floor: 2000 ms\n");

  printf("CPU of the watcher thread over an idle folder, %lld s window (%% of one core)\n",
         (long long)window.count());
  auto empty = measure_idle_cpu(0, window);
  auto full = measure_idle_cpu(5000, window);
  printf("  %-34s %.3f %%\n", "empty folder (baseline)", empty.percent);
  printf("  %-34s %.3f %%  (%llu photos queued before the window)\n", "5,000 photos in 10 folders",
         full.percent, (unsigned long long)full.queued);
  printf("  load average %s\n", bench::load_average().c_str());

  bool ok = with_wake.ok && without_wake.ok && full.percent >= 0;
  if (!ok) fprintf(stderr, "a measurement did not complete\n");
  return ok ? 0 : 1;
}
