// What the backup's tests share: a card and two drives in a folder of their
// own, the names left on a drive, and the lines of a checksum list.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup.hpp"
#include "tests/support/files.hpp"
#include "tests/support/processes.hpp"
#include "tests/support/temp_dir.hpp"

namespace backup_test {

namespace fs = std::filesystem;
using namespace uc::backup;

inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  support::write_file(p, bytes);
}

// Every name below `dir`, relative to it, sorted.
inline std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

using support::threads_named;

struct Card : ::testing::Test {
  support::TempDir dir{"backup-copy-"};
  fs::path card = dir / "card";
  fs::path d1 = dir / "drive1/Wedding";
  fs::path d2 = dir / "drive2/Wedding";
  std::atomic<bool> stop{false};
  std::vector<BackupProgress> progress;
  ProgressFn on_progress = [this](const BackupProgress& p) { progress.push_back(p); };

  void SetUp() override {
    fs::create_directories(dir / "drive1");
    fs::create_directories(dir / "drive2");
  }
  uc::Result<BackupReport> run(std::vector<fs::path> dests, const BackupHooks* hooks = nullptr) {
    std::vector<std::string> d;
    for (auto& p : dests) d.push_back(p.string());
    return back_up_card(card.string(), d, stop, on_progress, hooks);
  }
  // A card of its own for case `n` of a table, with a three-chunk file and a
  // small one, and two fresh destinations.
  void case_card(int n) {
    card = dir / ("card" + std::to_string(n));
    d1 = dir / "drive1" / ("Wedding" + std::to_string(n));
    d2 = dir / "drive2" / ("Wedding" + std::to_string(n));
    put(card / "a.raw", std::string(3 * kChunk, 'r'));
    put(card / "b.jpg", "bravo");
  }
  void five_files() {
    for (int i = 1; i <= 5; ++i) put(card / ("IMG_000" + std::to_string(i) + ".JPG"), std::string(1000 + i, 'a' + i));
  }
};

}  // namespace backup_test
