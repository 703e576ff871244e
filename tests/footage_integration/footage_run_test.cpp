// The footage run on footage made by Debian's ffmpeg: synchronisation
// accuracy, the exact report sequence, the project, and stops.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "footage/probe/media.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/stopped.hpp"
#include "footage/tools/tools.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using footage::FootageProgress;
using footage::FootageStage;
using namespace std::chrono_literals;

namespace footage {
// gtest finds this PrintTo by argument-dependent lookup, so a failed comparison prints
// (stage,done,total) instead of raw bytes.
void PrintTo(const FootageProgress& p, std::ostream* os) {
  *os << "(" << stage_text(p.stage) << "," << p.done << "," << p.total << ")";
}
}  // namespace footage

namespace {

class FootageRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("footage-run-");
    footage_ = new fixture::Footage(fixture::make(dir_->path()));
    // tools_ stays null when ffmpeg or ffprobe is not found. Every test then fails in SetUp with
    // the message below instead of crashing.
    auto t = footage::find_tools(std::nullopt);
    if (t) tools_ = new footage::ToolPaths(*t);
  }
  static void TearDownTestSuite() {
    delete footage_;
    delete tools_;
    delete dir_;
  }
  void SetUp() override { ASSERT_NE(tools_, nullptr) << "ffmpeg and ffprobe must be installed"; }

  footage::FootageJob job(const std::string& project) {
    // A ceremony that starts with the recorder; its window runs 18 hours.
    return footage::FootageJob{footage_->folder, project, {{"Ceremony", fixture::kT0, std::nullopt}},
                               "Asha & Rohan", tools_->ffmpeg, tools_->ffprobe};
  }

  static support::TempDir* dir_;
  static fixture::Footage* footage_;
  static footage::ToolPaths* tools_;
};
support::TempDir* FootageRun::dir_ = nullptr;
fixture::Footage* FootageRun::footage_ = nullptr;
footage::ToolPaths* FootageRun::tools_ = nullptr;

// Short builder for the expected report sequences.
FootageProgress P(FootageStage s, uint64_t d, uint64_t t) { return FootageProgress{s, d, t}; }

}  // namespace

TEST_F(FootageRun, SoundPlacesOverlappingClipsWithinTenMilliseconds) {
  std::vector<footage::FootageClip> clips;
  // Files that ffprobe cannot read (the truncated MVI_0004) are dropped here, as a run would drop
  // them.
  for (const auto& f : footage::find_media_files(footage_->folder)) {
    auto c = footage::probe_clip(tools_->ffprobe, footage_->folder, f);
    if (c.ok()) clips.push_back(*c);
  }
  auto g = footage::group_into_moments(clips, {{"Ceremony", fixture::kT0, std::nullopt}});
  // The first moment holds the recorder and three cameras. The song forms the second moment.
  ASSERT_EQ(g.moments.size(), 2u);
  const auto& m = g.moments[0];
  ASSERT_EQ(m.clips.size(), 4u);
  std::atomic<bool> stop{false};
  // The counter runs from 0 of 4 because this moment has four clips to listen to.
  footage::ListeningCounter counter{0, 4};
  auto syncs = footage::sync_moment(m, clips, tools_->ffmpeg, stop, counter, nullptr);
  ASSERT_TRUE(syncs.ok());

  // The syncs are indexed by position in m.clips, not in `clips`, so each truth is mapped through
  // the moment's list. On a miss it returns 0 so the loop can carry on after recording the
  // failure.
  auto index_of = [&](const std::string& rel) {
    for (size_t i = 0; i < m.clips.size(); ++i)
      if (clips[m.clips[i]].path == footage_->folder + "/" + rel) return i;
    ADD_FAILURE() << rel << " is not in the moment";
    return size_t(0);
  };
  const auto& rec = (*syncs)[index_of("Sound/ZOOM0001.WAV")];
  EXPECT_EQ(rec.placed, footage::Placement::Reference);
  double worst_ms = 0;
  for (const auto& t : footage_->synced) {
    const auto& s = (*syncs)[index_of(t.rel)];
    // CamC carries sound from another recording. It must not be placed by sound, whatever its
    // confidence.
    if (!t.overlaps_recorder) {
      EXPECT_NE(s.placed, footage::Placement::Sound) << t.rel << " confidence " << s.confidence;
      continue;
    }
    // The recorder itself is the reference, so it has no error to measure.
    if (t.true_start == 0) continue;
    EXPECT_EQ(s.placed, footage::Placement::Sound) << t.rel;
    // The error is measured relative to the recorder, whose true start is 0. For CamA (true
    // 10.003), a relative offset of 10.0065 gives +3.5 ms.
    double err_ms = ((s.offset - rec.offset) - t.true_start) * 1000.0;
    worst_ms = std::max(worst_ms, std::fabs(err_ms));
    EXPECT_LT(std::fabs(err_ms), 10.0) << t.rel;
    // Dividing by 10 expresses the error in the 10 ms frames that the fixture's offsets
    // deliberately avoid landing on.
    std::cout << "[accuracy] " << t.rel << ": error " << err_ms << " ms (" << err_ms / 10.0
              << " track frames), confidence " << s.confidence << "\n";
  }
  RecordProperty("worst_error_ms", std::to_string(worst_ms));
}

