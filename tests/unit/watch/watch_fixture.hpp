// Shared helpers of the watcher tests: a private temporary tree, a real
// queue store in it, files written on disk, and waiting on conditions with a
// time limit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/engine/queue.hpp"
#include "core/src/engine/sqlite.hpp"

namespace watch_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `pred` every 20 ms until it holds or `limit` has passed.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline void append_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << bytes;
}

struct Row {
  std::string path;
  uint64_t size;
  std::string function_id;
  std::string wedding_id;
};

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarvix-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    folder = root + "/photos";
    std::filesystem::create_directories(folder);
    auto q = uc::open_queue(root + "/queue.sqlite");
    ASSERT_TRUE(q.ok()) << q.error().text();
    queue = *q;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  std::vector<Row> rows() {
    return queue->with_db([](uc::sql::Db& db) {
      std::vector<Row> out;
      auto st = uc::sql::Stmt::prepare(db, "SELECT path, size, function_id, wedding_id FROM files ORDER BY id");
      if (!st.ok()) return out;
      while (true) {
        auto r = st->step();
        if (!r.ok() || !*r) break;
        out.push_back(Row{st->text(0), uint64_t(st->i64(1)), st->text(2), st->text(3)});
      }
      return out;
    });
  }
  size_t row_count() { return rows().size(); }

  std::string root;
  std::string folder;
  std::shared_ptr<uc::UploadQueue> queue;
};

}  // namespace watch_test
