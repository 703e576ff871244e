// The one persisted record of the application: the API origin, the sign-in,
// the current upload job and the camera pairing, kept in "settings.json" in
// the private data folder.
//
// Never log a value of these records: they hold bearer tokens.
#pragma once

#include <optional>
#include <string>

#include "core/api/records.hpp"
#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/record.hpp"

namespace app {

// The product's API origin, and the former default that start-up moves
// forward while nothing depends on it yet.
inline constexpr const char* kDefaultApiBase = "https://api.tarvix.app";
inline constexpr const char* kFormerDefaultApiBase = "https://api.tarvixstudio.io";
// Far above any settings file this program writes (about 2 KiB); a larger
// file is not read and the defaults apply.
inline constexpr size_t kMaxSettingsFileBytes = 1u << 20;

// The current upload job.
struct JobInfo {
  std::string folder;  // a path (file-system bytes); saved as text
  std::string wedding_id;
  std::string wedding_title;
  std::string function_id;
  std::string function_name;
  bool include_raw = false;
  bool watch_exports = false;

  bool operator==(const JobInfo&) const = default;
};
// Here rather than with the other records of the file: the session
// snapshot holds one too.
template <class V, uc::RecordOf<JobInfo> R>
void fields(V& v, R& r) {
  v.path("folder", r.folder);
  v.text("wedding_id", r.wedding_id);
  v.text("wedding_title", r.wedding_title);
  v.text("function_id", r.function_id);
  v.text("function_name", r.function_name);
  v.flag("include_raw", r.include_raw);
  v.flag("watch_exports", r.watch_exports);
}

// The camera pairing: its upload token is the bearer token in camera mode.
struct CameraCredential {
  std::string upload_token;
  uc::CameraSession session;

  bool operator==(const CameraCredential&) const = default;
};

class SettingsSave;

struct Settings {
  std::string api_base = kDefaultApiBase;
  std::optional<std::string> token;
  std::optional<std::string> user_name;
  std::optional<std::string> company_name;
  std::optional<std::string> role;
  std::optional<JobInfo> job;
  std::optional<CameraCredential> camera;

  static Settings defaults() { return Settings(); }

  // Reads the settings file. A missing or unreadable file gives the
  // defaults silently; content that is not valid settings gives the
  // defaults after the warning "settings: unreadable (...); using defaults".
  // Where the file is missing because the program ended inside an undoable
  // save that had moved it aside ("<name>.json.prev"), it is put back first.
  static Settings load(const std::string& path);

  // Writes the file through "<name>.json.tmp", created anew (whatever had
  // that name, a link included, is removed first, and no link is ever
  // followed): flushed, renamed over the file, then the folder flushed;
  // files are private (0600). An exclusive lock on the folder keeps a
  // second process from publishing a torn file. A failure leaves the
  // previous file as it was.
  uc::Status save(const std::string& path) const;
  // The same save, which the caller can still take back (see SettingsSave).
  uc::Result<SettingsSave> save_undoable(const std::string& path) const;

  // A deep copy (every value owns its texts).
  Settings clone() const { return *this; }

  bool operator==(const Settings&) const = default;
};

// A save that its caller can still take back: the file it replaced is kept
// aside until `keep` or `undo`, under the temporary name where the rename
// that publishes the new file can swap the two, and otherwise (file systems
// that cannot swap names: exFAT through FUSE, NFS) under "<name>.json.prev",
// to which it is renamed just before the new file takes its name. Either
// way putting it back is one rename and needs no room on the disk, which
// is when it is needed: a start saves its job before its rows are
// committed, and that commit fails on a full disk. A save that cannot keep
// the file it replaces fails. Hold it only under the settings lock, which
// keeps every other save of this process out; the data folder's lock, held
// as long as it lives, keeps other processes out. Dropped, it keeps the
// save.
class SettingsSave {
 public:
  SettingsSave(SettingsSave&& o) noexcept;
  SettingsSave& operator=(SettingsSave&&) = delete;
  SettingsSave(const SettingsSave&) = delete;
  ~SettingsSave() { keep(); }

  // The new file stays; the one it replaced is removed.
  void keep();
  // The file as it was before the save goes back in place. Where none was
  // kept aside (there was no file), `previous` is saved instead, which does
  // take room.
  uc::Status undo(const Settings& previous);

 private:
  friend struct Settings;
  SettingsSave() = default;

  uc::fs::Fd dir_;  // the data folder, locked
  std::string path_;
  std::string kept_;  // the replaced file, when it could be kept aside
  bool settled_ = false;
};

// JSON forms in declared key order (the settings file and the session
// snapshot). `job_to_json` writes a folder that is not valid UTF-8 lossily;
// the settings file refuses such a folder instead.
uc::Json job_to_json(const JobInfo& job);
uc::Result<JobInfo> job_from_json(const uc::Json& j);

// The exact text of the settings file (two-blank indentation, no final line
// break), or "path contains invalid UTF-8 characters" for a job folder that
// is not valid UTF-8.
uc::Result<std::string> settings_file_text(const Settings& s);
// Reads a settings file's bytes by the file's rules; the error describes
// the problem without quoting any value of the file.
uc::Result<Settings> parse_settings(std::string_view bytes);

// Creates a folder and every missing folder above it, each 0700.
uc::Status create_private_dirs(const std::string& dir);

}  // namespace app
