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

#include "core/engine/queue.hpp"
#include "core/engine/sqlite.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace watch_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using support::append_file;
using support::wait_until;  // polls every 20 ms
using support::write_file;

// One queue row as rows() reads it back, with fields in the order of its SELECT.
struct Row {
  std::string path;
  uint64_t size;
  std::string function_id;
  std::string wedding_id;
};

class TempTree : public ::testing::Test {
 protected:
  // The photos folder and the queue store both live under the test's own root, so no two tests
  // share a store.
  void SetUp() override {
    folder = root + "/photos";
    std::filesystem::create_directories(folder);
    auto q = uc::open_queue(root + "/queue.sqlite");
    ASSERT_TRUE(q.ok()) << q.error().text();
    queue = *q;
  }

  // Rows come back in id order, that is, in insertion order. A failed prepare gives an empty list,
  // and a failed step ends the loop early.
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
  // Reads every row on each call, which is what the polling waits in the tests use.
  size_t row_count() { return rows().size(); }

  // tmp must stay declared before root, since root is set from tmp.path() and members are built in
  // declaration order.
  support::TempDir tmp{"tarvix-watch-"};
  const std::string root = tmp.path();
  std::string folder;
  std::shared_ptr<uc::UploadQueue> queue;
};

}  // namespace watch_test
