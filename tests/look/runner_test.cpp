// The look runner and the stills with Debian's ffmpeg on clips made at test
// time: the graded files themselves, a copy already there, a stop, an
// ffmpeg failure, and no temporary folder left in any outcome.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "fixtures.hpp"
#include "footage/look/cube.hpp"
#include "footage/look/runner.hpp"
#include "footage/look/stills.hpp"
#include "footage/tools/stopped.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/tree_snapshot.hpp"

namespace fs = std::filesystem;

namespace {

// Builds a table of n rows per side, red changing fastest, then green, then blue, as TITLE and
// LUT_3D_SIZE lines followed by n³ rows of the form (min(1, 1.2R), G, 0.7B). For n = 9, r = 4
// gives R = 0.5 and a red of 0.6, while r = 8 gives 1.2, which is clipped to 1.0. n must be at
// least 2, because each step divides by n - 1.
std::string warm_cube(int n) {
  std::string out = "TITLE \"Warm\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
  char buf[128];
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        double R = double(r) / (n - 1), G = double(g) / (n - 1), B = double(b) / (n - 1);
        std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f\n", std::min(1.0, R * 1.2), G, B * 0.7);
        out += buf;
      }
  return out;
}

// fs::canonical resolves links and relative parts and throws if the path does not exist. The job
// reports its destination with links resolved, so expected texts are built through this.
std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

// Decodes the standard base64 alphabet until the first character outside it, so '=' padding ends
// the loop. Each 6-bit value is added to acc, and a byte is written whenever 8 bits are waiting;
// leftover bits are dropped. For "TWE=": T (19) and W (22) give 12 bits and write 'M', E (4)
// brings 10 bits and writes 'a', and '=' stops, giving "Ma".
std::string b64_decode(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : s) {
    int v = val(c);
    if (v < 0) break;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Built once for the whole suite, so the clips and the cube are made only once. The tools are
// fixed to the system ffmpeg and ffprobe.
struct Shared {
  support::TempDir root{"look-run-"};
  fs::path clips, cube;
  std::string ffmpeg = "/usr/bin/ffmpeg", ffprobe = "/usr/bin/ffprobe";
};
// Non-null only between SetUpTestSuite and TearDownTestSuite, which is when the tests read it.
Shared* shared = nullptr;

class LookRun : public ::testing::Test {
 protected:
  // Three files, only two of which have pictures: A.wav is sound only, B002.mp4 is 2 s at the
  // default 320x180, and Ceremony/A001.MOV is 1 s at 320x240 with its own creation time. That mix
  // is why the tests expect 3 clips but 2 graded copies.
  static void SetUpTestSuite() {
    shared = new Shared;
    shared->clips = shared->root / "clips";
    lookfix::make_sound(shared->clips / "A.wav");
    lookfix::make_clip(shared->clips / "B002.mp4", 2.0);
    lookfix::make_clip(shared->clips / "Ceremony" / "A001.MOV", 1.0, "320x240", "2023-11-02T08:00:00.000000Z");
    shared->cube = shared->root / "warm.cube";
    support::write_file(shared->cube, warm_cube(9));
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // Each test points TMPDIR at its own folder so TearDown can count leftovers. The count is
  // checked before reset(), because reset() restores the previous TMPDIR.
  void SetUp() override { tmp_ = std::make_unique<lookfix::PrivateTmp>(dir / "tmp"); }
  void TearDown() override {
    EXPECT_EQ(tmp_->entries(), 0u) << "a temporary look folder was left behind";
    tmp_.reset();
  }

  // Fills LookJob in member order: clips folder, destination, cube, ffmpeg, ffprobe, strength. A
  // strength of 100 is the full look.
  footage::LookJob job(const fs::path& folder, const fs::path& dest, unsigned strength = 100) {
    return {folder.string(), dest.string(), shared->cube.string(), shared->ffmpeg, shared->ffprobe, strength};
  }

  // Keeps every progress report in `reports` and shares `stop`, which a test's callback or a
  // watchdog may set.
  uc::Result<footage::LookOutcome> run(const footage::LookJob& j) {
    return footage::run_look_job(j, [&](const footage::LookProgress& p) { reports.push_back(p); }, stop);
  }

  // The same, stopped when it still runs after `limit`: a hang shows as a
  // stopped job instead of holding the suite.
  uc::Result<footage::LookOutcome> run_bounded(const footage::LookJob& j, std::chrono::seconds limit) {
    // The watchdog waits up to `limit` with a predicate, so a notify that arrives before the wait,
    // or a spurious wakeup, is still handled. `done` is set under the lock before notifying. The
    // join must come before returning, because the thread refers to these locals.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, limit, [&] { return done; })) stop = true;
    });
    auto r = run(j);
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    watchdog.join();
    return r;
  }

  support::TempDir dir{"look-case-"};
  std::unique_ptr<lookfix::PrivateTmp> tmp_;
  std::vector<footage::LookProgress> reports;
  std::atomic<bool> stop{false};
};

