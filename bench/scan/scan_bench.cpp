// Folder scan at its limits against find(1) on the same tree, side by side.
//
//   bench_scan [--keep DIR] [--rounds N] [--cold-rounds N] [--max-ratio R]
//
// Builds a tree of 99,000 entries below the chosen folder (1,100 nested
// folders, 25,000 photos, 72,900 other files). Each round runs, in an order
// that rotates from round to round, with a warm cache:
//   - bare listing:  find DIR -type f | wc -l
//   - the same work: find DIR -type f \( -iname '*.jpg' -o ... \) -printf '%s %T@ %p\n'
//     (list everything, read each photo's size and date)
//   - scan_folder
// and prints each ratio as min / median / max over the rounds. Then, where
// the machine lets the caches be dropped, cold rounds (the caches dropped
// before every run, the order rotating): find DIR -type f -printf
// '%s %T@\n' (every file's metadata), the same find doing the scan's reads,
// and scan_folder. Every round checks the scan's list against find's: the same
// paths, sizes and dates, in path order. Exits 1 on a wrong list, or when
// --max-ratio R is given (> 0) and the warm median against the bare
// listing exceeds R.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/caches.hpp"
#include "bench/spread.hpp"
#include "common/fs.hpp"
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

// Runs find with `args` after the folder; returns the time to its end and
// its output.
double run_find(const std::string& root, const std::vector<std::string>& args, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(2);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv{const_cast<char*>("find"), const_cast<char*>(root.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  out.clear();
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &fa, nullptr, argv.data(), environ) != 0) std::exit(2);
  ::close(fds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(2);
  }
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The bare listing: what `find DIR -type f | wc -l` does (count the lines).
double run_find_bare(const std::string& root, long& lines) {
  std::string out;
  double ms = run_find(root, {"-type", "f"}, out);
  lines = std::count(out.begin(), out.end(), '\n');
  return ms;
}

// find doing the scan's work: every entry listed, each photo's size and date read.
double run_find_same(const std::string& root, std::vector<uc::ScannedFile>& files) {
  std::vector<std::string> args{"-name", ".*", "-prune", "-o", "-type", "f", "("};
  for (size_t i = 0; i < uc::PHOTO_EXTENSIONS.size(); ++i) {
    if (i) args.push_back("-o");
    args.push_back("-iname");
    args.push_back("*." + std::string(uc::PHOTO_EXTENSIONS[i]));
  }
  for (const char* a : {")", "-size", "+0c", "-printf", "%s %T@ %p\\n"}) args.emplace_back(a);
  std::string out;
  double ms = run_find(root, args, out);
  files.clear();
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    pos = end + 1;
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    files.push_back({line.substr(b + 1), std::stoull(line.substr(0, a)),
                     static_cast<int64_t>(std::floor(std::stod(line.substr(a + 1, b - a - 1))))});
  }
  return ms;
}

// Every file's size and date, as find reads them: one line per file.
double run_find_metadata(const std::string& root, long& lines) {
  std::string out;
  double ms = run_find(root, {"-type", "f", "-printf", "%s %T@\\n"}, out);
  lines = std::count(out.begin(), out.end(), '\n');
  return ms;
}

