// What every flow of the page tests shares: the running program (in this
// process), its page, the fake studio service, and a temporary folder for
// the photos the flows upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/dispatch/app.hpp"
#include "tests/fake_studio/fake_studio_process.hpp"
#include "tests/page_e2e/page.hpp"

namespace page {

struct World {
  app::App* app = nullptr;
  Page* page = nullptr;
  fake::FakeStudio* fake = nullptr;
  std::filesystem::path photos;  // a fresh temporary folder
};

World& world();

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

// The page's sizes and counts, written out here independently of the page.
std::string size_text(uint64_t bytes);
std::string count_text(uint64_t n);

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
