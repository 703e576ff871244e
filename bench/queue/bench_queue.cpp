// Queue store benchmarks, each side by side with its baseline in one run:
//
//  1. enqueue of N rows (25,000 at full size) with the store's per-row
//     commits, against the sqlite3 command-line tool inserting the same rows
//     in one transaction into a database with the same schema and modes;
//  2. queue_counts on a queue of M rows (100,000 at full size): CPU time of
//     one call, and the share of one core at two calls a second (the
//     progress ticker's rate), measured over a run of real ticks.
//
//   bench_queue [--full] [--rows N] [--count-rows M] [--ticks T] [--rounds R]
//
// The enqueue figures are min / median / max over R alternating rounds (3).
//
// Prints one line per figure and a summary; exits 0 (figures are reported,
// not asserted, so a busy machine cannot fail a build).
#include <fcntl.h>
#include <spawn.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/spread.hpp"
#include "core/engine/queue.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using support::to_seconds;
using support::thread_cpu_seconds;

std::string row_path(size_t i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "/media/card/DCIM/%03zu_WEDDING/IMG_%06zu.JPG", i / 1000, i);
  return buf;
}

// Runs `argv` with standard input from `input`; answers the wall time.
double run_timed(const std::vector<std::string>& argv, const std::string& input) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ) != 0) {
    std::perror("spawn sqlite3");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double t = to_seconds(Clock::now() - t0);
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "sqlite3 failed\n");
    std::exit(1);
  }
  return t;
}

