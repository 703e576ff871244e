// Card backup to two destinations against the common tools, side by side:
//
//   tarvix:  back_up_card (one read of the card, two copies, both read back)
//   sha256:  cp -a to both, sync, sha256sum of the card and of both copies
//   openssl: cp -a to both, sync, openssl dgst -sha256 of the same three
//
//   bench_backup [--size-mb N] [--pairs P] [--card-dir DIR] [--dest-dir DIR]
//                [--min-ratio R]
//
// The card is a mix of a few large videos, many 25 MB RAW files and small
// sidecars, of random bytes. Before every run the card's pages are dropped,
// and the baselines drop the copies' pages before their read-backs, as the
// backup does (fdatasync + POSIX_FADV_DONTNEED), so every contender reads the
// card and the copies from the drive. The runs are interleaved in rotating
// order; each figure is given as min / median / max over the pairs. Exits 1
// when the median of sha256 / tarvix is below R (default 0: report only).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "core/backup/backup.hpp"
#include "tests/support/cpu_time.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double wall = 0;
  double cpu = 0;
};

double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

void write_random(const fs::path& p, uint64_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::perror(p.c_str()), std::exit(2);
  std::vector<uint64_t> buf(1 << 17);
  while (size > 0) {
    for (auto& w : buf) w = rng();
    size_t n = std::min<uint64_t>(size, buf.size() * 8);
    if (::write(fd, buf.data(), n) != ssize_t(n)) std::perror("write"), std::exit(2);
    size -= n;
  }
  fsync(fd);
  ::close(fd);
}

// About 40 % in videos of a tenth of the card each, 55 % in 25 MB RAW
// files, and a 4 KiB sidecar beside every RAW file.
uint64_t make_card(const fs::path& card, uint64_t bytes) {
  std::mt19937_64 rng(7);
  uint64_t total = 0;
  const uint64_t video = std::max<uint64_t>(bytes / 10, 1 << 20);
  for (int i = 0; total + video <= bytes * 4 / 10; ++i, total += video)
    write_random(card / "PRIVATE/M4ROOT/CLIP" / ("C000" + std::to_string(i) + ".MP4"), video, rng);
  const uint64_t raw = std::min<uint64_t>(25'000'000, std::max<uint64_t>(bytes / 8, 1 << 20));
  for (int i = 0; total + raw + 4096 <= bytes; ++i) {
    const std::string stem = "DCIM/100CANON/IMG_" + std::to_string(1000 + i);
    write_random(card / (stem + ".CR3"), raw, rng);
    write_random(card / (stem + ".xmp"), 4096, rng);
    total += raw + 4096;
  }
  return total;
}

std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Flushes and drops the cached pages of every file below `dir`.
void drop_pages(const fs::path& dir) {
  for (const auto& f : files_below(dir)) {
    int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) continue;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

void must(const std::vector<std::string>& argv) {
  auto r = uc::process::run(argv);
  if (!r.ok() || !r->success()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.ok() ? r->err.c_str() : r.error().text().c_str());
    std::exit(2);
  }
}

Sample tools(const fs::path& card, const fs::path& d1, const fs::path& d2, const std::vector<std::string>& hasher) {
  const double c0 = children_cpu();
  const auto t0 = Clock::now();
  must({"cp", "-a", card.string(), d1.string()});
  must({"cp", "-a", card.string(), d2.string()});
  must({"sync", "-f", d1.string()});
  drop_pages(d1);
  drop_pages(d2);
  for (const auto& dir : {card, d1, d2}) {
    std::vector<std::string> argv = hasher;
    for (auto& f : files_below(dir)) argv.push_back(f);
    must(argv);
  }
  return {support::to_seconds(Clock::now() - t0), children_cpu() - c0};
}

Sample tarvix(const fs::path& card, const fs::path& d1, const fs::path& d2) {
  std::atomic<bool> stop{false};
  const double c0 = support::process_cpu_seconds();
  const auto t0 = Clock::now();
  auto r = uc::backup::back_up_card(card.string(), {d1.string(), d2.string()}, stop, {});
  Sample s{support::to_seconds(Clock::now() - t0), support::process_cpu_seconds() - c0};
  if (!r.ok() || !r->failures.empty() || r->verified != r->files) {
    std::fprintf(stderr, "backup failed: %s\n", r.ok() ? r->failures.front().reason.c_str() : r.error().text().c_str());
    std::exit(2);
  }
  return s;
}