// Checks what ffprobe reports for a graded copy: h264 yuv420p video tagged bt709 with tv range, an
// aac second stream, the mp4 family of formats, and the source's creation_time carried over. It
// then checks that moov comes before mdat.
void expect_graded_file(const fs::path& copy, const std::string& creation) {
  auto j = lookfix::probe(copy);
  ASSERT_TRUE(j.is_object()) << copy;
  const auto& v = j["streams"][0];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["pix_fmt"], "yuv420p");
  EXPECT_EQ(v["color_space"], "bt709");
  EXPECT_EQ(v["color_transfer"], "bt709");
  EXPECT_EQ(v["color_primaries"], "bt709");
  EXPECT_EQ(v["color_range"], "tv");
  EXPECT_EQ(j["streams"][1]["codec_name"], "aac");
  EXPECT_EQ(j["format"]["format_name"], "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(j["format"]["tags"]["creation_time"], creation);
  auto boxes = lookfix::mp4_boxes(copy);
  // Both iterators point into the same vector, so < compares box positions in file order.
  auto moov = std::find(boxes.begin(), boxes.end(), "moov"), mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  EXPECT_TRUE(moov != boxes.end() && mdat != boxes.end() && moov < mdat) << "the index is not at the front";
}

// The clips are graded twice, at 100 and at 50, into separate folders. `reports` is cleared on
// each pass so the progress checks only see that pass.
TEST_F(LookRun, GradesEveryClipAtFullAndHalfStrength) {
  std::string frames[2];
  int k = 0;
  for (unsigned strength : {100u, 50u}) {
    reports.clear();
    fs::path dest = dir / ("out" + std::to_string(strength));
    fs::create_directories(dest);
    auto r = run(job(shared->clips, dest, strength));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->destination, canonical_text(dest));
    EXPECT_EQ(r->graded, 2u);
    EXPECT_EQ(r->already_there, 0u);
    EXPECT_TRUE(r->failed.empty());
    expect_graded_file(dest / "B002 graded.mp4", "2024-05-01T10:20:30.000000Z");
    expect_graded_file(dest / "Ceremony" / "A001 graded.mp4", "2023-11-02T08:00:00.000000Z");
    EXPECT_FALSE(fs::exists(dest / "A graded.mp4")) << "a sound file has no picture to grade";
    // No part file may remain anywhere under the destination once the job has ended.
    for (auto& e : fs::recursive_directory_iterator(dest))
      EXPECT_EQ(e.path().string().find(".tarvix-part"), std::string::npos) << e.path();

    // Progress: the sound file is reported before its probe, then each clip
    // from 0 seconds to its length.
    ASSERT_FALSE(reports.empty());
    // The sound file is reported first with no length, because it is named before its probe finds
    // no picture. The last report is for the third clip, after two copies have been counted done.
    EXPECT_EQ(reports.front().name, "A.wav");
    EXPECT_EQ(reports.front().seconds_total, 0.0);
    EXPECT_EQ(reports.back().name, "Ceremony/A001.MOV");
    EXPECT_EQ(reports.back().done, 2u);
    EXPECT_EQ(reports.back().clips, 3u);
    EXPECT_NEAR(reports.back().seconds_total, 1.0, 0.1);
    bool saw_b_time = false;
    for (const auto& p : reports) {
      EXPECT_LE(p.seconds, p.seconds_total);
      // Requires a report for B002 made during its run, with one clip already counted and time
      // moving forward, not only reports at its start and end.
      saw_b_time = saw_b_time || (p.name == "B002.mp4" && p.done == 1 && p.seconds > 0);
    }
    EXPECT_TRUE(saw_b_time);
    frames[k++] = lookfix::frame_rgb(dest / "B002 graded.mp4", "1");
  }
  // The frames at 1 s from the two strengths must differ by more than 10 in at least one byte.
  EXPECT_GT(lookfix::max_difference(frames[0], frames[1]), 10) << "strength made no difference";

  // The graded picture is what the same ffmpeg command gives by hand.
  fs::path hand = dir / "hand";
  fs::create_directories(hand);
  std::string plain;
  // The rewritten table is written as look.cube in `hand`, and the command below runs there with
  // the runner's own settings. Its frame must come within 2 of the job's full-strength frame.
  ASSERT_TRUE(footage::check_cube_text(support::read_file(shared->cube), &plain).ok());
  support::write_file(hand / "look.cube", plain);
  lookfix::run_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", (shared->clips / "B002.mp4").string(), "-map",
                   "0:v:0", "-map", "0:a:0?", "-map_metadata", "0", "-vf", footage::look_filter("smpte170m", 100),
                   "-c:v", "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
                   "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a",
                   "256k", "-movflags", "+faststart", "-f", "mp4", "by-hand.mp4"},
                  hand.string());
  EXPECT_LE(lookfix::max_difference(lookfix::frame_rgb(hand / "by-hand.mp4", "1"), frames[0]), 2);
}