struct Row {
  std::string path;
  uint64_t size;
  int64_t mtime;
};

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 2500, count_rows = 10000;
  int ticks = 6, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--full") {
      rows = 25000;
      count_rows = 100000;
      ticks = 20;
    } else if (a == "--rows" && i + 1 < argc) {
      rows = std::stoul(argv[++i]);
    } else if (a == "--count-rows" && i + 1 < argc) {
      count_rows = std::stoul(argv[++i]);
    } else if (a == "--ticks" && i + 1 < argc) {
      ticks = std::stoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--full] [--rows N] [--count-rows M] [--ticks T] [--rounds R]\n", argv[0]);
      return 2;
    }
  }
  support::TempDir tmp("bench-queue-");
  const fs::path dir = tmp.path();

  std::vector<Row> data;
  for (size_t i = 0; i < std::max(rows, count_rows); ++i)
    data.push_back({row_path(i), 1'000'000 + i * 7 % 9'000'000, 1'700'000'000 + static_cast<int64_t>(i)});

  // 1. enqueue against the sqlite3 tool in one transaction.
  {
    std::string sql_file = (dir / "insert.sql").string();
    {
      std::ofstream f(sql_file);
      f << "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n" << uc::kSchemaSql << "BEGIN;\n";
      for (size_t i = 0; i < rows; ++i)
        f << "INSERT OR IGNORE INTO files (path, size, mtime, function_id, wedding_id, status, created_at) VALUES ('"
          << data[i].path << "', " << data[i].size << ", " << data[i].mtime
          << ", 'fn-1', 'wd-1', 'queued', 1700000000);\n";
      f << "COMMIT;\n";
    }
    // Rounds alternate their order; each uses fresh database files.
    bench::Spread cli_s, ours_s, one_tx_s, ratio, one_tx_ratio;
    std::vector<Row> batch(data.begin(), data.begin() + rows);
    for (int r = 0; r < rounds; ++r) {
      const std::string tag = std::to_string(r);
      double cli = 0, ours = 0;
      for (int k = 0; k < 2; ++k) {
        if ((r + k) % 2 == 0) {
          cli = run_timed({"sqlite3", (dir / ("cli-" + tag + ".sqlite")).string()}, sql_file);
        } else {
          auto q = uc::open_queue((dir / ("ours-" + tag + ".sqlite")).string());
          if (!q.ok()) {
            std::fprintf(stderr, "open: %s\n", q.error().text().c_str());
            return 1;
          }
          auto t0 = Clock::now();
          auto n = (*q)->enqueue(batch, "fn-1", "wd-1");
          ours = to_seconds(Clock::now() - t0);
          if (!n.ok() || *n != rows) {
            std::fprintf(stderr, "enqueue failed\n");
            return 1;
          }
        }
      }
      // The same statement in one transaction shows what the per-row commits
      // cost (for the figure only; the store keeps one commit per row).
      auto q1 = uc::open_queue((dir / ("one-tx-" + tag + ".sqlite")).string());
      if (!q1.ok()) return 1;
      auto t1 = Clock::now();
      (void)(*q1)->with_db([](uc::sql::Db& db) { return db.exec("BEGIN"); });
      auto n1 = (*q1)->enqueue(batch, "fn-1", "wd-1");
      (void)(*q1)->with_db([](uc::sql::Db& db) { return db.exec("COMMIT"); });
      const double one_tx = to_seconds(Clock::now() - t1);
      if (!n1.ok() || *n1 != rows) {
        std::fprintf(stderr, "enqueue in one transaction failed\n");
        return 1;
      }
      cli_s.add(cli);
      ours_s.add(ours);
      one_tx_s.add(one_tx);
      ratio.add(ours / cli);
      one_tx_ratio.add(one_tx / cli);
    }
    std::printf("load average: %s\n", bench::load_average().c_str());
    std::printf("enqueue %zu rows: store (one commit per row) %s (%.1f us/row at the median)\n", rows,
                ours_s.text(" s", "%.3f").c_str(), ours_s.median() / rows * 1e6);
    std::printf("  sqlite3 CLI (one transaction) %s\n", cli_s.text(" s", "%.3f").c_str());
    std::printf("  ratio store / CLI %s (target 2x)\n", ratio.text("x").c_str());
    std::printf("  the store's statement in one transaction %s, ratio to the CLI %s\n",
                one_tx_s.text(" s", "%.3f").c_str(), one_tx_ratio.text("x").c_str());
  }

  // 2. queue_counts on a large queue.
  {
    auto q = uc::open_queue((dir / "counts.sqlite").string());
    std::vector<Row> big(data.begin(), data.begin() + count_rows);
    // Fill in one transaction (the benchmark's set-up, not a figure).
    auto fill = (*q)->with_db([&](uc::sql::Db& db) { return db.exec("BEGIN"); });
    if (fill.ok() && (*q)->enqueue(big, "fn-1", "wd-1").ok())
      fill = (*q)->with_db([](uc::sql::Db& db) {
        auto st = db.exec("UPDATE files SET status='completed', put_completed=1 WHERE id % 3 = 0");
        if (st.ok()) st = db.exec("UPDATE files SET status='failed', error='upload: x' WHERE id % 17 = 0");
        if (st.ok()) st = db.exec("COMMIT");
        return st;
      });
    if (!fill.ok()) {
      std::fprintf(stderr, "fill: %s\n", fill.error().text().c_str());
      return 1;
    }
    // The first count builds the connection's tally with one full scan.
    double f0 = thread_cpu_seconds();
    auto first = (*q)->counts();
    double first_cpu = thread_cpu_seconds() - f0;
    if (!first.ok() || first->total != count_rows) {
      std::fprintf(stderr, "counts wrong\n");
      return 1;
    }
    const int calls = 200;
    double c0 = thread_cpu_seconds();
    for (int i = 0; i < calls; ++i) (void)(*q)->counts();
    double per_call_cpu = (thread_cpu_seconds() - c0) / calls;

    // Real ticks at two a second while rows move as an engine moves them
    // (the moves themselves are the engine's cost, not the ticker's).
    double tick_cpu = 0;
    auto tw0 = Clock::now();
    for (int i = 0; i < ticks; ++i) {
      std::this_thread::sleep_until(tw0 + std::chrono::milliseconds(500) * (i + 1));
      int64_t id = 2 + 3 * i;  // a queued row
      (void)(*q)->mark_reserved(id, "p", "k", "u");
      (void)(*q)->mark_uploading(id);
      (void)(*q)->mark_uploaded(id);
      double t0 = thread_cpu_seconds();
      (void)(*q)->counts();
      tick_cpu += thread_cpu_seconds() - t0;
    }
    double wall = to_seconds(Clock::now() - tw0);

    // A second instance of the program writing to the same file makes the
    // next count scan the table again.
    auto other = uc::open_queue((dir / "counts.sqlite").string());
    std::vector<Row> extra{{"/other/instance.jpg", 1, 1}};
    (void)(*other)->enqueue(extra, "fn-1", "wd-1");
    double r0 = thread_cpu_seconds();
    auto after = (*q)->counts();
    double recount_cpu = thread_cpu_seconds() - r0;
    if (!after.ok() || after->total != count_rows + 1) {
      std::fprintf(stderr, "recount wrong\n");
      return 1;
    }
    std::printf("queue_counts on %zu rows: %.3f ms CPU per call; at 2 calls/s %.3f%% of one core; over %d real ticks "
                "with rows moving: %.3f%% (target < 5%%); first call / after another process wrote: %.1f / %.1f ms "
                "(full scan)\n",
                count_rows, per_call_cpu * 1e3, per_call_cpu * 2 * 100, ticks, tick_cpu / wall * 100,
                first_cpu * 1e3, recount_cpu * 1e3);
  }
  return 0;
}
