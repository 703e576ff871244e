// The writers that give finished files their names, on a real exFAT drive
// through FUSE: each finishes there, and no working file is left behind.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/backup.hpp"
#include "core/raws/copy.hpp"
#include "core/xmp/ratings.hpp"
#include "footage/look/runner.hpp"
#include "footage/run/run.hpp"
#include "footage/tools/tools.hpp"
#include "src/state/settings.hpp"
#include "tests/look/fixtures.hpp"
#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  support::write_file(p, bytes);
}

// Every name below `dir`, relative to it, sorted (folders left out).
std::vector<std::string> files_below(const fs::path& dir) {
  // Sorting uses byte order, so uppercase names come first: "Day 2/b graded.mp4" sorts before "a
  // graded.mp4" because 'D' is below 'a'.
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names of working files: the part files of the look and the backup, and
// the partial files of the RAW copy and the sidecar writer.
std::vector<std::string> working_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& f : files_below(dir)) {
    const std::string name = fs::path(f).filename().string();
    // A name counts as a working file if the part marker appears anywhere in it (as in "a.mp4"
    // followed by the marker), or if it starts with the dotted prefix.
    if (name.find(".tarvix-part") != std::string::npos || name.rfind(".tarvix-", 0) == 0) out.push_back(f);
  }
  return out;
}

// Each test gets a fresh exFAT image mounted under the temporary folder; TearDown then checks that
// the whole drive holds no working file, whatever the test wrote.
class ExfatDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_ = std::make_unique<support::ExfatMount>((dir / "drive.img").string(), (dir / "drive").string());
    // A skip from SetUp still runs TearDown, which is why TearDown checks drive_->ok before it
    // walks the drive.
    if (!drive_->ok) GTEST_SKIP() << "no exFAT drive through FUSE here (it needs root, loop devices and /dev/fuse): "
                                  << drive_->error;
    // The drive is what the fallback is for: make sure it still refuses both.
    support::write_file(drive / "probe", "x");
    // Only the link call has to fail; probe2 is never made, so removing probe alone leaves the
    // drive empty.
    ASSERT_NE(::link((drive / "probe").c_str(), (drive / "probe2").c_str()), 0) << "this drive has hard links";
    fs::remove(drive / "probe");
  }
  void TearDown() override {
    if (drive_->ok) {
      // Runs after every test that was not skipped, so a writer that leaves a working file fails
      // the test that used it.
      EXPECT_EQ(working_files(drive), std::vector<std::string>{}) << "working files were left";
    }
    drive_.reset();  // unmounted and detached before the folder goes
  }

  support::TempDir dir{"exfat-"};
  fs::path drive = dir / "drive";
  std::unique_ptr<support::ExfatMount> drive_;
};

TEST_F(ExfatDrive, TheLookGradesEveryClipThere) {
  // The test counts this folder's entries at the end to show that no temporary look folder stays
  // behind.
  lookfix::PrivateTmp tmp(dir / "tmp");
  lookfix::make_clip(dir / "clips" / "a.mp4", 1.0, "160x90");
  lookfix::make_clip(dir / "clips" / "Day 2" / "b.mov", 1.0, "160x90");
  put(dir / "look.cube", support::kIdentityCube);
  fs::create_directories(drive / "looks");
  // The clips stay on the local disk; only the output folder is on the drive.
  auto job = footage::check_look_job(
      footage::LookArgs{(dir / "clips").string(), (drive / "looks").string(), (dir / "look.cube").string(), 100, {}});
  ASSERT_TRUE(job.ok()) << job.error().text();
  std::atomic<bool> stop{false};
  // The stop flag stays false and progress is ignored, so the job runs to its end.
  auto out = footage::run_look_job(*job, [](const footage::LookProgress&) {}, stop);
  ASSERT_TRUE(out.ok()) << out.error().text();
  for (const auto& f : out->failed) ADD_FAILURE() << f.file << ": " << f.reason;
  EXPECT_EQ(out->graded, 2u);
  // A clip in a subfolder keeps that subfolder, and b.mov comes out as "b graded.mp4", so the
  // output is always mp4.
  EXPECT_EQ(files_below(drive / "looks"), (std::vector<std::string>{"Day 2/b graded.mp4", "a graded.mp4"}));
  EXPECT_EQ(lookfix::probe(drive / "looks" / "a graded.mp4")["streams"][0]["codec_name"], "h264");

  // Again: both copies are there, and neither is replaced.
  auto again = footage::run_look_job(*job, [](const footage::LookProgress&) {}, stop);
  ASSERT_TRUE(again.ok()) << again.error().text();
  // On the second run both outputs already exist, so nothing is graded: already_there is 2 and
  // graded is 0.
  EXPECT_EQ(again->graded, 0u);
  EXPECT_EQ(again->already_there, 2u);
  EXPECT_EQ(tmp.entries(), 0u) << "a temporary look folder was left behind";
}

