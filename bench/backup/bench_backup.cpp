// Card backup to two drives against the physical floor of the work and
// against what a careful user would run by hand, on two cards:
//
//   card    a mix of a few large videos, 25 MB RAW files and small sidecars
//           (1.46 GB by default)
//   photo   3 x 100 MB clips and 40 x 6 MB RAW files
//
// Contenders, each copying the card into two drives:
//   tarvix        back_up_card: one read of the card, two copies, each
//                 flushed and read back past the page cache and hashed
//   floor         the least any program must do, made by the bench itself
//                 with no hashing and no process start: the whole card read
//                 once as one stream, every chunk written to both drives,
//                 each copy flushed (fdatasync) as soon as it is written,
//                 its pages dropped and read back past the page cache
//                 (O_DIRECT), on a thread per drive, so both drives flush
//                 and read back side by side while the card is still read
//   tee+openssl   one read of each file through `tee` into both drives and
//                 `openssl dgst -sha256`, a sync, then both copies hashed
//                 by `openssl dgst -sha256` from the drives
//   cp+sha256sum  cp -a to both drives, sync, then sha256sum of the card
//                 and of both copies from the drives
//   file by file  (--file-by-file) the floor's reads and writes with the
//                 order of a copy that finishes each file before the next:
//                 a file read and written, both copies flushed, then both
//                 read back, before the next file's read starts
//
// Where the machine allows it (root, loop devices, mkfs.ext4), the card and
// each drive are their own loop-mounted ext4 image, so every copy crosses
// file systems as it would between a card reader and two disks; elsewhere
// (or with --card-dir / --dest-dir) all share the folders given, and the
// bench says so. On images the bench also tells, from each loop device's
// statistics, how long the card and each drive were busy in every run (the
// rest of the run they idled). Before every run the caches are dropped
// (where allowed; otherwise the card's pages are dropped file by file) and
// the drives are emptied. Rounds are interleaved in rotating order; every
// figure is min / median / max over the rounds, with the load average. The
// ratios are tarvix / contender (below 1: tarvix is faster).
//
//   bench_backup [--size-mb N] [--photo-scale F] [--pairs P] [--no-images]
//                [--card-dir DIR] [--dest-dir DIR] [--file-by-file]
//                [--only NAME,...] [--skip-mixed] [--skip-photo]
//
// --size-mb sets the first card (MiB, default 1400 = 1.47 GB of space, of
// which the files take 1.46 GB), --photo-scale scales every file of the
// photo card (default 1). --only runs only the named contenders (tarvix,
// floor, tee, cp, file-by-file), for a profile of one of them.
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/caches.hpp"
#include "bench/spread.hpp"
#include "common/process.hpp"
#include "core/backup/backup.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

uc::process::Outcome must(const std::vector<std::string>& argv) {
  auto r = uc::process::run(argv);
  if (!r.ok()) throw Failed(r.error().text());
  if (!r->success()) throw Failed(argv[0] + " failed: " + r->err);
  return std::move(r).value();
}

// ---- loop-mounted images, removed whatever way the bench ends ----------

// Mount points, loop devices and images, kept in fixed arrays so that a
// signal handler can undo them with async-signal-safe calls only.
constexpr int kMaxImages = 3;
char g_points[kMaxImages][512];
char g_devices[kMaxImages][64];
char g_images[kMaxImages][512];
volatile sig_atomic_t g_count = 0;

void undo_images() {
  for (int i = g_count - 1; i >= 0; --i) {
    if (g_points[i][0]) {
      if (::umount2(g_points[i], 0) != 0) ::umount2(g_points[i], MNT_DETACH);
      ::rmdir(g_points[i]);
    }
    // Mounted devices clear themselves on unmount; this is for one that
    // never got mounted.
    if (g_devices[i][0]) {
      int fd = ::open(g_devices[i], O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::ioctl(fd, LOOP_CLR_FD, 0);
        ::close(fd);
      }
    }
    ::unlink(g_images[i]);
  }
  g_count = 0;
}

void on_signal(int sig) {
  undo_images();
  ::_exit(128 + sig);
}