TEST_F(FootageRun, ReportsInOrderAndWritesTheProject) {
  support::TempDir out("footage-out-");
  std::string project = out.path() + "/Asha.xml";
  std::vector<FootageProgress> reports;
  std::atomic<bool> stop{false};
  auto r = footage::sort_footage(job(project), [&](const FootageProgress& p) { reports.push_back(p); }, stop);
  ASSERT_TRUE(r.ok()) << r.error().text();

  // This is the same 13-report sequence the command host forwards as events.
  std::vector<FootageProgress> expected = {P(FootageStage::Finding, 0, 0)};
  for (uint64_t i = 0; i < 7; ++i) expected.push_back(P(FootageStage::Reading, i, 7));
  for (uint64_t i = 0; i < 4; ++i) expected.push_back(P(FootageStage::Listening, i, 4));
  expected.push_back(P(FootageStage::Writing, 0, 1));
  EXPECT_EQ(reports, expected);

  EXPECT_EQ(r->project, fs::canonical(out.path()).string() + "/Asha.xml");
  EXPECT_EQ(r->unreadable, std::vector<std::string>{"MVI_0004.MP4"});
  EXPECT_EQ(r->set_aside, std::vector<std::string>{"MVI_0003.MP4"});
  EXPECT_EQ(r->summary.clips, 6u);
  EXPECT_EQ(r->summary.set_aside, 1u);
  EXPECT_EQ(r->summary.syncs_to_check, 1u);  // CamC: a weak match, kept at its clock
  ASSERT_EQ(r->summary.functions.size(), 1u);
  EXPECT_EQ(r->summary.functions[0].name, "Ceremony");
  EXPECT_EQ(r->summary.functions[0].moments, 2u);
  ASSERT_EQ(r->moments.size(), 2u);
  // The second moment is the song alone, placed as its own reference.
  EXPECT_EQ(r->moments[1].clips.size(), 1u);
  EXPECT_EQ(r->moments[1].clips[0].name, "song.mp3");
  EXPECT_EQ(r->moments[1].clips[0].placed, footage::Placement::Reference);
  // Time order by the clocks: recorder (10:00:01), CamA, CamB, CamC.
  std::vector<std::string> cams;
  for (const auto& c : r->moments[0].clips) cams.push_back(c.camera);
  EXPECT_EQ(cams, (std::vector<std::string>{"Sound", "CamA", "CamB", "CamC"}));

  std::string doc = support::read_file(project);
  EXPECT_NE(doc.find("<name>Asha &amp; Rohan</name>"), std::string::npos);
  EXPECT_NE(doc.find("<name>Ceremony \xC2\xB7 Moment 2 (synced)</name>"), std::string::npos);
  // xmllint exits with 0 only if the written project is well-formed XML.
  int rc = std::system(("xmllint --noout '" + project + "'").c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);

  // The name is taken now: a second run is refused before anything runs.
  reports.clear();
  // The existing file makes the run fail before its first report, so nothing at all is reported.
  auto again = footage::sort_footage(job(project), [&](const FootageProgress& p) { reports.push_back(p); }, stop);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), project + " already exists; choose a new name, nothing is replaced");
  EXPECT_TRUE(reports.empty());
}

// The folder of the project swapped for a link to another folder while the
// run works: the project goes into the folder that was checked, never
// through the link.
TEST_F(FootageRun, TheProjectIsNotWrittenThroughAFolderSwappedForALink) {
  support::TempDir out("footage-out-");
  // The callback fires at the Writing report, after the destination has been checked. It renames
  // the real folder away and puts a link to `elsewhere` at its old path.
  const fs::path dest = fs::path(out.path()) / "projects", moved = fs::path(out.path()) / "projects-moved",
                 elsewhere = fs::path(out.path()) / "elsewhere";
  fs::create_directories(dest);
  fs::create_directories(elsewhere);
  std::atomic<bool> stop{false};
  auto r = footage::sort_footage(
      job((dest / "Asha.xml").string()),
      [&](const FootageProgress& p) {
        if (p.stage != FootageStage::Writing) return;
        fs::rename(dest, moved);
        fs::create_directory_symlink(elsewhere, dest);
      },
      stop);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The project must land in the renamed original folder, and nothing may appear through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_regular_file(moved / "Asha.xml"));
}

