// The shared file, child-process and SHA-256 helpers, against real files in
// private folders and real child programs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/sha256.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace stdfs = std::filesystem;
using support::read_file;
using support::write_file;

namespace {

// Reports the permission bits of the name itself, including the setuid, setgid and sticky bits
// (mask 07777). It uses lstat, so a link shows its own mode. It returns 0 when the name cannot be
// examined, so a missing file shows up as a mode mismatch rather than a crash.
unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The error texts the helpers produce: the strerror wording followed by the errno number in
// parentheses. On Linux, ENOENT is 2 and EEXIST is 17.
const std::string kNoEntry = "No such file or directory (os error 2)";
const std::string kExists = "File exists (os error 17)";

}  // namespace

// ---- descriptors and plain writes -------------------------------------------

TEST(Fd, ClosesOnceAndMovesOwnership) {
  // A real descriptor, so that closing it can be observed afterwards through fcntl on the raw
  // number.
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    // Ownership passes from a to b to c. A moved-from Fd reports invalid, so only c closes raw,
    // once, when the block ends.
    uc::fs::Fd a(raw);
    uc::fs::Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), raw);
    uc::fs::Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // While c lives the descriptor is still open, so F_GETFD returns its flags (zero or more)
    // instead of -1.
    EXPECT_GE(::fcntl(raw, F_GETFD), 0);
  }
  // c's destructor has closed raw, so F_GETFD now fails and sets errno to EBADF.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Each byte is i*7 cut to a char, so every position depends on its index and a dropped or
// reordered chunk changes the comparison.
TEST(Files, WriteAllAndReadFileBounded) {
  support::TempDir d("common-files-");
  const std::string path = d / "data.bin";
  std::string bytes(300000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  {
    auto fd = uc::fs::create_exclusive(path, 0600);
    ASSERT_TRUE(fd.ok()) << fd.error().text();
    ASSERT_TRUE(uc::fs::write_all(fd->get(), bytes).ok());
    ASSERT_TRUE(uc::fs::sync_fd(fd->get()).ok());
  }
  // The umasks 022 and 077 leave 0600 whole, so the requested mode is checked exactly here, unlike
  // the 0640 case below.
  EXPECT_EQ(mode_of(path), 0600u);

  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((d / "folder").c_str(), 0700), 0);
  // max caps the size that read_file accepts. A file of exactly max bytes reads, while max =
  // 300000 - 1 fails with that number, 299999, in the text.
  struct Case {
    std::string path;
    size_t max;
    std::string error;  // empty: reads the whole file
  } cases[] = {
      {path, bytes.size(), ""},
      {path, bytes.size() + 100, ""},
      {path, bytes.size() - 1, "file is larger than 299999 bytes"},
      {d / "missing", 10, kNoEntry},
      {d / "fifo", 10, "not a regular file"},  // must not hang waiting for a writer
      {d / "folder", 10, "not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = uc::fs::read_file(c.path, c.max);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().text();
      EXPECT_EQ(*r, bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().text(), c.error) << c.path;
    }
  }
}

// A taken regular file and a dangling link both fail with EEXIST. Afterwards "target" still does
// not exist, which shows the link was not followed to create a file.
TEST(Files, CreateExclusiveNeverReusesOrFollowsAName) {
  support::TempDir d("common-files-");
  write_file(d / "taken", "old");
  stdfs::create_symlink(d / "target", d / "dangling");
  for (const char* name : {"taken", "dangling"}) {
    auto r = uc::fs::create_exclusive(d / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().text(), kExists) << name;
  }
  EXPECT_EQ(read_file(d / "taken"), "old");
  EXPECT_FALSE(stdfs::exists(d / "target"));  // the link was not followed into a new file
  auto fresh = uc::fs::create_exclusive(d / "new", 0640);
  ASSERT_TRUE(fresh.ok());
  // The FD_CLOEXEC bit is set on the new descriptor, so programs started later do not inherit it.
  EXPECT_GE(::fcntl(fresh->get(), F_GETFD) & FD_CLOEXEC, 1);
  // The umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode is 0640 minus the umask bits: umask 022 leaves 0640, and umask 077 gives 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(d / "new"), 0640u & ~mask);
}