// A file the user already has under a copy's name is kept as it is and counted as already there. A
// link planted under the other copy's part name must be removed, leaving the file it points to
// unchanged.
TEST_F(LookRun, LeavesACopyThatIsAlreadyThere) {
  fs::path dest = dir / "out";
  fs::create_directories(dest);
  support::write_file(dest / "B002 graded.mp4", "mine");
  // A link in the place of a part file is removed, never written through.
  fs::create_directories(dest / "Ceremony");
  support::write_file(dir / "elsewhere.txt", "keep");
  fs::create_symlink(dir / "elsewhere.txt", dest / "Ceremony" / "A001 graded.mp4.tarvix-part");
  auto r = run(job(shared->clips, dest));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->graded, 1u);
  EXPECT_EQ(r->already_there, 1u);
  // The message is only built when the check fails, which is when `failed` has an entry, so
  // failed[0] exists at that point.
  EXPECT_TRUE(r->failed.empty()) << r->failed[0].reason;
  EXPECT_EQ(support::read_file(dest / "B002 graded.mp4"), "mine");
  EXPECT_EQ(support::read_file(dir / "elsewhere.txt"), "keep");
  expect_graded_file(dest / "Ceremony" / "A001 graded.mp4", "2023-11-02T08:00:00.000000Z");
  EXPECT_FALSE(fs::is_symlink(dest / "Ceremony" / "A001 graded.mp4.tarvix-part"));
  // Besides not reporting B002, done must still reach 2, because the copy already there is
  // counted.
  for (const auto& p : reports) EXPECT_NE(p.name, "B002.mp4") << "a copy already there is neither probed nor reported";
  EXPECT_EQ(reports.back().done, 2u);
}