TEST_F(ExfatDrive, TheCardBackupVerifiesEveryFileThere) {
  const fs::path card = dir / "card";
  // A file over 3 MiB, a small one and an empty notes.txt, so the check covers a multi-megabyte
  // file and a zero-byte file.
  put(card / "DCIM" / "100CANON" / "IMG_0001.CR3", std::string(3 * 1024 * 1024 + 17, 'r'));
  put(card / "DCIM" / "100CANON" / "IMG_0002.JPG", "jpeg");
  put(card / "notes.txt", "");
  std::atomic<bool> stop{false};
  auto rep = uc::backup::back_up_card(card.string(), {(drive / "Wedding").string()}, stop, nullptr);
  ASSERT_TRUE(rep.ok()) << rep.error().text();
  for (const auto& f : rep->failures) ADD_FAILURE() << f.file << ": " << f.reason;
  // Three card files are verified; the manifest written next to them is not counted but is listed
  // below.
  EXPECT_EQ(rep->verified, 3u);
  EXPECT_EQ(files_below(drive / "Wedding"),
            (std::vector<std::string>{"DCIM/100CANON/IMG_0001.CR3", "DCIM/100CANON/IMG_0002.JPG", "notes.txt",
                                      uc::backup::kManifestName}));
  EXPECT_EQ(support::read_file(drive / "Wedding" / "DCIM/100CANON/IMG_0001.CR3"),
            support::read_file(card / "DCIM/100CANON/IMG_0001.CR3"));
}