// ---- moves that never replace ---------------------------------------------------

TEST(Files, RenameNoReplaceBothWays) {
  using Fn = uc::Status (*)(const std::string&, const std::string&);
  // Both implementations run the same script in their own TempDir. A taken target is refused with
  // EEXIST and both files stay intact, a free target receives the file, and a missing source gives
  // ENOENT.
  struct Way {
    const char* name;
    Fn fn;
  } ways[] = {{"renameat2", uc::fs::rename_noreplace}, {"link+unlink", uc::fs::rename_noreplace_by_link}};
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    support::TempDir d("common-files-");
    write_file(d / "a", "A");
    write_file(d / "b", "B");

    auto refused = w.fn(d / "a", d / "b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), kExists);
    EXPECT_EQ(read_file(d / "a"), "A");  // the source stays where it was
    EXPECT_EQ(read_file(d / "b"), "B");

    ASSERT_TRUE(w.fn(d / "a", d / "c").ok());
    EXPECT_FALSE(stdfs::exists(d / "a"));
    EXPECT_EQ(read_file(d / "c"), "A");

    auto missing = w.fn(d / "gone", d / "d");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), kNoEntry);
  }
}

// ---- replacing a file through a temporary one -------------------------------------

TEST(Files, WriteFileAtomicReplacesPrivately) {
  support::TempDir d("common-files-");
  const std::string path = d / "out.json";
  const std::string tmp = d / "out.json.tmp";
  // The old contents are longer than "new", so a leftover tail would show if the file were written
  // in place instead of replaced.
  write_file(path, "previous contents, longer than the new ones");
  write_file(tmp, "stale temporary file from an older run");
  // The stale temporary file is 0644 with other bytes. The result must still be 0600 with only the
  // new contents, and the temporary name must be gone.
  ASSERT_EQ(::chmod(tmp.c_str(), 0644), 0);

  auto w = uc::fs::write_file_atomic(path, "new", tmp);
  ASSERT_TRUE(w.ok()) << w.error().text();
  // folder_flushed is expected to be true for an ordinary local folder.
  EXPECT_TRUE(w->folder_flushed);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(stdfs::exists(tmp));

  // A folder in the way of the rename: the old state is untouched and the text names the target.
  ASSERT_EQ(::mkdir((d / "blocked").c_str(), 0700), 0);
  write_file(d / "blocked" / "x", "keep");
  // The target is a non-empty folder, so the final rename fails and the folder's file survives.
  auto refused = uc::fs::write_file_atomic(d / "blocked", "x", d / "blocked.tmp");
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 only matches at the start, so this is a prefix test on "rename to
  // <target>: ".
  EXPECT_EQ(refused.error().text().rfind("rename to " + (d / "blocked").string() + ": ", 0), 0u)
      << refused.error().text();
  EXPECT_EQ(read_file(d / "blocked" / "x"), "keep");

  // A temporary name whose folder does not exist fails before anything moves.
  auto no_dir = uc::fs::write_file_atomic(path, "other", d / "nowhere" / "t.tmp");
  // Opening the temporary file fails first, with the prefix "open <tmp>: ", and the earlier "new"
  // contents stay in place.
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().text(), "open " + (d / "nowhere" / "t.tmp").string() + ": " + kNoEntry);
  EXPECT_EQ(read_file(path), "new");

  // sync_dir reports a missing folder with the bare ENOENT text, with no path in front of it.
  EXPECT_TRUE(uc::fs::sync_dir(d.path()).ok());
  EXPECT_EQ(uc::fs::sync_dir(d / "nowhere").error().text(), kNoEntry);
}

