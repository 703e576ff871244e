// Exclusive partial files: a finished file is first written under a
// temporary name of its own in the very folder where it is to appear, then
// given its final name by one rename.
//
// Names: prefix + N letters or digits + ".partial" (".tarvix-raw-" with 16
// for RAW copies, ".tarvix-xmp-" with 6 for sidecars). Every step works
// relative to one opened folder, so a folder swapped for another under the
// same path cannot redirect a later step.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/dir.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"

namespace uc::raws {

inline constexpr std::string_view kRawPrefix = ".tarvix-raw-";
inline constexpr int kRawRandomLength = 16;
inline constexpr std::string_view kXmpPrefix = ".tarvix-xmp-";
inline constexpr int kXmpRandomLength = 6;
inline constexpr uint32_t kMaxPartialAttempts = 65'536;

class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(PartialFile&& o) noexcept { *this = std::move(o); }
  PartialFile& operator=(PartialFile&&) noexcept;
  ~PartialFile();

  int fd() const { return file_.get(); }
  int dir_fd() const { return dir_.fd(); }
  // The folder it was created in (and is published in).
  const fs::Dir& dir() const { return dir_; }
  const std::string& name() const { return name_; }  // the generated name
  const std::string& path() const { return path_; }  // folder joined with the name
  bool keep() const { return keep_; }
  // Identity of the created file, to tell it from whatever may later bear
  // its name.
  dev_t dev() const { return id_.dev; }
  ino_t ino() const { return id_.ino; }

  // Whether the name in the folder still leads to the file that was
  // created (a regular file, no link followed).
  bool still_ours() const;

  // Closes the file; the name stays as the publish left it.
  Status close();

 private:
  friend Result<PartialFile> create_partial_file(const fs::Dir& dir, std::string_view prefix, int random_length,
                                                 bool keep);
  friend Status publish_partial_file(PartialFile& pf, const std::string& target_name, bool replace);
  void drop();

  fs::Fd file_;
  fs::Dir dir_;
  std::string name_;
  std::string path_;
  bool keep_ = true;
  bool published_ = false;
  fs::Identity id_;
};

// Creates a new partial file in the opened folder `dir` (its path names the
// file in messages and `path()`): created exclusively (never an existing
// name, no link followed) with normal permissions (0666 less the umask),
// readable and writable. Up to 65,536 names are tried.
// Failures: "{system error} at path \"{path}\"" and "too many temporary
// files exist at path \"{folder}\"".
Result<PartialFile> create_partial_file(const fs::Dir& dir, std::string_view prefix, int random_length, bool keep);
// The same after opening `folder` (relative to the current directory when
// it is not absolute; a failure to open it is "{system error} at path
// \"{folder}\"").
Result<PartialFile> create_partial_file(const std::string& folder, std::string_view prefix, int random_length,
                                        bool keep);

// Gives the partial file the name `target_name` in its folder. Without
// `replace` an existing name is never replaced, on every kind of drive
// (`fs::Dir::publish_noreplace`); with `replace` a plain rename. Failures
// are the system's error alone; the partial file then keeps its name.
Status publish_partial_file(PartialFile& pf, const std::string& target_name, bool replace);

// The random part of a name: `n` characters of A-Z, a-z, 0-9.
std::string random_name_part(int n);

}  // namespace uc::raws
