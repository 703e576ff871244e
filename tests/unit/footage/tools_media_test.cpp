// The ffmpeg/ffprobe search with fake programs, and the footage listing.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "footage/probe/media.hpp"
#include "footage/tools/tools.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using footage::ToolSearch;

namespace {

// A fake program: answers "-version" with `code` and leaves a mark when run.
void fake_tool(const fs::path& path, int code) {
  // Each run appends a line to runs.log beside the script, so a test can tell whether a candidate
  // was executed.
  fs::create_directories(path.parent_path());
  support::write_file(path, "#!/bin/sh\necho run >> \"$(dirname \"$0\")/runs.log\"\nexit " + std::to_string(code) + "\n");
  ::chmod(path.c_str(), 0755);
}

// No PATH, no home and no fixed folders, so the search covers only the tools folder given and its
// bin.
ToolSearch empty_search() { return ToolSearch{std::nullopt, std::nullopt, {}}; }

}  // namespace

TEST(ToolSearch, CandidateOrderDropsRelativeAndNeighbouringRepeats) {
  ToolSearch s;
  // Empty entries are dropped and /a/ counts as a repeat of the /a just before it; the later /a
  // stays because only neighbouring repeats go, and relative/bin is skipped.
  s.path_env = "/a::/a/:/b:/a:relative/bin:/c";
  s.home = "/home/u";
  s.fixed_folders = {"/usr/local/bin", "/usr/bin"};
  // Order: tools folder, its bin, PATH, home's .local/bin and bin, then the fixed folders.
  EXPECT_EQ(footage::candidate_folders(std::string("/tools"), s),
            (std::vector<std::string>{"/tools", "/tools/bin", "/a", "/b", "/a", "/c", "/home/u/.local/bin",
                                      "/home/u/bin", "/usr/local/bin", "/usr/bin"}));
  // An empty PATH means the current folder, which is never searched; nor is
  // a relative tools folder.
  s.path_env = "";
  s.home.reset();
  EXPECT_EQ(footage::candidate_folders(std::string("tools"), s),
            (std::vector<std::string>{"/usr/local/bin", "/usr/bin"}));
  EXPECT_TRUE(footage::candidate_folders(std::nullopt, empty_search()).empty());
}

TEST(ToolSearch, SkipsFailingProgramsAndFoldersNamedLikeThem) {
  support::TempDir dir("footage-tools-");
  fs::path bad = dir / "bad", folder = dir / "folder", good = dir / "good", probe_only = dir / "probe";
  fake_tool(bad / "ffmpeg", 1);
  fake_tool(bad / "ffprobe", 0);
  fs::create_directories(folder / "ffmpeg");
  fake_tool(good / "ffmpeg", 0);
  fake_tool(good / "bin" / "ffprobe", 0);
  std::vector<std::string> folders = {bad.string(), folder.string(), good.string(), (good / "bin").string()};
  // Candidates are tried in folder order with -version: bad/ffmpeg exits 1 and folder/ffmpeg is a
  // directory, so good/ffmpeg is the first to pass.
  EXPECT_EQ(footage::find_tool("ffmpeg", folders), (good / "ffmpeg").string());
  EXPECT_TRUE(fs::exists(bad / "runs.log"));  // it was tried, and passed over

  // The tools folder holds ffmpeg, its bin ffprobe: found in different folders.
  auto found = footage::find_tools(good.string(), empty_search());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ffmpeg, (good / "ffmpeg").string());
  EXPECT_EQ(found->ffprobe, (good / "bin" / "ffprobe").string());

  // ffprobe found and ffmpeg nowhere: nothing, and ffprobe never run.
  fake_tool(probe_only / "ffprobe", 0);
  // With no ffmpeg file anywhere the result is empty and the ffprobe candidate is not executed, as
  // the missing runs.log shows.
  EXPECT_FALSE(footage::find_tools(probe_only.string(), empty_search()));
  EXPECT_FALSE(fs::exists(probe_only / "runs.log"));
  // ffmpeg found, ffprobe nowhere.
  fs::path ffmpeg_only = dir / "ffmpeg-only";
  fake_tool(ffmpeg_only / "ffmpeg", 0);
  EXPECT_FALSE(footage::find_tools(ffmpeg_only.string(), empty_search()));
}

// The search for ffprobe goes on beside ffmpeg's "-version" run: this ffmpeg
// answers only once ffprobe has been run (and gives up, as not usable, after
// about ten seconds), so a search that waits for ffmpeg before it looks for
// ffprobe finds nothing.
TEST(ToolSearch, LooksForFfprobeBesideFfmpeg) {
  support::TempDir dir("footage-tools-");
  fs::path tools = dir / "tools";
  fs::create_directories(tools);
  // This ffmpeg polls every 0.05 s for the marker and exits 1 after 200 tries; once the marker
  // exists the loop ends and the script exits 0, the status of its last sleep.
  support::write_file(tools / "ffmpeg",
                      "#!/bin/sh\n"
                      "i=0\n"
                      "while [ ! -e \"$(dirname \"$0\")/ffprobe-ran\" ]; do\n"
                      "  i=$((i + 1)); [ $i -gt 200 ] && exit 1; sleep 0.05\n"
                      "done\n");
  // Running ffprobe for its own check creates the marker that releases ffmpeg.
  support::write_file(tools / "ffprobe", "#!/bin/sh\n: > \"$(dirname \"$0\")/ffprobe-ran\"\n");
  ::chmod((tools / "ffmpeg").c_str(), 0755);
  ::chmod((tools / "ffprobe").c_str(), 0755);
  auto found = footage::find_tools(tools.string(), empty_search());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ffmpeg, (tools / "ffmpeg").string());
  EXPECT_EQ(found->ffprobe, (tools / "ffprobe").string());
}