// create_dirs makes each missing level, accepts a path that already exists, and goes through a
// symlinked folder along the way. It fails with EEXIST where a file occupies a level.
TEST(Files, CreateDirsMakesEveryMissingParent) {
  support::TempDir d("common-files-");
  const std::string deep = d / "a" / "b" / "c";
  ASSERT_TRUE(uc::fs::create_dirs(deep, 0700).ok());
  EXPECT_TRUE(uc::fs::is_dir(deep));
  // The intermediate folder and the leaf are both checked for 0700, so the mode is applied to
  // every level made, not just the last.
  EXPECT_EQ(mode_of(d / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(uc::fs::create_dirs(deep, 0700).ok());  // already there
  stdfs::create_directory_symlink(d / "a", d / "link");
  EXPECT_TRUE(uc::fs::create_dirs(d / "link" / "b" / "d", 0700).ok());
  EXPECT_TRUE(uc::fs::is_dir(d / "a" / "b" / "d"));
  write_file(d / "file", "x");
  auto r = uc::fs::create_dirs(d / "file" / "sub", 0700);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kExists);  // the file is where the folder would go
}

// ---- what a name is ------------------------------------------------------------

TEST(Files, KindsNeverFollowLinks) {
  // is_dir and is_regular_file look at the name itself, so no link counts as either.
  // exists_no_follow is true for a dangling link, because the link itself exists.
  support::TempDir d("common-files-");
  ASSERT_EQ(::mkdir((d / "dir").c_str(), 0700), 0);
  write_file(d / "file", "x");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  stdfs::create_symlink(d / "dir", d / "link-dir");
  stdfs::create_symlink(d / "file", d / "link-file");
  stdfs::create_symlink(d / "none", d / "dangling");
  struct Case {
    const char* name;
    bool dir, regular, exists;
  } cases[] = {
      {"dir", true, false, true},        {"file", false, true, true},       {"fifo", false, false, true},
      {"link-dir", false, false, true},  {"link-file", false, false, true}, {"dangling", false, false, true},
      {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    const std::string p = d / c.name;
    EXPECT_EQ(uc::fs::is_dir(p), c.dir) << c.name;
    EXPECT_EQ(uc::fs::is_regular_file(p), c.regular) << c.name;
    EXPECT_EQ(uc::fs::exists_no_follow(p), c.exists) << c.name;
  }
}

// Names split at the last slash. "/a" has "/" as its parent, a name without a slash has an empty
// parent, and a trailing slash gives an empty name. join adds a slash only when the left part is
// non-empty and does not already end in one.
TEST(Files, PathComponents) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"b", "", "b"}, {"/a/b.txt", "/a", "b.txt"}, {"a/b/", "a/b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::fs::parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(uc::fs::file_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(uc::fs::join("a", "b"), "a/b");
  EXPECT_EQ(uc::fs::join("a/", "b"), "a/b");
  EXPECT_EQ(uc::fs::join("/", "b"), "/b");
  EXPECT_EQ(uc::fs::join("", "b"), "b");
}

// ---- child processes -------------------------------------------------------------

namespace {

// A 60-second limit is set only when the caller left time_limit at zero. A start failure is
// recorded as a test failure, and a default Outcome is returned so the caller's checks still run.
uc::process::Outcome run_ok(const std::vector<std::string>& argv, uc::process::Options o = {}) {
  // A limit so a fault shows as a failure instead of a hung suite.
  if (o.time_limit.count() == 0) o.time_limit = std::chrono::seconds(60);
  auto r = uc::process::run(argv, o);
  if (!r.ok()) ADD_FAILURE() << r.error().text();
  return r.ok() ? *r : uc::process::Outcome{};
}

// Wraps a script as /bin/sh -c, so tests can use redirection, pipes and background jobs. run
// itself passes argv without a shell.
std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

}  // namespace

// A shell that kills itself ($$ is its own process ID) reports exit_code -1 together with the
// signal. success() is true only for exit 0.
TEST(Process, ExitCodesSignalsAndSeparateStreams) {
  struct Case {
    std::string script;
    int exit_code;
    int signal;
    std::string out, err;
  } cases[] = {
      {"exit 0", 0, 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n"},
      {"exit 255", 255, 0, "", ""},
      {"printf x; kill -TERM $$", -1, SIGTERM, "x", ""},
      {"cat; echo done", 0, 0, "done\n", ""},  // standard input is /dev/null, not ours
  };
  for (const auto& c : cases) {
    auto o = run_ok(sh(c.script));
    EXPECT_EQ(o.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(o.term_signal, c.signal) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
    EXPECT_FALSE(o.timed_out || o.stopped) << c.script;
    EXPECT_EQ(o.success(), c.exit_code == 0) << c.script;
  }
}

TEST(Process, ArgumentsReachTheProgramLiterally) {
  // printf found through PATH; each element one argument, no shell in between.
  const std::string tricky = "a;b $(x) `y` | z > /dev/null 'q' \"r\" *";
  // The trailing empty argument still reaches printf, so the second %s prints nothing and the
  // output ends in "|".
  auto o = run_ok({"printf", "%s|%s", tricky, ""});
  EXPECT_EQ(o.out, tricky + "|");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(run_ok({"printf", "%s", "a;b $(x)"}).out, "a;b $(x)");
}

TEST(Process, BothPipesFullDoNotDeadlock) {
  // Each stream well past a pipe's 64 KiB, written in both orders: a reader
  // that drains one stream first would leave the child blocked on the other.
  for (const char* script : {"head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero",
                             "head -c 200000 /dev/zero; head -c 300000 /dev/zero >&2"}) {
    // A 30-second limit makes a deadlock show up as timed_out instead of running until run_ok's
    // default limit.
    uc::process::Options o;
    o.time_limit = std::chrono::seconds(30);
    auto r = run_ok(sh(script), o);
    EXPECT_FALSE(r.timed_out) << script;
    EXPECT_EQ(r.out.size(), 200000u) << script;
    EXPECT_EQ(r.err.size(), 300000u) << script;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST(Process, CallbacksAndKeepLimit) {
  uc::process::Options o;
  std::string seen;
  // Returning true lets the child go on. With a callback taking standard output, out stays empty
  // and out_truncated stays false.
  o.on_stdout = [&](std::string_view piece) {
    seen.append(piece);
    return true;
  };
  // keep_limit bounds what is kept of standard error: 16 bytes are written, the first 10 are kept,
  // and err_truncated is set.
  o.keep_limit = 10;
  // tr turns 100000 zero bytes into 'a', so the pieces collected by the callback can be compared
  // as text.
  auto r = run_ok(sh("head -c 100000 /dev/zero | tr '\\0' a; printf 0123456789abcdef >&2"), o);
  EXPECT_EQ(seen, std::string(100000, 'a'));
  EXPECT_TRUE(r.out.empty());
  EXPECT_FALSE(r.out_truncated);
  EXPECT_EQ(r.err, "0123456789");
  EXPECT_TRUE(r.err_truncated);
}

// Four ways of ending a child early. Each checked case ends with SIGKILL, and the overall time
// bound at the end shows that no 600-second sleep was waited out.
TEST(Process, TimeLimitStopFlagAndRefusingCallbackKillAndReap) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The shell's own child holds the pipes too: it must go with it.
    uc::process::Options o;
    o.time_limit = std::chrono::milliseconds(300);
    // The shell waits on a background sleep that also holds the pipes. Passing 300 ms must still
    // give timed_out and SIGKILL.
    auto r = uc::process::run(sh("sleep 600 & wait"), o);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->term_signal, SIGKILL);
  }
  {
    // The flag is raised once the child is silent and asleep: only the poll can see it.
    std::atomic<bool> stop{false};
    uc::process::Options o;
    o.stop = &stop;
    // The callback raises stop as soon as the "ready" line arrives, while the child goes on
    // sleeping.
    o.on_stdout = [&](std::string_view) {
      stop = true;
      return true;
    };
    auto r = run_ok(sh("echo ready; sleep 600"), o);
    EXPECT_TRUE(r.stopped);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
  }
  {
    uc::process::Options o;
    // A callback that returns false ends the run the same way the stop flag does: stopped is set
    // and the child is killed.
    o.on_stderr = [](std::string_view) { return false; };
    auto r = run_ok(sh("echo bad >&2; sleep 600"), o);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.term_signal, SIGKILL);
  }
  {
    // With the flag already raised, the run still reports stopped.
    std::atomic<bool> stop{true};  // raised before the start
    uc::process::Options o;
    o.stop = &stop;
    auto r = run_ok(sh("sleep 600"), o);
    EXPECT_TRUE(r.stopped);
  }
  // None of the 600 s sleeps was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
}

// A missing program, whether given as a path or searched on PATH, gives ENOENT, and a file that
// cannot be executed gives error 13. Empty argv gets its own text. Each message starts with "could
// not start <argv[0]>: ".
TEST(Process, StartFailuresAndWorkingFolder) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"/nonexistent/tarvix-prog"}, "could not start /nonexistent/tarvix-prog: " + kNoEntry},
      {{"tarvix-no-such-program", "x"}, "could not start tarvix-no-such-program: " + kNoEntry},
      {{"/dev/null"}, "could not start /dev/null: Permission denied (os error 13)"},
      {{}, "could not start the program: no program named"},
  };
  for (const auto& c : cases) {
    auto r = uc::process::run(c.argv);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  support::TempDir d("common-proc-");
  uc::process::Options o;
  o.cwd = d.path();
  // pwd -P prints the physical folder, so it is compared with the canonical path, in case the
  // temporary path runs through links.
  EXPECT_EQ(run_ok({"pwd", "-P"}, o).out, stdfs::canonical(d.path()).string() + "\n");
}

