// System calls that fail under a write or a child run. This program is
// linked with --wrap=read and --wrap=write: every read(2) and write(2) of
// the libraries passes through the stand-ins below, which call the real
// ones unless a test has asked for a fault.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "footage/sync/sync.hpp"
#include "tests/support/temp_dir.hpp"

extern "C" {
ssize_t __real_read(int fd, void* buf, size_t n);
ssize_t __real_write(int fd, const void* buf, size_t n);
}

namespace {

// Writes to this descriptor take nothing and report no error (as a broken
// file system can), at most 100 times; then they fail with ENOSPC, so a
// writer that keeps trying still ends.
std::atomic<int> g_zero_write_fd{-1};
std::atomic<int> g_zero_writes{0};

// While set, reads from pipes fail with EIO once 64 KiB have come through.
std::atomic<bool> g_fail_pipe_reads{false};
std::atomic<long> g_pipe_bytes{0};
constexpr long kPipeBytesBeforeFailure = 64 * 1024;

struct PipeReadsFail {
  PipeReadsFail() {
    g_pipe_bytes = 0;
    g_fail_pipe_reads = true;
  }
  ~PipeReadsFail() { g_fail_pipe_reads = false; }
};

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
  if (n > 0 && fd == g_zero_write_fd.load()) {
    if (g_zero_writes.fetch_add(1) < 100) return 0;
    errno = ENOSPC;
    return -1;
  }
  return __real_write(fd, buf, n);
}

extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  ssize_t got = __real_read(fd, buf, n);
  if (got > 0 && g_fail_pipe_reads.load()) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && g_pipe_bytes.fetch_add(got) >= kPipeBytesBeforeFailure) {
      errno = EIO;
      return -1;
    }
  }
  return got;
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Faults, AWriteThatTakesNothingFailsAtOnce) {
  support::TempDir d("fault-write-");
  uc::fs::Fd fd(::open((d / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  g_zero_writes = 0;
  g_zero_write_fd = fd.get();
  auto st = uc::fs::write_all(fd.get(), "some bytes");
  g_zero_write_fd = -1;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Input/output error (os error 5)");
  EXPECT_EQ(g_zero_writes.load(), 1);
}

TEST(Faults, APipeThatCannotBeReadEndsTheChild) {
  uc::process::Options o;
  o.time_limit = 30s;
  const auto started = Clock::now();
  uc::Result<uc::process::Outcome> r = uc::Error("not run");
  {
    PipeReadsFail fail;
    r = uc::process::run({"/bin/sh", "-c", "head -c 1000000 /dev/zero; exec sleep 1000"}, o);
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_LT(Clock::now() - started, 10s) << "the child was waited for after its output could not be read";
  EXPECT_TRUE(r->read_failed);
  EXPECT_FALSE(r->success());
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->term_signal, SIGKILL);
}

TEST(Faults, ASoundTrackCutShortByAReadFailureIsDropped) {
  support::TempDir d("fault-sound-");
  const std::string wav = d / "tone.wav";
  auto made = uc::process::run({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:sample_rate=48000:duration=10", wav});
  ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error().text());
  std::atomic<bool> stop{false};
  // Read whole, ten seconds of sound make about a thousand values.
  EXPECT_GE(footage::decode_envelope("ffmpeg", wav, stop).size(), 990u);
  PipeReadsFail fail;
  EXPECT_TRUE(footage::decode_envelope("ffmpeg", wav, stop).empty());
}