class Images {
 public:
  Images() {
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, on_signal);
  }
  ~Images() { undo_images(); }
  Images(const Images&) = delete;
  Images& operator=(const Images&) = delete;

  // Makes an ext4 image of `bytes` at `image`, attaches it to a loop device
  // that reads and writes the image past the host's page cache (as a drive
  // would; buffered where that is refused) and mounts it at `point`. False
  // with the reason when the machine does not allow it.
  bool mount(const fs::path& image, const fs::path& point, uint64_t bytes, std::string& why) {
    if (g_count >= kMaxImages) return why = "too many images", false;
    const int i = g_count;
    std::snprintf(g_images[i], sizeof g_images[i], "%s", image.c_str());
    g_points[i][0] = 0;
    g_devices[i][0] = 0;
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return why = "create " + image.string() + ": " + std::strerror(errno), false;
    g_count = i + 1;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    if (!sized) return why = "size " + image.string() + ": " + std::strerror(errno), false;
    // Inode tables and journal written now, not by a background thread
    // during the timed runs.
    auto mk = uc::process::run(
        {"mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image.string()});
    if (!mk.ok() || !mk->success()) return why = "mkfs.ext4: " + (mk.ok() ? mk->err : mk.error().text()), false;
    auto lo = uc::process::run({"losetup", "--find", "--show", "--direct-io=on", image.string()});
    if (lo.ok() && lo->success() && lo->err.find("direct") != std::string::npos) direct_io_ = false;
    if (!lo.ok() || !lo->success()) {
      direct_io_ = false;
      lo = uc::process::run({"losetup", "--find", "--show", image.string()});
    }
    if (!lo.ok() || !lo->success()) return why = "losetup: " + (lo.ok() ? lo->err : lo.error().text()), false;
    std::string dev = lo->out.substr(0, lo->out.find('\n'));
    devices_.push_back(fs::path(dev).filename().string());
    std::snprintf(g_devices[i], sizeof g_devices[i], "%s", dev.c_str());
    fs::create_directories(point);
    std::snprintf(g_points[i], sizeof g_points[i], "%s", point.c_str());
    auto m = uc::process::run({"mount", dev, point.string()});
    if (!m.ok() || !m->success()) {
      ::rmdir(g_points[i]);
      g_points[i][0] = 0;
      return why = "mount: " + (m.ok() ? m->err : m.error().text()), false;
    }
    // From now on the unmount releases the device (the mount holds it open).
    int lfd = ::open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 info{};
    if (lfd >= 0 && ::ioctl(lfd, LOOP_GET_STATUS64, &info) == 0) {
      info.lo_flags |= LO_FLAGS_AUTOCLEAR;
      if (::ioctl(lfd, LOOP_SET_STATUS64, &info) == 0) g_devices[i][0] = 0;
    }
    if (lfd >= 0) ::close(lfd);
    return true;
  }
  bool direct_io() const { return direct_io_; }
  // The loop devices ("loop3"), in the order mounted.
  const std::vector<std::string>& devices() const { return devices_; }

 private:
  bool direct_io_ = true;
  std::vector<std::string> devices_;
};

// ---- the cards ---------------------------------------------------------

void write_random(const fs::path& p, uint64_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failed("create " + p.string() + ": " + std::strerror(errno));
  std::vector<uint64_t> buf(1 << 17);
  while (size > 0) {
    for (auto& w : buf) w = rng();
    size_t n = std::min<uint64_t>(size, buf.size() * 8);
    if (::write(fd, buf.data(), n) != ssize_t(n)) throw Failed("write " + p.string() + ": " + std::strerror(errno));
    size -= n;
  }
  ::fsync(fd);
  ::close(fd);
}

// About 40 % in videos of a tenth of the card each, 55 % in 25 MB RAW
// files, and a 4 KiB sidecar beside every RAW file.
uint64_t make_mixed_card(const fs::path& card, uint64_t bytes) {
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

// 3 clips of 100 MB and 40 RAW files of 6 MB, each size times `scale`.
uint64_t make_photo_card(const fs::path& card, double scale) {
  std::mt19937_64 rng(11);
  uint64_t total = 0;
  const auto clip = static_cast<uint64_t>(100e6 * scale), raw = static_cast<uint64_t>(6e6 * scale);
  for (int i = 0; i < 3; ++i, total += clip)
    write_random(card / "PRIVATE/M4ROOT/CLIP" / ("C000" + std::to_string(i + 1) + ".MP4"), clip, rng);
  for (int i = 0; i < 40; ++i, total += raw)
    write_random(card / "DCIM/100CANON" / ("IMG_" + std::to_string(2000 + i) + ".CR3"), raw, rng);
  return total;
}

// Relative paths of every file below `dir`, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Flushes and drops the cached pages of every file below `dir`.
void drop_pages(const fs::path& dir) {
  for (const auto& f : files_below(dir)) {
    int fd = ::open((dir / f).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// "digest *name" lines (openssl dgst -r, sha256sum) as digest by name.
std::map<std::string, std::string> digests(const std::string& text, const fs::path& strip) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    std::string name = line.substr(sp + 1);
    if (!name.empty() && name[0] == '*') name.erase(0, 1);
    out[strip.empty() ? name : fs::relative(name, strip).string()] = line.substr(0, sp);
  }
  return out;
}

// ---- the contenders ----------------------------------------------------

void tarvix(const fs::path& card, const fs::path& d1, const fs::path& d2) {
  std::atomic<bool> stop{false};
  auto r = uc::backup::back_up_card(card.string(), {d1.string(), d2.string()}, stop, {});
  if (!r.ok()) throw Failed("backup: " + r.error().text());
  if (!r->failures.empty()) throw Failed("backup: " + r->failures.front().file + ": " + r->failures.front().reason);
  if (r->verified != r->files || r->copies != 2 || r->already_there != 0)
    throw Failed("backup: not every file copied into both drives and verified");
}

// A 1 MiB buffer aligned for O_DIRECT.
class Chunk {
 public:
  static constexpr size_t kSize = 1 << 20;
  Chunk() {
    if (::posix_memalign(&p_, 4096, kSize) != 0) throw Failed("out of memory");
  }
  ~Chunk() { std::free(p_); }
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  char* data() { return static_cast<char*>(p_); }

 private:
  void* p_ = nullptr;
};

[[noreturn]] void fail_on(const fs::path& p) { throw Failed(p.string() + ": " + std::strerror(errno)); }

ssize_t read_some(int fd, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void write_all(int fd, const char* p, size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail_on(path);
    p += w;
    n -= size_t(w);
  }
}

// Runs `one` and `two` at once, each on a thread of its own, and passes on
// the first exception.
void side_by_side(const std::function<void()>& one, const std::function<void()>& two) {
  std::exception_ptr failed[2];
  std::thread t([&] {
    try {
      two();
    } catch (...) {
      failed[1] = std::current_exception();
    }
  });
  try {
    one();
  } catch (...) {
    failed[0] = std::current_exception();
  }
  t.join();
  for (auto& f : failed)
    if (f) std::rethrow_exception(f);
}

// A descriptor closed with its scope.
struct Fd {
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  int fd;
};

Fd open_or_fail(const fs::path& p, int flags) {
  Fd fd(::open(p.c_str(), flags | O_CLOEXEC, 0644));
  if (fd.fd < 0) fail_on(p);
  return fd;
}

// Reads the card file `f` once in 1 MiB chunks and writes every chunk to
// its copy on both drives, each copy opened here and returned open.
std::array<Fd, 2> stream_file(const fs::path& card, const fs::path (&drives)[2], const std::string& f, char* buf) {
  Fd in = open_or_fail(card / f, O_RDONLY);
  ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::array<Fd, 2> out;
  for (int k = 0; k < 2; ++k) {
    fs::create_directories((drives[k] / f).parent_path());
    out[k] = open_or_fail(drives[k] / f, O_WRONLY | O_CREAT | O_TRUNC);
  }
  ssize_t n;
  off_t at = 0;
  while ((n = read_some(in.fd, buf, Chunk::kSize)) > 0) {
    for (int k = 0; k < 2; ++k) {
      write_all(out[k].fd, buf, size_t(n), drives[k] / f);
      // The drive starts on the chunk now, as the backup has it do, rather
      // than at the copy's flush.
      ::sync_file_range(out[k].fd, at, n, SYNC_FILE_RANGE_WRITE);
    }
    at += n;
  }
  if (n < 0) fail_on(card / f);
  return out;
}

// Flushes a written copy to its drive and drops its pages.
void flush(const Fd& fd, const fs::path& copy) {
  if (::fdatasync(fd.fd) != 0) fail_on(copy);
  ::posix_fadvise(fd.fd, 0, 0, POSIX_FADV_DONTNEED);
}

// Reads a copy from the drive, past the page cache.
void read_back(const fs::path& copy, char* buf) {
  Fd fd = open_or_fail(copy, O_RDONLY | O_DIRECT);
  ssize_t n;
  while ((n = read_some(fd.fd, buf, Chunk::kSize)) > 0) {
  }
  if (n < 0) fail_on(copy);
}

// The physical floor: the least any program must do, with no hashing and
// no process start. The whole card is read once as one stream, without a
// pause, and every chunk written to both drives; a thread per drive
// flushes each copy (fdatasync) as soon as it is written, drops its pages
// and reads it back past the page cache (O_DIRECT), the two drives side by
// side. The card's reads, the drives' writes and their read-backs all
// overlap. (Flushing and reading back only once the whole card is written
// was slower here than even a copy finished file by file: the dirty pages
// of the whole card pile up and throttle the writes, and the read-backs of
// the first files come long after their writes.)
void physical_floor(const fs::path& card, const fs::path& d1, const fs::path& d2,
                    const std::vector<std::string>& files) {
  Chunk buf;
  const fs::path drives[2] = {d1, d2};
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<size_t, Fd>> written;
    bool ended = false;
  } queues[2];
  auto drive = [&](int k) {
    Chunk back;
    Queue& q = queues[k];
    for (;;) {
      std::pair<size_t, Fd> next;
      {
        std::unique_lock lock(q.m);
        q.cv.wait(lock, [&] { return q.ended || !q.written.empty(); });
        if (q.written.empty()) return;
        next = std::move(q.written.front());
        q.written.pop_front();
      }
      const fs::path copy = drives[k] / files[next.first];
      flush(next.second, copy);
      next.second = Fd();
      read_back(copy, back.data());
    }
  };
  auto end_all = [&] {
    for (auto& q : queues) {
      std::lock_guard lock(q.m);
      q.ended = true;
      q.cv.notify_all();
    }
  };
  side_by_side(
      [&] {
        try {
          for (size_t i = 0; i < files.size(); ++i) {
            auto out = stream_file(card, drives, files[i], buf.data());
            for (int k = 0; k < 2; ++k) {
              std::lock_guard lock(queues[k].m);
              queues[k].written.emplace_back(i, std::move(out[k]));
              queues[k].cv.notify_all();
            }
          }
        } catch (...) {
          end_all();
          throw;
        }
        end_all();
      },
      [&] { side_by_side([&] { drive(0); }, [&] { drive(1); }); });
}

// The floor's reads and writes in the order of a copy that finishes each
// file before it starts the next: the file read once and written to both
// drives, both copies flushed side by side, then both read back side by
// side. Beside the floor it shows what that barrier between files costs.
void file_by_file(const fs::path& card, const fs::path& d1, const fs::path& d2, const std::vector<std::string>& files) {
  Chunk buf, back;
  const fs::path drives[2] = {d1, d2};
  for (const auto& f : files) {
    {
      auto out = stream_file(card, drives, f, buf.data());
      side_by_side([&] { flush(out[0], drives[0] / f); }, [&] { flush(out[1], drives[1] / f); });
    }
    side_by_side([&] { read_back(drives[0] / f, buf.data()); }, [&] { read_back(drives[1] / f, back.data()); });
  }
}

void tee_openssl(const fs::path& card, const fs::path& d1, const fs::path& d2, const std::vector<std::string>& files) {
  for (const auto& f : files) {
    fs::create_directories((d1 / f).parent_path());
    fs::create_directories((d2 / f).parent_path());
  }
  // The pipeline needs a shell; the paths go in as its arguments, never
  // into the script's text.
  std::vector<std::string> argv{"sh", "-c",
                                "c=$1; a=$2; b=$3; shift 3\n"
                                "for f; do\n"
                                "  h=$(tee -- \"$a/$f\" \"$b/$f\" < \"$c/$f\" | openssl dgst -sha256 -r) || exit 1\n"
                                "  printf '%s *%s\\n' \"${h%% *}\" \"$f\"\n"
                                "done\n"
                                "sync -f \"$a\" && sync -f \"$b\"",
                                "sh", card.string(), d1.string(), d2.string()};
  argv.insert(argv.end(), files.begin(), files.end());
  auto card_sums = digests(must(argv).out, "");
  drop_pages(d1);
  drop_pages(d2);
  for (const auto& d : {d1, d2}) {
    std::vector<std::string> hash{"openssl", "dgst", "-sha256", "-r"};
    for (const auto& f : files) hash.push_back((d / f).string());
    if (digests(must(hash).out, d) != card_sums) throw Failed("tee+openssl: a copy differs from the card");
  }
  if (card_sums.size() != files.size()) throw Failed("tee+openssl: not every file hashed");
}

void cp_sha256sum(const fs::path& card, const fs::path& d1, const fs::path& d2, const std::vector<std::string>& files) {
  must({"cp", "-a", card.string(), d1.string()});
  must({"cp", "-a", card.string(), d2.string()});
  must({"sync", "-f", d1.string()});
  must({"sync", "-f", d2.string()});
  drop_pages(d1);
  drop_pages(d2);
  for (const auto& dir : {card, d1, d2}) {
    std::vector<std::string> argv{"sha256sum"};
    for (const auto& f : files) argv.push_back((dir / f).string());
    must(argv);
  }
}

struct Contender {
  const char* key;  // as --only names it
  const char* name;
  std::function<void(const fs::path&, const fs::path&, const fs::path&, const std::vector<std::string>&)> run;
};

void empty_folder(const fs::path& dir) {
  fs::create_directories(dir);
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "lost+found") fs::remove_all(e.path());
}

// The milliseconds a block device has had requests in flight since it was
// attached ("io_ticks" of its statistics); nullopt where it cannot be read.
std::optional<uint64_t> busy_ms(const std::string& device) {
  std::ifstream in("/sys/block/" + device + "/stat");
  uint64_t v[10];
  for (auto& x : v)
    if (!(in >> x)) return std::nullopt;
  return v[9];
}

struct CardRun {
  int pairs = 5;
  bool can_drop = false;
  bool file_by_file = false;
  std::vector<std::string> only;  // contenders by key; empty: all
  // The loop devices of the card and of both drives, when on images.
  std::vector<std::string> devices;
  const char* goal = "";
};

void bench_card(const char* title, const fs::path& card, uint64_t bytes, const fs::path& drive1,
                const fs::path& drive2, const CardRun& how) {
  const auto files = files_below(card);
  std::printf("\n== %s: %zu files, %.2f GB ==\n", title, files.size(), bytes / 1e9);
  std::vector<Contender> all;
  auto wanted = [&](const char* key) {
    return how.only.empty() || std::find(how.only.begin(), how.only.end(), key) != how.only.end();
  };
  auto add = [&](Contender c) {
    if (wanted(c.key)) all.push_back(std::move(c));
  };
  add({"tarvix", "tarvix", [](auto& c, auto& a, auto& b, auto&) { tarvix(c, a, b); }});
  add({"floor", "floor", physical_floor});
  add({"tee", "tee+openssl", tee_openssl});
  add({"cp", "cp+sha256sum", cp_sha256sum});
  if (how.file_by_file || (!how.only.empty() && wanted("file-by-file")))
    add({"file-by-file", "file by file", file_by_file});
  if (all.empty()) throw Failed("--only names no contender");
  const bool has_tarvix = std::string(all[0].key) == "tarvix";

  const char* roles[3] = {"card", "drive 1", "drive 2"};
  const size_t n_dev = how.devices.size();
  std::vector<bench::Spread> wall(all.size()), ratio(all.size());
  std::vector<std::vector<bench::Spread>> busy(all.size(), std::vector<bench::Spread>(n_dev));
  for (int p = 0; p < how.pairs; ++p) {
    const std::string load = bench::load_average();
    std::vector<double> t(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
      const size_t which = (k + static_cast<size_t>(p)) % all.size();  // rotate the order every round
      empty_folder(drive1);
      empty_folder(drive2);
      const fs::path d1 = drive1 / "Wedding", d2 = drive2 / "Wedding";
      if (how.can_drop) {
        bench::drop_caches();
      } else {
        ::sync();
        drop_pages(card);
      }
      std::vector<std::optional<uint64_t>> before(n_dev);
      for (size_t d = 0; d < n_dev; ++d) before[d] = busy_ms(how.devices[d]);
      auto t0 = Clock::now();
      all[which].run(card, d1, d2, files);
      t[which] = seconds_since(t0);
      for (size_t d = 0; d < n_dev; ++d) {
        auto after = busy_ms(how.devices[d]);
        if (before[d] && after) busy[which][d].add(100.0 * double(*after - *before[d]) / (1e3 * t[which]));
      }
    }
    std::printf("round %d (load %s):", p + 1, load.c_str());
    for (size_t i = 0; i < all.size(); ++i) {
      wall[i].add(t[i]);
      ratio[i].add(t[0] / t[i]);
      std::printf(" %s %.2f s%s", all[i].name, t[i], i + 1 < all.size() ? "," : "\n");
    }
    std::fflush(stdout);
  }
  empty_folder(drive1);
  empty_folder(drive2);
  std::printf("%d rounds; load average %s\n", how.pairs, bench::load_average().c_str());
  for (size_t i = 0; i < all.size(); ++i) {
    std::printf("%-13s %s  (%.0f MB/s at the median)\n", all[i].name, wall[i].text(" s", "%.2f").c_str(),
                bytes / 1e6 / wall[i].median());
  }
  if (has_tarvix)
    for (size_t i = 1; i < all.size(); ++i) {
      const bool floor = std::string(all[i].key) == "floor";
      std::printf("tarvix / %-13s %s%s%s\n", all[i].name, ratio[i].text("x").c_str(), floor ? "   goal " : "",
                  floor ? how.goal : "");
    }
  // The share of each run in which a device had a request in flight; the
  // rest of the run it idled.
  if (n_dev > 0) std::printf("busy, %% of the run (median, min-max):\n");
  for (size_t i = 0; i < all.size() && n_dev > 0; ++i) {
    std::printf("  %-13s", all[i].name);
    for (size_t d = 0; d < n_dev; ++d) {
      const bench::Spread& b = busy[i][d];
      if (b.empty()) std::printf(" %s -", roles[d]);
      else std::printf(" %s %.0f (%.0f-%.0f)", roles[d], b.median(), b.min(), b.max());
      std::printf("%s", d + 1 < n_dev ? "," : "\n");
    }
  }
  std::fflush(stdout);
}

uint64_t image_bytes(uint64_t data) { return data + data / 8 + (96ull << 20); }

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mb = 1400;
  double photo_scale = 1.0;
  CardRun how;
  bool images_wanted = true, mixed_wanted = true, photo_wanted = true;
  std::string card_dir, dest_dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--size-mb") size_mb = std::stoull(next());
    else if (a == "--photo-scale") photo_scale = std::stod(next());
    else if (a == "--pairs") how.pairs = std::max(1, std::stoi(next()));
    else if (a == "--no-images") images_wanted = false;
    else if (a == "--file-by-file") how.file_by_file = true;
    else if (a == "--skip-mixed") mixed_wanted = false;
    else if (a == "--skip-photo") photo_wanted = false;
    else if (a == "--only") {
      std::istringstream list(next());
      for (std::string key; std::getline(list, key, ',');) how.only.push_back(key);
    }
    else if (a == "--card-dir") card_dir = next();
    else if (a == "--dest-dir") dest_dir = next();
    else {
      std::fprintf(stderr,
                   "usage: %s [--size-mb N] [--photo-scale F] [--pairs P] [--no-images] [--card-dir DIR] "
                   "[--dest-dir DIR] [--file-by-file] [--only NAME,...] [--skip-mixed] [--skip-photo]\n",
                   argv[0]);
      return 2;
    }
  }
  try {
    support::TempDir tmp("bench-backup-");
    Images images;  // declared after the folder: unmounted before it is removed
    const uint64_t mixed_bytes = size_mb << 20;
    const uint64_t photo_bytes = static_cast<uint64_t>((3 * 100e6 + 40 * 6e6) * photo_scale);
    fs::path card_root = card_dir.empty() ? fs::path(tmp.path()) / "card" : fs::path(card_dir) / "bench-backup-card";
    fs::path drive1 = dest_dir.empty() ? fs::path(tmp.path()) / "one" : fs::path(dest_dir) / "bench-backup-one";
    fs::path drive2 = dest_dir.empty() ? fs::path(tmp.path()) / "two" : fs::path(dest_dir) / "bench-backup-two";

    std::string why;
    bool on_images = false;
    if (!images_wanted) {
      why = "--no-images";
    } else if (!card_dir.empty() || !dest_dir.empty()) {
      why = "folders given";
    } else if (::geteuid() != 0) {
      why = "not root";
    } else {
      struct statvfs sv{};
      const uint64_t need = image_bytes(mixed_bytes + photo_bytes) + 2 * image_bytes(std::max(mixed_bytes, photo_bytes));
      if (::statvfs(tmp.path().c_str(), &sv) == 0 && uint64_t(sv.f_bavail) * sv.f_frsize < need + (1ull << 30)) {
        why = "not enough room for the images below " + tmp.path();
      } else {
        const fs::path img = tmp.path();
        on_images = images.mount(img / "card.img", card_root, image_bytes(mixed_bytes + photo_bytes), why) &&
                    images.mount(img / "one.img", drive1, image_bytes(std::max(mixed_bytes, photo_bytes)), why) &&
                    images.mount(img / "two.img", drive2, image_bytes(std::max(mixed_bytes, photo_bytes)), why);
        if (!on_images) undo_images();
      }
    }
    if (on_images)
      std::printf("card and each drive: their own loop-mounted ext4 image below %s (%s)\n", tmp.path().c_str(),
                  images.direct_io() ? "the loop devices bypass the host's page cache"
                                     : "buffered loop devices: the host's page cache sits below them");
    else
      std::printf("loop-mounted images skipped (%s): card %s and drives %s, %s share what they are on\n", why.c_str(),
                  card_root.c_str(), drive1.c_str(), drive2.c_str());
    if (on_images) how.devices = images.devices();
    std::string drop_why;
    how.can_drop = bench::drop_caches(&drop_why);
    if (!how.can_drop)
      std::printf("caches not dropped (%s): the card's pages are dropped file by file before each run\n",
                  drop_why.c_str());

    fs::create_directories(card_root);
    const fs::path mixed = card_root / "mixed", photo = card_root / "photo";
    const uint64_t mixed_total = mixed_wanted ? make_mixed_card(mixed, mixed_bytes) : 0;
    const uint64_t photo_total = photo_wanted ? make_photo_card(photo, photo_scale) : 0;
    how.goal = "median <= 1.2x";
    char title[128];
    if (mixed_wanted) {
      std::snprintf(title, sizeof title, "%.2f GB card -> two drives", mixed_total / 1e9);
      bench_card(title, mixed, mixed_total, drive1, drive2, how);
    }
    if (photo_wanted) {
      std::snprintf(title, sizeof title, "photo card, 3 x %.0f MB clips and 40 x %.1f MB RAWs -> two drives",
                    100 * photo_scale, 6 * photo_scale);
      bench_card(title, photo, photo_total, drive1, drive2, how);
    }
    if (!card_dir.empty()) fs::remove_all(card_root);
    if (!dest_dir.empty()) fs::remove_all(drive1), fs::remove_all(drive2);
  } catch (const std::exception& e) {
    undo_images();
    std::fprintf(stderr, "bench_backup: %s\n", e.what());
    return 2;
  }
  return 0;
}