// ---- SHA-256 ---------------------------------------------------------------------------

TEST(Sha256, KnownVectorsAndPieces) {
  // Each digest is checked three ways: in one call, fed byte by byte, and again from the same
  // object after finish_hex.
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::sha256_hex(c.input), c.digest) << c.input;
    uc::Sha256 h;
    // Feeding single bytes makes the object carry partial 64-byte blocks across many update calls.
    for (char ch : c.input) h.update(&ch, 1);
    EXPECT_EQ(h.finish_hex(), c.digest) << c.input;
    // The object starts over after a digest.
    h.update(c.input);
    EXPECT_EQ(h.finish_hex(), c.digest) << c.input;
  }
}

TEST(Sha256, FileMatchesBytesAndAnOutsideReader) {
  support::TempDir d("common-sha-");
  // 3 MiB plus 12345 bytes, an odd total, so no power-of-two read size divides it and a final
  // partial chunk must be hashed. The fixed seed 7 makes the contents repeatable.
  std::string bytes((3u << 20) + 12345, '\0');
  std::mt19937 gen(7);
  for (auto& ch : bytes) ch = static_cast<char>(gen());
  const std::string path = d / "big.bin";
  write_file(path, bytes);

  auto file_hex = uc::sha256_file_hex(path);
  ASSERT_TRUE(file_hex.ok()) << file_hex.error().text();
  EXPECT_EQ(*file_hex, uc::sha256_hex(bytes));
  // sha256sum prints the 64 hex digits before the file name, so comparing the first 64 characters
  // checks against a separate implementation.
  auto outside = run_ok({"sha256sum", path});
  EXPECT_EQ(outside.out.substr(0, 64), *file_hex);

  auto missing = uc::sha256_file_hex(d / "none");
  ASSERT_FALSE(missing.ok());
  // Unlike sync_dir, this error names the file, with the prefix "open <path>: ".
  EXPECT_EQ(missing.error().text(), "open " + (d / "none").string() + ": " + kNoEntry);
}