struct Stats {
  double min, median, max;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mb = 2048;
  int pairs = 5;
  double min_ratio = 0;
  std::string card_dir, dest_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--size-mb") size_mb = std::stoull(next());
    else if (a == "--pairs") pairs = std::stoi(next());
    else if (a == "--min-ratio") min_ratio = std::stod(next());
    else if (a == "--card-dir") card_dir = next();
    else if (a == "--dest-dir") dest_dir = next();
    else {
      std::fprintf(stderr, "usage: %s [--size-mb N] [--pairs P] [--card-dir DIR] [--dest-dir DIR] [--min-ratio R]\n", argv[0]);
      return 2;
    }
  }
  support::TempDir tmp("bench-backup-");
  const fs::path card = (card_dir.empty() ? fs::path(tmp.path()) : fs::path(card_dir)) / "card";
  const fs::path dests = dest_dir.empty() ? fs::path(tmp.path()) / "dest" : fs::path(dest_dir) / "bench-backup-dest";
  fs::create_directories(dests);
  const uint64_t bytes = make_card(card, size_mb << 20);
  const size_t nfiles = files_below(card).size();
  std::printf("card: %zu files, %.1f MB; destinations below %s\n", nfiles, bytes / 1e6, dests.c_str());

  const std::vector<std::string> sha256sum = {"sha256sum"};
  const std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  std::vector<Sample> t, s, o;
  std::vector<double> ratio_s, ratio_o;
  for (int p = 0; p < pairs; ++p) {
    Sample st, ss, so;
    for (int k = 0; k < 3; ++k) {
      const int which = (k + p) % 3;  // rotate the order every pair
      fs::remove_all(dests);
      fs::create_directories(dests);
      must({"sync"});
      drop_pages(card);
      const fs::path d1 = dests / "one" / "Wedding", d2 = dests / "two" / "Wedding";
      fs::create_directories(d1.parent_path());
      fs::create_directories(d2.parent_path());
      if (which == 0) st = tarvix(card, d1, d2);
      if (which == 1) ss = tools(card, d1, d2, sha256sum);
      if (which == 2) so = tools(card, d1, d2, openssl);
    }
    t.push_back(st), s.push_back(ss), o.push_back(so);
    ratio_s.push_back(ss.wall / st.wall);
    ratio_o.push_back(so.wall / st.wall);
    std::printf("pair %d: tarvix %.2f s, cp+sha256sum %.2f s, cp+openssl %.2f s\n", p + 1, st.wall, ss.wall, so.wall);
  }
  fs::remove_all(dests);

  auto line = [&](const char* name, const std::vector<Sample>& v) {
    std::vector<double> wall, mbs, cpu;
    for (auto& x : v) wall.push_back(x.wall), mbs.push_back(bytes / 1e6 / x.wall), cpu.push_back(x.cpu);
    Stats w = stats(wall), m = stats(mbs), c = stats(cpu);
    std::printf("%-16s wall %.2f / %.2f / %.2f s   %.0f / %.0f / %.0f MB/s   cpu %.2f / %.2f / %.2f s\n", name, w.min,
                w.median, w.max, m.min, m.median, m.max, c.min, c.median, c.max);
  };
  std::printf("min / median / max over %d interleaved pairs (MB/s of card data):\n", pairs);
  line("tarvix", t);
  line("cp+sha256sum", s);
  line("cp+openssl", o);
  Stats rs = stats(ratio_s), ro = stats(ratio_o);
  std::printf("speed-up vs cp+sha256sum: %.2f / %.2f / %.2f x\n", rs.min, rs.median, rs.max);
  std::printf("speed-up vs cp+openssl:   %.2f / %.2f / %.2f x\n", ro.min, ro.median, ro.max);
  if (min_ratio > 0 && rs.median < min_ratio) {
    std::printf("FAIL: median speed-up %.2f below %.2f\n", rs.median, min_ratio);
    return 1;
  }
  return 0;
}
