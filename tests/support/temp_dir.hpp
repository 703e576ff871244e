// A private folder for one test or benchmark, removed with everything in it
// when its owner goes.
//
//   support::TempDir dir("queue-test-");     // $TMPDIR (or /tmp)/queue-test-XXXXXX, mode 0700
//   dir.path()                               // the folder, as text
//   dir / "data" / "queue.sqlite"            // a path inside it
//   dir.keep();                              // leave it on disk (to look at after a failure)
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tarvix-test-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / prefix).string() + "XXXXXX";
    if (!mkdtemp(tmpl.data()))
      throw std::runtime_error("cannot create a temporary folder " + tmpl + ": " + std::strerror(errno));
    path_ = std::move(tmpl);
  }
  ~TempDir() {
    if (keep_) return;
    std::error_code ec;  // a destructor must not throw; a leftover folder in /tmp is harmless
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return std::filesystem::path(path_) / rel; }

  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace support
