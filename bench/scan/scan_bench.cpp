// Folder scan at its limits against `find DIR -type f -printf '%s\n' | wc -l`
// on the same tree, side by side in one run.
//
//   bench_scan [--keep DIR] [--rounds N] [--max-ratio R]
//
// Builds a tree of 99,000 entries below the chosen folder (1,100 nested
// folders, 25,000 photos, 72,900 other files), then alternates the two
// walks N times (default 7) with a warm cache and compares the medians.
// Exits 1 when the scan's median exceeds R (default 1.5) times find's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/scan/scan.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTop = 100;
constexpr int kSub = 10;           // 100 + 1,000 folders
constexpr int kPhotos = 25000;
constexpr int kEntries = 99000;    // below the chosen folder

void touch(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  if (bytes) {
    std::string data(bytes, 'x');
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::exit(2);
  }
  ::close(fd);
}

void build_tree(const std::string& root) {
  std::vector<std::string> leaves;
  for (int t = 0; t < kTop; ++t) {
    std::string top = root + "/day" + std::to_string(t);
    fs::create_directories(top);
    for (int s = 0; s < kSub; ++s) {
      std::string sub = top + "/card" + std::to_string(s);
      fs::create_directories(sub);
      leaves.push_back(sub);
    }
  }
  const int files = kEntries - kTop - kTop * kSub;
  for (int i = 0; i < files; ++i) {
    const std::string& dir = leaves[static_cast<size_t>(i) % leaves.size()];
    std::string name = "IMG_" + std::to_string(100000 + i);
    // Exactly kPhotos photos spread evenly; the rest are sidecars, RAWs
    // (not asked for) and other files.
    const long a = static_cast<long>(i) * kPhotos / files, b = static_cast<long>(i + 1) * kPhotos / files;
    bool photo = a != b;
    name += photo ? ".JPG" : (i % 4 == 1 ? ".xmp" : (i % 4 == 2 ? ".CR2" : ".txt"));
    touch(dir + "/" + name, photo ? 16 : 1);
  }
}

double run_find(const std::string& root, long& lines) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const char* argv[] = {"find", root.c_str(), "-type", "f", "-printf", "%s\\n", nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) std::exit(2);
  ::close(fds[1]);
  // What `wc -l` does: count the line breaks.
  lines = 0;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) lines += std::count(buf, buf + n, '\n');
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double run_scan(const std::string& root, size_t& photos) {
  auto t0 = Clock::now();
  auto r = uc::scan_folder(root, false);
  auto t1 = Clock::now();
  if (!r.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().text().c_str());
    std::exit(2);
  }
  photos = r->size();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 7;
  double max_ratio = 1.5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--max-ratio" && i + 1 < argc) max_ratio = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--keep DIR] [--rounds N] [--max-ratio R]\n", argv[0]);
      return 2;
    }
  }

  std::optional<support::TempDir> tmp;  // removed at the end unless --keep names the tree
  if (keep.empty()) tmp.emplace("bench-scan-");
  const std::string root = tmp ? tmp->path() : keep;
  if (!fs::exists(root + "/day0")) {
    auto t0 = Clock::now();
    build_tree(root);
    std::printf("built tree in %.0f ms: %d entries, %d photos\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), kEntries, kPhotos);
  }

  // One untimed pass of each so both start from a warm cache.
  long lines = 0;
  size_t photos = 0;
  run_find(root, lines);
  run_scan(root, photos);

  std::vector<double> find_ms, scan_ms;
  for (int i = 0; i < rounds; ++i) {
    find_ms.push_back(run_find(root, lines));
    scan_ms.push_back(run_scan(root, photos));
  }
  const double f = median(find_ms), s = median(scan_ms);
  const double ratio = s / f;
  std::printf("find -type f -printf '%%s\\n' | wc -l : median %7.1f ms  (%ld files)\n", f, lines);
  std::printf("scan_folder                       : median %7.1f ms  (%zu photos)\n", s, photos);
  std::printf("ratio scan/find: %.2f (target <= %.2f)\n", ratio, max_ratio);

  if (photos != static_cast<size_t>(kPhotos)) {
    std::fprintf(stderr, "expected %d photos\n", kPhotos);
    return 1;
  }
  // A ratio of 0 reports without judging: CI runs this beside other suites,
  // where a timing verdict would only measure the machine's load.
  return max_ratio <= 0 || ratio <= max_ratio ? 0 : 1;
}