// Nothing that stands in the destination (a folder link, a hard link or a
// FIFO under a part file's name) sends a graded copy, or any write, outside
// it or into the clips, nor holds the job.
TEST_F(LookRun, NothingInTheDestinationSendsACopyElsewhere) {
  using namespace std::chrono_literals;
  // These clips are made fresh for each test. Snapshots taken before the cases let every case
  // prove that neither the clips nor the outside folder changed.
  const fs::path clips = dir / "clips", outside = dir / "outside";
  const std::string made = "2024-05-01T10:20:30.000000Z";
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "day1" / "b.mp4", 1.0, "160x90");
  fs::create_directories(outside);
  support::write_file(outside / "victim.mp4", "the outside file");
  const auto clips_before = support::tree_snapshot(clips);
  const auto outside_before = support::tree_snapshot(outside);
  // `plant` puts something into a fresh destination before the run. When day1 is a folder link,
  // making day1 fails with error 20 and the link stays. When a hard link or a FIFO sits under a
  // part name, both clips are still graded and the outside file keeps its text.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dest)> plant;
    bool day1_fails;
  } cases[] = {
      {"a folder link out of the destination",
       [&](const fs::path& d) { fs::create_directory_symlink(outside, d / "day1"); }, true},
      {"a folder link into the clips",
       [&](const fs::path& d) { fs::create_directory_symlink(clips / "day1", d / "day1"); }, true},
      {"a hard link under the part name",
       [&](const fs::path& d) { fs::create_hard_link(outside / "victim.mp4", d / "a graded.mp4.tarvix-part"); },
       false},
      {"a FIFO under the part name",
       [&](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "a graded.mp4.tarvix-part").c_str(), 0644), 0); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dest = dir / ("out" + std::to_string(n++));
    fs::create_directories(dest);
    c.plant(dest);
    // The watchdog of an earlier case may have set `stop`, so it is cleared before each run.
    stop = false;
    // A FIFO opened for writing could block; the 120 s bound turns a hang into a stopped job.
    auto r = run_bounded(job(clips, dest), 120s);
    // A failed job is recorded and the remaining cases still run.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().text();
      continue;
    }
    EXPECT_EQ(support::tree_snapshot(clips), clips_before);
    EXPECT_EQ(support::tree_snapshot(outside), outside_before);
    expect_graded_file(dest / "a graded.mp4", made);
    if (c.day1_fails) {
      EXPECT_EQ(r->graded, 1u);
      EXPECT_EQ(r->failed.size(), 1u);
      if (!r->failed.empty()) {
        EXPECT_EQ(r->failed[0].file, "day1/b.mp4");
        EXPECT_EQ(r->failed[0].reason,
                  "could not create " + canonical_text(dest) + "/day1: Not a directory (os error 20)");
      }
      EXPECT_TRUE(fs::is_symlink(dest / "day1"));
    } else {
      EXPECT_EQ(r->graded, 2u);
      EXPECT_TRUE(r->failed.empty());
      expect_graded_file(dest / "day1" / "b graded.mp4", made);
    }
    for (auto& e : fs::recursive_directory_iterator(dest))
      EXPECT_EQ(e.path().string().find(".tarvix-part"), std::string::npos) << e.path();
  }
}

// A folder of the destination that is a mount point (the clips' own folder,
// or a folder elsewhere, bound there) is passed no more than a link: the
// copy for it fails before anything is made in it.
TEST_F(LookRun, AMountPointInTheDestinationReceivesNothing) {
  using namespace std::chrono_literals;
  // Either the clips' own day1 or an outside folder is bind-mounted onto dest/day1. Making the sub
  // folder inside it must fail with error 18, while the top-level clip is still graded.
  const fs::path clips = dir / "clips", outside = dir / "outside";
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "day1" / "sub" / "b.mp4", 1.0, "160x90");
  fs::create_directories(outside / "sub");
  const auto clips_before = support::tree_snapshot(clips);
  const auto outside_before = support::tree_snapshot(outside);
  const fs::path sources[] = {clips / "day1", outside};
  int n = 0;
  for (const auto& source : sources) {
    SCOPED_TRACE(source.string());
    const fs::path dest = dir / ("mounted" + std::to_string(n++));
    fs::create_directories(dest / "day1");
    support::BindMount mounted(source, dest / "day1");
    // GTEST_SKIP returns from the whole test, so the second source is not tried either.
    if (!mounted.ok) GTEST_SKIP() << "bind mounts are not allowed here (they need root)";
    stop = false;
    auto r = run_bounded(job(clips, dest), 120s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->graded, 1u);
    ASSERT_EQ(r->failed.size(), 1u);
    EXPECT_EQ(r->failed[0].file, "day1/sub/b.mp4");
    EXPECT_EQ(r->failed[0].reason,
              "could not create " + canonical_text(dest) + "/day1/sub: Invalid cross-device link (os error 18)");
    EXPECT_EQ(support::tree_snapshot(clips), clips_before);
    EXPECT_EQ(support::tree_snapshot(outside), outside_before);
  }
}