double run_scan(const std::string& root, std::vector<uc::ScannedFile>& files) {
  auto t0 = Clock::now();
  auto r = uc::scan_folder(root, false);
  auto t1 = Clock::now();
  if (!r.ok()) {
    std::fprintf(stderr, "scan failed: %s\n", r.error().text().c_str());
    std::exit(2);
  }
  files = std::move(r).value();
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// The scan's list must be find's list (same paths, sizes, dates) in path order.
bool same_result(const std::vector<uc::ScannedFile>& scan, std::vector<uc::ScannedFile> find) {
  std::sort(find.begin(), find.end(),
            [](const uc::ScannedFile& a, const uc::ScannedFile& b) { return uc::fs::path_less(a.path, b.path); });
  if (scan == find) return true;
  std::fprintf(stderr, "the scan's list differs from find's (%zu against %zu files)\n", scan.size(), find.size());
  for (size_t i = 0; i < std::min(scan.size(), find.size()); ++i)
    if (!(scan[i] == find[i])) {
      std::fprintf(stderr, "first difference at %zu: %s %llu %lld / %s %llu %lld\n", i, scan[i].path.c_str(),
                   (unsigned long long)scan[i].size, (long long)scan[i].mtime, find[i].path.c_str(),
                   (unsigned long long)find[i].size, (long long)find[i].mtime);
      break;
    }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  std::string keep;
  int rounds = 9;
  int cold_rounds = -1;  // as many as the warm rounds
  double max_ratio = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) keep = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cold-rounds" && i + 1 < argc) cold_rounds = std::max(0, std::atoi(argv[++i]));
    else if (a == "--max-ratio" && i + 1 < argc) max_ratio = std::atof(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--keep DIR] [--rounds N] [--cold-rounds N] [--max-ratio R]\n", argv[0]);
      return 2;
    }
  }
  if (cold_rounds < 0) cold_rounds = rounds;

  std::optional<support::TempDir> tmp;  // removed at the end unless --keep names the tree
  if (keep.empty()) tmp.emplace("bench-scan-");
  const std::string root = tmp ? tmp->path() : keep;
  if (!fs::exists(root + "/day0")) {
    auto t0 = Clock::now();
    build_tree(root);
    std::printf("built tree in %.0f ms: %d entries, %d photos\n",
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count(), kEntries, kPhotos);
  }

  // One untimed pass of each so all start from a warm cache.
  long lines = 0;
  std::vector<uc::ScannedFile> scanned, found;
  run_find_bare(root, lines);
  run_find_same(root, found);
  run_scan(root, scanned);

  bench::Spread bare_ms, same_ms, scan_ms, vs_bare, vs_same;
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    double b = 0, f = 0, s = 0;
    // Rotate the order so none of the three always runs first or last.
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0: b = run_find_bare(root, lines); break;
        case 1: f = run_find_same(root, found); break;
        case 2: s = run_scan(root, scanned); break;
      }
    }
    ok = ok && lines == kEntries - kTop - kTop * kSub && scanned.size() == static_cast<size_t>(kPhotos) &&
         same_result(scanned, found);
    bare_ms.add(b);
    same_ms.add(f);
    scan_ms.add(s);
    vs_bare.add(s / b);
    vs_same.add(s / f);
  }
  std::printf("load average: %s\n", bench::load_average().c_str());
  std::printf("find -type f | wc -l (bare listing)     : %s (%ld files)\n", bare_ms.text(" ms", "%.1f").c_str(), lines);
  std::printf("find listing + photo size and date     : %s\n", same_ms.text(" ms", "%.1f").c_str());
  std::printf("scan_folder                            : %s (%zu photos)\n", scan_ms.text(" ms", "%.1f").c_str(),
              scanned.size());
  std::printf("ratio scan / bare listing              : %s   goal <= 1.2x\n", vs_bare.text("x").c_str());
  std::printf("ratio scan / find doing the same reads : %s\n", vs_same.text("x").c_str());

  // Cold: every run starts with the caches dropped, so the folders and the
  // files' metadata come from the device.
  const std::vector<uc::ScannedFile> warm_list = scanned;
  const long files_in_tree = kEntries - kTop - kTop * kSub;
  std::string why;
  if (cold_rounds > 0 && !bench::drop_caches(&why)) {
    std::printf("cold cache: skipped, the caches cannot be dropped here (%s)\n", why.c_str());
  } else if (cold_rounds > 0) {
    bench::Spread find_cold, same_cold, scan_cold, vs_find, vs_same;
    for (int i = 0; i < cold_rounds; ++i) {
      double f = 0, m = 0, s = 0;
      for (int k = 0; k < 3; ++k) {
        bench::drop_caches();
        switch ((i + k) % 3) {
          case 0:
            f = run_find_metadata(root, lines);
            ok = ok && lines == files_in_tree;
            break;
          case 1:
            m = run_find_same(root, found);
            ok = ok && same_result(warm_list, found);
            break;
          case 2:
            s = run_scan(root, scanned);
            ok = ok && scanned == warm_list;
            break;
        }
      }
      find_cold.add(f);
      same_cold.add(m);
      scan_cold.add(s);
      vs_find.add(s / f);
      vs_same.add(s / m);
    }
    std::printf("cold cache, %d rounds; load average: %s\n", cold_rounds, bench::load_average().c_str());
    std::printf("find -type f -printf '%%s %%T@\\n'         : %s (%ld files, every one's metadata)\n",
                find_cold.text(" ms", "%.1f").c_str(), lines);
    std::printf("find listing + photo size and date     : %s\n", same_cold.text(" ms", "%.1f").c_str());
    std::printf("scan_folder                            : %s (reads the photos' metadata only)\n",
                scan_cold.text(" ms", "%.1f").c_str());
    std::printf("ratio scan / find -printf              : %s\n", vs_find.text("x").c_str());
    std::printf("ratio scan / find doing the same reads : %s\n", vs_same.text("x").c_str());
  }
  std::printf("result: %s\n", ok ? "the scan's list equals find's (paths, sizes, dates) in path order, every round"
                                  : "WRONG LIST");
  if (!ok) return 1;
  // Without --max-ratio the figures are only reported: CI runs this beside
  // other suites, where a timing verdict would only measure the machine's load.
  return max_ratio <= 0 || vs_bare.median() <= max_ratio ? 0 : 1;
}