TEST_F(ExfatDrive, TheRawCopyAndThePickRatingsFinishThere) {
  // The source and the destination are both on the drive, so reads and the final names happen
  // there.
  const fs::path src = drive / "shoot", dst = drive / "picked";
  put(src / "day1" / "IMG_1.CR2", std::string(20'000, 'a'));
  put(src / "IMG_2.NEF", "second");
  fs::create_directories(dst);
  const std::vector<std::string> names = {"IMG_1.jpg", "IMG_2.jpg"};
  // The copy takes the preview's result. Matching goes by stem, so IMG_1.jpg finds day1/IMG_1.CR2,
  // and the copy lands flat in dst.
  auto review = uc::raws::preview_selected_raws_blocking(src.string(), dst.string(), names);
  ASSERT_TRUE(review.ok()) << review.error().text();
  auto copied = uc::raws::copy_selected_raws_blocking(src.string(), dst.string(), names, *review);
  ASSERT_TRUE(copied.ok()) << copied.error().text();
  for (const auto& f : copied->failed) ADD_FAILURE() << f.filename << ": " << f.reason;
  EXPECT_EQ(copied->copied, 2u);
  EXPECT_EQ(files_below(dst), (std::vector<std::string>{"IMG_1.CR2", "IMG_2.NEF"}));
  EXPECT_EQ(support::read_file(dst / "IMG_1.CR2"), std::string(20'000, 'a'));

  // New sidecars, then a raise that replaces them.
  for (int rating : {3, 5}) {
    SCOPED_TRACE(rating);
    auto rated = uc::xmp::write_pick_ratings_blocking(dst.string(), names, rating);
    ASSERT_TRUE(rated.ok()) << rated.error().text();
    for (const auto& f : rated->failed) ADD_FAILURE() << f.filename << ": " << f.reason;
    EXPECT_EQ(rated->created + rated->raised, 2u);
  }
  EXPECT_NE(support::read_file(dst / "IMG_1.xmp").find("xmp:Rating=\"5\""), std::string::npos);
}

TEST_F(ExfatDrive, TheFootageRunWritesItsProjectThere) {
  lookfix::make_clip(dir / "footage" / "A" / "MVI_0001.MP4", 3.0, "160x90", "2024-05-01T10:20:30.000000Z");
  lookfix::make_clip(dir / "footage" / "B" / "C0001.MP4", 3.0, "160x90", "2024-05-01T10:21:00.000000Z");
  auto tools = footage::find_tools(std::nullopt);
  ASSERT_TRUE(tools.has_value()) << "ffmpeg and ffprobe must be installed";
  const fs::path project = drive / "Wedding.xml";
  // Only the project file is written to the drive; the clips and the tools stay local.
  footage::FootageJob job{(dir / "footage").string(), project.string(), {{"Ceremony", 1714557600.0, std::nullopt}},
                          "Asha & Rohan", tools->ffmpeg, tools->ffprobe};
  std::atomic<bool> stop{false};
  auto out = footage::sort_footage(job, [](const footage::FootageProgress&) {}, stop);
  ASSERT_TRUE(out.ok()) << out.error().text();
  const std::string text = support::read_file(project);
  // The project must begin with the XML prolog, so a truncated or partial file would fail here.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("MVI_0001.MP4"), std::string::npos);
  EXPECT_NE(text.find("C0001.MP4"), std::string::npos);
}

// The settings file in a data folder on a small exFAT drive, which cannot
// swap two names (renameat2 with RENAME_EXCHANGE answers EINVAL). A save
// that its caller takes back once the drive has filled up (a start whose
// rows cannot be committed) puts the file from before back without any new
// room; a save kept leaves the new one. Either way the data folder holds
// the settings file alone afterwards.
class ExfatSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // A 16M image keeps fill() short.
    drive_ = std::make_unique<support::ExfatMount>((dir / "drive.img").string(), (dir / "drive").string(), "16M");
    if (!drive_->ok) GTEST_SKIP() << "no exFAT drive through FUSE here (it needs root, loop devices and /dev/fuse): "
                                  << drive_->error;
    support::write_file(drive / "a", "a");
    support::write_file(drive / "b", "b");
    // The test depends on this refusal: if the drive could swap names, the save path under test
    // would not be reached.
    ASSERT_NE(::renameat2(AT_FDCWD, (drive / "a").c_str(), AT_FDCWD, (drive / "b").c_str(), RENAME_EXCHANGE), 0)
        << "this drive swaps names";
    fs::remove(drive / "a");
    fs::remove(drive / "b");
  }
  void TearDown() override { drive_.reset(); }

  // Fills the drive to its last byte; the file goes with the guard.
  std::shared_ptr<void> fill() {
    const fs::path filler = drive / "filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'x');
    // 64 KiB blocks are written until one fails or writes nothing. Then single bytes are written
    // to use up the space a whole block no longer fits.
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
    // A shared_ptr built from nullptr with a deleter still calls that deleter when the last copy
    // goes, so the filler is removed when the guard leaves scope.
    return std::shared_ptr<void>(nullptr, [filler](void*) { fs::remove(filler); });
  }

  // Lists one level only, sorted, so a leftover temporary file next to settings.json shows up in
  // the comparison.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  support::TempDir dir{"exfat-settings-"};
  fs::path drive = dir / "drive";
  std::unique_ptr<support::ExfatMount> drive_;
};

TEST_F(ExfatSettings, AnUndoOnAFullDriveNeedsNoRoom) {
  app::Settings before;
  before.token = "t";
  before.job = app::JobInfo{"/photos/last", "w1", "Asha & Vikram", "f2", "Mehendi", false, false};
  app::Settings after = before;
  after.job = app::JobInfo{"/photos/failed", "w1", "Asha & Vikram", "f1", "Haldi", false, false};
  // Each pass uses its own subfolder, so the undone pass leaves nothing in the kept pass's folder.
  for (bool undo : {true, false}) {
    SCOPED_TRACE(undo ? "undone" : "kept");
    const fs::path data = drive / (undo ? "undone" : "kept");
    const std::string path = (data / "settings.json").string();
    ASSERT_TRUE(before.save(path).ok());
    // Kept as text so the undo can be checked byte for byte, not just by the loaded value.
    const std::string text_before = support::read_file(path);
    // Another data folder on the drive, to show what a save there meets.
    const std::string elsewhere = (drive / "elsewhere" / "settings.json").string();
    ASSERT_TRUE(before.save(elsewhere).ok());
    {
      // The new settings are written now; the result is held until the drive is full, and then
      // undo or keep decides which file stays.
      auto saved = after.save_undoable(path);
      ASSERT_TRUE(saved.ok()) << saved.error().text();
      EXPECT_EQ(app::Settings::load(path), after);
      // The guard lives until the end of this block, so undo and keep both run on a drive with no
      // free byte.
      auto full = fill();
      auto no_room = after.save(elsewhere);
      // This failure is the proof that the drive is really full when undo runs.
      ASSERT_FALSE(no_room.ok()) << "new settings could still be written";
      EXPECT_NE(no_room.error().text().find("No space left on device"), std::string::npos) << no_room.error().text();
      if (undo) {
        auto st = saved->undo(before);
        EXPECT_TRUE(st.ok()) << st.error().text();
      } else {
        saved->keep();
      }
    }
    // The filler is gone by now, but the undo already ran without room, so the restored text must
    // match the old one exactly.
    if (undo) {
      EXPECT_EQ(support::read_file(path), text_before);
      EXPECT_EQ(app::Settings::load(path), before);
    } else {
      EXPECT_EQ(app::Settings::load(path), after);
    }
    // Whether undone or kept, no working or backup file may stay beside settings.json.
    EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
  }
}

}  // namespace