// The callback sets `stop` once b.mp4 reports a known length, which happens after its probe and
// during its 8 s encode. a.mp4 is finished by then, and b must leave neither a copy nor a part
// file.
TEST_F(LookRun, AStopMidClipRemovesThePartFile) {
  fs::path clips = dir / "clips", dest = dir / "out";
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(clips / "b.mp4", 8.0, "640x360");
  fs::create_directories(dest);
  auto r = footage::run_look_job(
      job(clips, dest),
      [&](const footage::LookProgress& p) {
        if (p.name == "b.mp4" && p.seconds_total > 0) stop = true;
      },
      stop);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(footage::is_stopped(r.error())) << r.error().text();
  EXPECT_TRUE(fs::exists(dest / "a graded.mp4"));
  EXPECT_FALSE(fs::exists(dest / "b graded.mp4"));
  EXPECT_FALSE(fs::exists(dest / "b graded.mp4.tarvix-part"));
}

// A drive that refuses to give the copy its name: the copy fails with the
// drive's reason, and its part file does not stay behind.
TEST_F(LookRun, ACopyThatCannotTakeItsNameLeavesNoPartFile) {
  fs::path clips = dir / "clips", dest = dir / "out";
  lookfix::make_clip(clips / "a.mp4", 1.0, "160x90");
  fs::create_directories(dest);
  // Only the first call of the set is replaced, and it fails with EIO; the other two are null.
  const uc::fs::PublishCalls failing{[](int, const char*, int, const char*) {
                                       errno = EIO;
                                       return -1;
                                     },
                                     nullptr, nullptr};
  uc::fs::set_publish_calls_for_test(&failing);
  auto r = run(job(clips, dest));
  // The calls are cleared before any ASSERT, so a failing assertion cannot leave them in place for
  // later tests.
  uc::fs::set_publish_calls_for_test(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->graded, 0u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason,
            "could not finish " + canonical_text(dest) + "/a graded.mp4: Input/output error (os error 5)");
  // An empty destination shows the part file was removed after the failed finish.
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(LookRun, AnFfmpegFailureIsExplainedByItsLastLine) {
  fs::path clips = dir / "clips", dest = dir / "out";
  fs::create_directories(dest);
  // A clip whose index is whole but whose pictures are cut off: ffprobe
  // reads it, ffmpeg fails on it.
  lookfix::run_ok({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "testsrc2=size=64x36:rate=25:duration=2", "-c:v", "libx264", "-movflags", "+faststart",
                   (dir / "whole.mp4").string()});
  // With +faststart the index comes before the picture data. Cutting 12 bytes past the start of
  // "mdat" keeps the box type and 8 bytes of data, so ffprobe reads the clip but ffmpeg fails on
  // it.
  std::string whole = support::read_file(dir / "whole.mp4");
  size_t mdat = whole.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  fs::create_directories(clips);
  support::write_file(clips / "bad.mp4", whole.substr(0, mdat + 12));
  lookfix::make_clip(clips / "good.mp4", 1.0, "160x90");

  auto r = run(job(clips, dest));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->graded, 1u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].file, "bad.mp4");
  EXPECT_FALSE(fs::exists(dest / "bad graded.mp4.tarvix-part"));

  // The same command by hand: its last non-blank error line is the reason.
  fs::path hand = dir / "hand";
  fs::create_directories(hand);
  std::string plain;
  ASSERT_TRUE(footage::check_cube_text(support::read_file(shared->cube), &plain).ok());
  support::write_file(hand / "look.cube", plain);
  uc::process::Options o;
  o.cwd = hand.string();
  // Runs the runner's command by hand and saves its standard error as errors.txt in `hand`.
  // ffmpeg_error_text then reads that folder, and its text must match the reason the job gave.
  auto by_hand = uc::process::run(
      {"ffmpeg", "-v", "error", "-nostdin", "-y", "-progress", "pipe:1", "-nostats", "-i", (clips / "bad.mp4").string(),
       "-map", "0:v:0", "-map", "0:a:0?", "-map_metadata", "0", "-vf", footage::look_filter("smpte170m", 100), "-c:v",
       "libx264", "-preset", "medium", "-crf", "18", "-pix_fmt", "yuv420p", "-colorspace", "bt709",
       "-color_primaries", "bt709", "-color_trc", "bt709", "-color_range", "tv", "-c:a", "aac", "-b:a", "256k",
       "-movflags", "+faststart", "-f", "mp4", "x.mp4"},
      o);
  ASSERT_TRUE(by_hand.ok());
  ASSERT_NE(by_hand->exit_code, 0);
  support::write_file(hand / "errors.txt", by_hand->err);
  std::string want = footage::ffmpeg_error_text(hand.string());
  // Makes sure the comparison is not just two fallback texts matching each other.
  EXPECT_NE(want, "FFmpeg stopped without saying why.");
  EXPECT_EQ(r->failed[0].reason, want);
}