TEST_F(FootageRun, StopDuringReadingEndsBeforeTheNextFile) {
  support::TempDir out("footage-out-");
  std::string project = out.path() + "/p.xml";
  std::vector<FootageProgress> reports;
  std::atomic<bool> stop{false};
  auto r = footage::sort_footage(
      job(project),
      [&](const FootageProgress& p) {
        reports.push_back(p);
        // The stop is raised while reading file 1 of 7. No Reading 2/7 report may follow, and no
        // project is written.
        if (p == P(FootageStage::Reading, 1, 7)) stop = true;
      },
      stop);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(footage::is_stopped(r.error()));
  EXPECT_EQ(reports.back(), P(FootageStage::Reading, 1, 7));
  EXPECT_FALSE(fs::exists(project));
}

TEST_F(FootageRun, StopDuringADecodeKillsFfmpegAndWritesNothing) {
  // An ffmpeg that never answers: each one notes its process id and waits.
  support::TempDir tools("footage-hang-");
  std::string pids = tools.path() + "/pids";
  std::string fake = tools.path() + "/ffmpeg";
  // exec replaces the shell with sleep under the same pid, so the recorded pid is the process the
  // run must kill.
  support::write_file(fake, "#!/bin/sh\necho $$ >> '" + pids + "'\nexec sleep 60\n");
  ::chmod(fake.c_str(), 0755);
  support::TempDir out("footage-out-");
  std::string project = out.path() + "/p.xml";
  auto j = job(project);
  j.ffmpeg = fake;
  std::atomic<bool> stop{false};
  std::vector<FootageProgress> reports;
  std::thread stopper([&] {
    // The stop is raised as soon as the first fake ffmpeg has recorded itself, which means a
    // decode is in progress.
    if (support::wait_until([&] { return fs::exists(pids); }, 60s)) stop = true;
  });
  auto r = footage::sort_footage(j, [&](const FootageProgress& p) { reports.push_back(p); }, stop);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(footage::is_stopped(r.error()));
  // The reports are the start of a whole run's, and end while listening.
  ASSERT_GE(reports.size(), 9u);
  EXPECT_EQ(reports[8], P(FootageStage::Listening, 0, 4));
  EXPECT_EQ(reports.back().stage, FootageStage::Listening);
  for (size_t i = 8; i < reports.size(); ++i) EXPECT_EQ(reports[i], P(FootageStage::Listening, i - 8, 4));
  // Every ffmpeg that started was killed and reaped: no such process.
  std::string listed = support::read_file(pids);
  size_t seen = 0;
  for (size_t at = 0; at < listed.size();) {
    size_t nl = listed.find('\n', at);
    pid_t pid = std::stoi(listed.substr(at, nl - at));
    // kill with signal 0 only checks existence. ESRCH shows the process was also reaped, because
    // an unreaped zombie would still answer.
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
    ++seen;
    // The file ends with a newline, so after the last pid `at` reaches the end and the loop stops.
    at = nl == std::string::npos ? listed.size() : nl + 1;
  }
  EXPECT_GE(seen, 1u);
  EXPECT_FALSE(fs::exists(project));
}

TEST_F(FootageRun, NothingReadableFails) {
  support::TempDir in("footage-empty-"), out("footage-out-");
  support::write_file(in / "notes.txt", "x");
  support::write_file(in / "photo.jpg", "x");
  support::write_file(in / "broken.mp4", "not a video");
  // Two passes: first with only non-media files, then with a broken MP4 added back. Both must give
  // the same error and no project.
  for (bool with_broken : {false, true}) {
    if (!with_broken) fs::remove(in / "broken.mp4");
    else support::write_file(in / "broken.mp4", "not a video");
    auto j = job(out.path() + "/p.xml");
    j.folder = in.path();
    std::vector<FootageProgress> reports;
    std::atomic<bool> stop{false};
    auto r = footage::sort_footage(j, [&](const FootageProgress& p) { reports.push_back(p); }, stop);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "no readable video or audio under " + in.path());
    ASSERT_FALSE(reports.empty());
    // Even a run that finds nothing reports the finding stage first.
    EXPECT_EQ(reports.front(), P(FootageStage::Finding, 0, 0));
    EXPECT_FALSE(fs::exists(out.path() + "/p.xml"));
  }
}
