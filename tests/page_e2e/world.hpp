// What every flow of the page tests shares: the running program (in this
// process), its page, the fake studio service, and a temporary folder for
// the photos the flows upload.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/dispatch/app.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/page_e2e/page.hpp"
#include "tests/support/read_gate.hpp"

namespace page {

struct World {
  app::App* app = nullptr;
  Page* page = nullptr;
  fake::FakeStudio* fake = nullptr;
  std::filesystem::path photos;  // a fresh temporary folder
  // Where the handler the flows register for folders writes each address it
  // was asked to open, one a line (no file manager answers on the flows'
  // session bus, so "Show in folder" ends there).
  std::filesystem::path opened_log;
};

World& world();

// The owner of the fake's one company: a sign-in with this phone ends with
// its code, no company to pick.
inline constexpr const char* kOwnerPhone = "+911234567890";
// The title of New upload's folder dialog.
inline constexpr const char* kUploadDialog = "Choose the folder or memory card to upload";

// The program as a flow needs it, set behind the page's back through the
// native commands, and the page loaded anew: no fault of the fake's, no
// camera, no job, the fake's address, signed in (as the owner, kOwnerPhone)
// or not.
void start_afresh(bool signed_in);

// A file a flow made on disk, with what the fake must have received.
struct LocalFile {
  std::filesystem::path path;
  uint64_t size = 0;
  std::string sha256;
  std::string content_type;
};

// Writes files of the given sizes (paths relative to `root`) with
// deterministic contents that start like a JPEG; returns them.
std::vector<LocalFile> make_files(const std::filesystem::path& root,
                                  const std::vector<std::pair<std::string, uint64_t>>& files, uint32_t seed);

// Checks that the fake holds every file's exact bytes (SHA-256 and size),
// under its own name, for the function `function_id`.
void expect_received(const std::vector<LocalFile>& files, const std::string& function_id);

// Names at the edge of what the page must hold: a wedding title of 120
// characters and a function name of 56.
inline constexpr const char* kLongTitle =
    "Grand Destination Wedding of Aanya Krishnamurthy and Siddharth Venkataraman at the Umaid Bhawan Palace in "
    "Jodhpur, India";
inline constexpr const char* kLongFunction = "Sangeet and Cocktail Evening on the Lakeside Lawn, Day 2";
inline constexpr const char* kLongWeddingId = "w-long";
inline constexpr const char* kLongFunctionId = "f-long";

// Adds to the fake service 40 weddings with short names and, last, the
// wedding with the long title and function name, each function assigned to
// the crew member; returns the weddings and assignments as they were, for
// `restore_weddings`.
uc::Json add_long_weddings();
void restore_weddings(const uc::Json& before);

// A fresh folder inside the photos folder whose path is exactly 303
// characters long and ends in `last`, holding nine small photos (more than
// the engine sends at once, so that a slowed upload can be caught running).
inline constexpr int kLongFolderPhotos = 9;
inline constexpr uint64_t kLongFolderBytes = 9 * 40'000 + 45 * 1'001;
std::filesystem::path long_folder(const std::string& last, uint32_t seed);

// A folder below `base` whose path is exactly `length` characters long and
// ends in `last`, made of components of at most 100 characters cut from
// repeats of `filler`.
std::filesystem::path folder_of_length(const std::filesystem::path& base, const std::string& last, size_t length,
                                       const std::string& filler = "Ananya Krishnamurthy and Siddharth wedding originals ");

// On New upload, ready to start `dir` with the button labelled `start`:
// clicks it while the start's listing of `dir` is held (a folder that does
// not answer, as a dead network share), checks what the button says while
// it waits (the folder it reads, cut in the middle; readable; nothing wider
// than the pane; fitted again when the window grows back) with snapshots
// `name` at 1040 and 700 px, then lets the listing go. Where reads cannot
// be held it says so and only clicks.
void start_while_the_listing_waits(Page& p, const std::string& start, const std::filesystem::path& dir,
                                   const std::string& name);

// Runs Debian's ffmpeg with these arguments (after "-v error -nostdin -y");
// throws StepFailed with its message when it fails.
void ffmpeg(const std::vector<std::string>& args);
// A small H.264 clip with an AAC sound track of pink noise (`seed` picks the
// noise, so two clips of one seed share their sound), 160 × 90 at 25 frames
// a second, its creation time set.
void make_clip(const std::filesystem::path& path, double seconds, const std::string& creation, int seed);
// A 16-bit WAV of pink noise.
void make_wav(const std::filesystem::path& path, double seconds, int seed);
// Writes `text` to `path`, making its folders.
void write_text(const std::filesystem::path& path, const std::string& text);

// Every address the folder handler was asked to open so far.
std::vector<std::string> opened_addresses();
// The addresses once there are at least `n` (the handler runs on its own),
// or as they are after a few seconds.
std::vector<std::string> wait_opened(size_t n);

// The page's sizes and counts, written out here independently of the page.
std::string size_text(uint64_t bytes);
std::string count_text(uint64_t n);

// Expects the page's focus to settle on `want` (see Page::focus_is).
#define EXPECT_FOCUS(page, want)                 \
  do {                                           \
    const std::string want_ = (want);            \
    EXPECT_EQ((page).focus_is(want_), want_);    \
  } while (0)

// Puts back the fake's weddings when a flow that added the long ones ends,
// however it ends, and drops any fault it left.
struct LongWeddings {
  uc::Json before = add_long_weddings();
  LongWeddings() = default;
  LongWeddings(const LongWeddings&) = delete;
  LongWeddings& operator=(const LongWeddings&) = delete;
  ~LongWeddings() {
    try {
      world().fake->clear_faults();
      restore_weddings(before);
    } catch (...) {
      ADD_FAILURE() << "could not put the fake's weddings back";
    }
  }
};

// Whether `gate` holds the reads of its files; where it cannot (no
// CAP_SYS_ADMIN), says that `what` is not tried, and why.
inline bool holds_reads(const support::ReadGate& gate, const std::string& what) {
  if (!gate.ok) std::printf("[   NOTE   ] %s is not tried: its reads cannot be held here (%s)\n", what.c_str(),
                            gate.error.c_str());
  return gate.ok;
}

// Runs the steps of one flow: a StepFailed (or any exception) ends the
// test as a failure with its message.
template <class F>
void steps(F&& f) {
  try {
    f();
  } catch (const StepFailed& e) {
    ADD_FAILURE() << e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected exception: " << e.what();
  }
}

}  // namespace page