TEST_F(LookRun, PreparationFailuresEndTheJob) {
  fs::path empty = dir / "empty", dest = dir / "out";
  fs::create_directories(empty);
  fs::create_directories(dest);
  // A folder holding only a text file has no video, so the job ends before grading anything.
  support::write_file(empty / "notes.txt", "x");
  auto none = run(job(empty, dest));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "There is no video in this folder.");

  fs::create_directories(shared->clips / "graded");
  auto inside = run(job(shared->clips, shared->clips / "graded"));
  // The folder is removed before the ASSERT, so the shared clips stay as they were for later tests
  // even if the check fails.
  fs::remove(shared->clips / "graded");
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().text(), "Choose a folder for the graded copies that is apart from the clips.");

  auto j = job(shared->clips, dest);
  j.cube = (dir / "missing.cube").string();
  auto cube = run(j);
  ASSERT_FALSE(cube.ok());
  // A cube that cannot be opened ends the job with the system's reason, and nothing is made in the
  // destination.
  EXPECT_EQ(cube.error().text(), "could not open " + j.cube + ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(dest));
}

TEST_F(LookRun, StillsAreTwo960PixelJpegs) {
  // The stills come from the first clip with a picture, graded at strength 60, and are returned as
  // JPEG data URLs.
  auto s = footage::make_look_stills(job(shared->clips, dir.path(), 60));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->clip, "B002.mp4") << "the sound file has no picture";
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(s->plain.rfind(prefix, 0), 0u);
  ASSERT_EQ(s->graded.rfind(prefix, 0), 0u);
  EXPECT_NE(s->plain, s->graded);
  // Each URL is decoded after its prefix and probed: 960x540 follows from the 16:9 source.
  for (const auto& [name, url] : {std::pair{"plain.jpg", s->plain}, {"graded.jpg", s->graded}}) {
    support::write_file(dir / name, b64_decode(std::string_view(url).substr(prefix.size())));
    auto j = lookfix::probe(dir / name);
    EXPECT_EQ(j["streams"][0]["codec_name"], "mjpeg") << name;
    EXPECT_EQ(j["streams"][0]["width"], 960) << name;
    EXPECT_EQ(j["streams"][0]["height"], 540) << name;
  }

  fs::path empty = dir / "nothing";
  fs::create_directories(empty);
  lookfix::make_sound(empty / "only.wav");
  // A folder whose only file is sound has nothing to show the look on.
  auto none = footage::make_look_stills(job(empty, dir.path()));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "There is no video in this folder to show the look on.");
}

}  // namespace