TEST(ToolSearch, UserFolderIsOnlyTriedFirst) {
  support::TempDir dir("footage-tools-");
  fs::path path_dir = dir / "on-path";
  fake_tool(path_dir / "ffmpeg", 0);
  fake_tool(path_dir / "ffprobe", 0);
  ToolSearch s = empty_search();
  s.path_env = path_dir.string();
  // The tools folder given does not exist, so both programs are found on PATH.
  auto found = footage::find_tools((dir / "empty").string(), s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ffmpeg, (path_dir / "ffmpeg").string());
}

TEST(MediaFiles, ExtensionsAndEntryKinds) {
  struct Case {
    const char* name;
    footage::EntryKind kind;
    bool media;
  } cases[] = {
      {"CLIP.MP4", footage::EntryKind::File, true},     {"clip.Mp4", footage::EntryKind::File, true},
      {"take.BRAW", footage::EntryKind::File, true},    {"ZOOM0001.WAV", footage::EntryKind::File, true},
      {"a.b.m2ts", footage::EntryKind::File, true},     {"..mp4", footage::EntryKind::File, true},
      {"notes.txt", footage::EntryKind::File, false},   {"clip.mp4.partial", footage::EntryKind::File, false},
      {".mp4", footage::EntryKind::File, false},        {"x.mov", footage::EntryKind::Folder, false},
      {"l.mp4", footage::EntryKind::Link, false},       {"fifo.mp4", footage::EntryKind::Other, false},
      {"noext", footage::EntryKind::File, false},       {"bad.\xFFmp4", footage::EntryKind::File, false},
      {"clip.MP\xC4\xB0", footage::EntryKind::File, false},
  };
  // Only regular files count; the last extension matches regardless of ASCII case, .mp4 alone is
  // not a media file while ..mp4 is, and any non-ASCII or invalid byte in the extension never
  // matches.
  for (const auto& c : cases) EXPECT_EQ(footage::is_media_file(c.name, c.kind), c.media) << c.name;
}

TEST(MediaFiles, WalkSkipsLinksAndSortsByComponents) {
  support::TempDir dir("footage-walk-");
  fs::path root = dir / "Wedding";
  // dir.mov is a folder, so the walk enters it and lists inner.wav; notes.txt is left out.
  for (const char* rel : {"A B/y.mp4", "A/x.mp4", "A/z.mp4", "A/sub/a.mp4", "A/notes.txt", "A/dir.mov/inner.wav"}) {
    fs::create_directories((root / rel).parent_path());
    support::write_file(root / rel, "x");
  }
  fs::create_directories(dir / "elsewhere");
  support::write_file(dir / "elsewhere" / "hidden.mp4", "x");
  // A linked folder, a linked file and a named pipe, all with media-like names, must be left out.
  fs::create_directory_symlink(dir / "elsewhere", root / "linked");
  fs::create_symlink(root / "A" / "x.mp4", root / "link.mp4");
  ::mkfifo((root / "pipe.mp4").c_str(), 0600);

  std::string r = root.string();
  // Sorting by path components puts A/... before A B/..., whereas in plain string order the space
  // sorts before the slash and A B/y.mp4 would come first.
  EXPECT_EQ(footage::find_media_files(r),
            (std::vector<std::string>{r + "/A/dir.mov/inner.wav", r + "/A/sub/a.mp4", r + "/A/x.mp4", r + "/A/z.mp4",
                                      r + "/A B/y.mp4"}));
  EXPECT_TRUE(footage::find_media_files((dir / "missing").string()).empty());
}

TEST(MediaFiles, CameraNames) {
  struct Case {
    const char* path;
    const char* camera;
  } cases[] = {
      {"/w/Wedding/CamA/DCIM/100CANON/MVI_0001.MP4", "CamA"},
      {"/w/Wedding/PRIVATE/M4ROOT/CLIP/C0001.MP4", "Footage"},
      {"/w/Wedding/B Cam/101_PANA/P1000.MOV", "B Cam"},
      {"/w/Wedding/x.mp4", "Footage"},
      {"/w/Wedding/Sound/ZOOM0001.WAV", "Sound"},
      {"/w/Wedding/1000CANON/a.mp4", "1000CANON"},
      {"/w/Wedding/10ACANON/a.mp4", "10ACANON"},
      {"/w/Wedding/100-ABCD/a.mp4", "100-ABCD"},
      {"/w/Wedding/cam\xFF/a.mp4", "cam\xEF\xBF\xBD"},
      {"/elsewhere/Drone/a.mp4", "Drone"},
  };
  // The first folder under the root names the camera, as CamA and B Cam show; PRIVATE there, or a
  // file right in the root, gives Footage, while 1000CANON, 10ACANON and 100-ABCD stay as names
  // and an invalid byte becomes U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(footage::camera_name("/w/Wedding/", c.path), c.camera) << c.path;
  EXPECT_EQ(footage::display_file_name("/w/a\xFF.mp4"), "a\xEF\xBF\xBD.mp4");
  // For /w/.., which ends in no file name, the whole path comes back unchanged.
  EXPECT_EQ(footage::display_file_name("/w/.."), "/w/..");
}
