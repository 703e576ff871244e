#include "src/state/settings.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/text.hpp"

namespace app {

using uc::Error;
using uc::Json;
using uc::Result;
using uc::Status;
using uc::fs::Fd;
using uc::fs::os_error;
using uc::RecordOf;
using uc::fs::parent_of;

namespace {

constexpr const char* kLogTarget = "lumbra_uploader_lib::settings";

static_assert(std::char_traits<char>::length(kDefaultApiBase) == 22);
static_assert(std::char_traits<char>::length(kFormerDefaultApiBase) == 27);

// ---- reading ---------------------------------------------------------------

// The JSON kind of a value, never the value itself: the file holds tokens.
const char* kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a floating point number";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

Error wrong_type(const Json& v, const char* expected, const std::string& where) {
  return Error(std::string("invalid type: ") + kind_of(v) + ", expected " + expected + " at `" + where + "`");
}

Error missing(const std::string& key, const std::string& where) {
  return Error("missing field `" + key + "` in `" + where + "`");
}

std::string join(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }

// A key the reader reads must be given once; a repeated key it does not
// read is skipped like any unknown key.
Result<Json::const_iterator> find_once(const Json& obj, const char* key) {
  if (uc::key_repeated(obj, key)) return uc::repeated_key_error(key);
  return obj.find(key);
}

// The record readers of the service quote offending values in their type
// errors ("invalid type: string \"...\""); keep only the kind.
std::string without_values(const std::string& message) {
  static const std::regex quoted_string(R"(string "(?:[^"\\]|\\.)*")");
  static const std::regex quoted_scalar("(integer|boolean|floating point) `[^`]*`");
  std::string out = std::regex_replace(message, quoted_string, "string");
  return std::regex_replace(out, quoted_scalar, "$1");
}

}  // namespace

// ---- one field list per record ----------------------------------------------
//
// The settings file and the session snapshot walk these lists, written by
// the one writer of records (common/record.hpp); each record names its
// fields once, in declared order. As the file is read, a field is one of:
//   text(key, m)               a required text
//   text(key, m, dflt)         a text, `dflt` when missing
//   path(key, m)               a required path (file-system bytes) as text
//   opt_text(key, m)           an optional text (missing or null: absent)
//   flag(key, m)               a boolean, false when missing
//   opt_record(key, m, name)   an optional record of this file (missing or null)
//   record(key, m)             a record of the studio's service, required

// JobInfo's list is in the header.

template <class V, RecordOf<CameraCredential> R>
void fields(V& v, R& r) {
  v.text("upload_token", r.upload_token);
  v.record("session", r.session);
}

template <class V, RecordOf<Settings> R>
void fields(V& v, R& r) {
  v.text("api_base", r.api_base, kDefaultApiBase);
  v.opt_text("token", r.token);
  v.opt_text("user_name", r.user_name);
  v.opt_text("company_name", r.company_name);
  v.opt_text("role", r.role);
  v.opt_record("job", r.job, "JobInfo");
  v.opt_record("camera", r.camera, "CameraCredential");
}

namespace {

// Reads the fields of one JSON object at `where` ("" for the top, "job",
// "camera"); the first failure stops the reading. Errors name the place and
// the kind of a value, never the value.
class Reader {
 public:
  Reader(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  void text(const char* key, std::string& m) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end()) return missing(key, where_);
      if (!it->is_string()) return wrong_type(*it, "a string", join(where_, key));
      m = it->get<std::string>();
      return {};
    });
  }
  void path(const char* key, std::string& m) { text(key, m); }
  void text(const char* key, std::string& m, const char* dflt) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end()) {
        m = dflt;
        return {};
      }
      if (!it->is_string()) return wrong_type(*it, "a string", join(where_, key));
      m = it->get<std::string>();
      return {};
    });
  }
  void opt_text(const char* key, std::optional<std::string>& m) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end() || it->is_null()) {
        m.reset();
        return {};
      }
      if (!it->is_string()) return wrong_type(*it, "a string", join(where_, key));
      m = it->get<std::string>();
      return {};
    });
  }
  void flag(const char* key, bool& m) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end()) {
        m = false;
        return {};
      }
      if (!it->is_boolean()) return wrong_type(*it, "a boolean", join(where_, key));
      m = it->get<bool>();
      return {};
    });
  }
  template <class T>
  void opt_record(const char* key, std::optional<T>& m, const char* name) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end() || it->is_null()) return {};
      m = TRY(read<T>(*it, join(where_, key), name));
      return {};
    });
  }
  void record(const char* key, uc::CameraSession& m) {
    step([&]() -> Status {
      auto it = TRY(find_once(obj_, key));
      if (it == obj_.end()) return missing(key, where_);
      auto r = uc::record_from_json<uc::CameraSession>(*it);
      if (!r.ok()) return Error(without_values(r.error().text()) + " at `" + join(where_, key) + "`");
      m = std::move(r).value();
      return {};
    });
  }

  // One record of this file from `j` at `where`.
  template <class T>
  static Result<T> read(const Json& j, const std::string& where, const char* name) {
    if (!j.is_object()) return wrong_type(j, (std::string("struct ") + name).c_str(), where);
    T r;
    Reader reader(j, where);
    fields(reader, r);
    TRY_VOID(std::move(reader.status_));
    return r;
  }

  Status status() && { return std::move(status_); }

 private:
  template <class F>
  void step(F&& f) {
    if (status_.ok()) status_ = f();
  }

  const Json& obj_;
  const std::string where_;
  Status status_;
};

// nlohmann's messages carry a "[json.exception...] " prefix and may end with
// an excerpt of the text just read, which can be part of a token.
std::string describe_parse_error(const std::string& what) {
  std::string s = what;
  if (s.rfind("[json.exception.", 0) == 0) {
    size_t close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  size_t excerpt = s.find("; last read:");
  if (excerpt != std::string::npos) s.erase(excerpt);
  return s;
}

// ---- writing -----------------------------------------------------------------


// The settings file refuses a path that is not valid UTF-8.
Result<Json> settings_json(const Settings& s) { return uc::write_record_strict(s); }

// The path with its extension replaced by "json." and `suffix`
// ("settings.json" -> "settings.json.tmp"); a name without extension gets
// ".json." and `suffix` appended.
std::string beside(const std::string& path, const char* suffix) {
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  const std::string stem = dot != std::string::npos && dot > name_start ? path.substr(0, dot) : path;
  return stem + ".json." + suffix;
}

// Where the new text is written before it is renamed into place.
std::string temp_path_for(const std::string& path) { return beside(path, "tmp"); }
// Where an undoable save keeps the file it replaced, on a file system that
// cannot swap two names (see `save_undoable`).
std::string kept_path_for(const std::string& path) { return beside(path, "prev"); }

}  // namespace

// The session snapshot writes such a path with U+FFFD in it.
Json job_to_json(const JobInfo& job) { return uc::write_record(job); }

Result<JobInfo> job_from_json(const Json& j) { return Reader::read<JobInfo>(j, "job", "JobInfo"); }

Result<Settings> parse_settings(std::string_view bytes) {
  auto parsed = uc::parse_json_marking_repeats(bytes);
  if (!parsed.ok()) return Error(describe_parse_error(parsed.error().text()));
  const Json& j = *parsed;
  if (!j.is_object()) return Error(std::string("invalid type: ") + kind_of(j) + ", expected struct Settings");
  Settings s;
  Reader reader(j, "");
  fields(reader, s);
  TRY_VOID(std::move(reader).status());
  return s;
}

Result<std::string> settings_file_text(const Settings& s) {
  Json j = TRY(settings_json(s));
  return uc::dump_json_pretty(j, 2);
}

namespace {

// Two processes on one data folder share the names beside the settings
// file: each save, and each look at what a save left, holds an exclusive
// lock on the folder for as long as the returned descriptor stays open.
Result<Fd> lock_folder(const std::string& folder) {
  const std::string lock_dir = folder.empty() ? "." : folder;
  Fd dir(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno).context("lock " + uc::lossy_utf8(lock_dir));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno).context("lock " + uc::lossy_utf8(lock_dir));
  }
  return dir;
}

bool is_missing(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The file an undoable save moved aside, put back where the program ended
// before the new one took its name (`save_undoable` on a file system that
// cannot swap names): that save never returned, so nothing was committed
// after it, and the file from before it is the one that holds. Only a
// regular file is put back, and only while the settings file is missing.
// Gives the path to read: the settings file, or the kept file where it
// cannot be renamed.
std::string recover_kept(const std::string& path) {
  const std::string kept = kept_path_for(path);
  struct stat st;
  if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_missing(path)) return path;
  auto dir = lock_folder(parent_of(path));
  if (!dir.ok()) return path;
  // Looked at again under the lock: a saver of another process may have
  // been between its two renames.
  if (::lstat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_missing(path)) return path;
  if (::rename(kept.c_str(), path.c_str()) != 0) {
    LOG_WARN(kLogTarget, "settings: an interrupted save left the previous file aside; it could not be put back: {}",
             os_error(errno).text());
    return kept;
  }
  LOG_INFO(kLogTarget, "settings: an interrupted save left the previous file aside; it is back in place");
  if (auto d = uc::fs::sync_fd(dir->get()); !d.ok())
    LOG_WARN(kLogTarget, "settings: could not flush the data folder: {}", d.error().text());
  return path;
}

}  // namespace

Settings Settings::load(const std::string& path) {
  const std::string from = recover_kept(path);
  // Not following the bound would let any large file in the data folder be
  // read whole at every start. A file that cannot be opened (missing, a
  // folder, a FIFO) gives the defaults silently, as on a first start.
  auto read = uc::fs::read_file(from, kMaxSettingsFileBytes);
  if (!read.ok()) {
    if (read.error().text().rfind(uc::fs::kLargerThan, 0) == 0)
      LOG_WARN(kLogTarget, "settings: unreadable ({}); using defaults", read.error().text());
    return Settings();
  }
  const std::string& bytes = *read;
  auto s = parse_settings(bytes);
  if (!s.ok()) {
    LOG_WARN(kLogTarget, "settings: unreadable ({}); using defaults", s.error().text());
    return Settings();
  }
  return std::move(s).value();
}

Status create_private_dirs(const std::string& dir) { return uc::fs::create_dirs(dir, 0700); }

namespace {

// The new text written and flushed under the temporary name, with the data
// folder locked for as long as `dir` stays open.
struct WrittenTemp {
  Fd dir;
  std::string tmp;
};

// Creates the temporary file anew, never through a link: whatever has its
// name is removed first (unlink takes a link itself away, not what it
// points to), and the creation refuses any name that exists or is a link,
// so a link planted in between is not followed either; the removal is
// tried again a few times before the save gives up.
Result<Fd> create_temp(const std::string& tmp) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return os_error(errno);
    Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid()) return file;
    if (errno != EEXIST) return os_error(errno);
  }
  return os_error(EEXIST);
}

Result<WrittenTemp> write_temp(const Settings& s, const std::string& path) {
  std::string folder = parent_of(path);
  if (!folder.empty()) {
    if (auto st = create_private_dirs(folder); !st.ok())
      return std::move(st).error().context("create " + uc::lossy_utf8(folder));
  }

  auto text = settings_file_text(s);
  if (!text.ok()) return std::move(text).error().context("serialise settings");

  const std::string tmp = temp_path_for(path);

  // Without the lock a second process could remove the temporary file
  // while this one renames it into place.
  Fd dir = TRY(lock_folder(folder));

  auto file = create_temp(tmp);
  if (!file.ok()) return std::move(file).error().context("open private settings");
  if (auto w = uc::fs::write_all(file->get(), *text); !w.ok())
    return std::move(w).error().context("write private settings");
  TRY_VOID(uc::fs::sync_fd(file->get()));
  return WrittenTemp{std::move(dir), tmp};
}

// A rename lives in the folder: flush it too, so a power cut cannot bring
// back the previous file. The new file is in place already; a folder that
// cannot be flushed is only worth a warning.
void flush_folder(const Fd& dir) {
  if (auto d = uc::fs::sync_fd(dir.get()); !d.ok())
    LOG_WARN(kLogTarget, "settings: could not flush the data folder: {}", d.error().text());
}

}  // namespace

Status Settings::save(const std::string& path) const {
  WrittenTemp written = TRY(write_temp(*this, path));
  if (::rename(written.tmp.c_str(), path.c_str()) != 0)
    return os_error(errno).context("rename to " + uc::lossy_utf8(path));
  // A file kept aside by a save that was never settled (the program ended
  // first) is out of date now; it may hold a token signed out since.
  (void)::unlink(kept_path_for(path).c_str());
  flush_folder(written.dir);
  return {};
}

Result<SettingsSave> Settings::save_undoable(const std::string& path) const {
  WrittenTemp written = TRY(write_temp(*this, path));
  SettingsSave saved;
  saved.path_ = path;
  saved.settled_ = true;  // until it is published
  const std::string kept = kept_path_for(path);
  // One rename publishes the new file and leaves the old one under the
  // temporary name.
  if (::renameat2(AT_FDCWD, written.tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    saved.kept_ = written.tmp;
    (void)::unlink(kept.c_str());  // out of date, as in `save`
  } else {
    // The file system cannot swap two names (FUSE drives such as exFAT,
    // NFS), or there is no file to swap with. The old file is renamed
    // aside, which takes no room, and the new one renamed into its place.
    // In between, no file has the settings' name: a program that ends
    // there finds the old one put back at its next start (`load`). A save
    // that cannot keep the old file fails, and it stays.
    if (::rename(path.c_str(), kept.c_str()) == 0) {
      saved.kept_ = kept;
    } else if (errno != ENOENT) {
      return os_error(errno).context("rename to " + uc::lossy_utf8(kept));
    }
    if (::rename(written.tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      if (!saved.kept_.empty() && ::rename(kept.c_str(), path.c_str()) != 0)
        LOG_WARN(kLogTarget, "settings: could not put the previous file back: {}", os_error(errno).text());
      return os_error(err).context("rename to " + uc::lossy_utf8(path));
    }
    // With no file to keep, whatever has the kept name is out of date.
    if (saved.kept_.empty()) (void)::unlink(kept.c_str());
  }
  flush_folder(written.dir);
  saved.dir_ = std::move(written.dir);
  saved.settled_ = false;
  return saved;
}

SettingsSave::SettingsSave(SettingsSave&& o) noexcept
    : dir_(std::move(o.dir_)), path_(std::move(o.path_)), kept_(std::move(o.kept_)), settled_(o.settled_) {
  o.settled_ = true;
}

void SettingsSave::keep() {
  if (settled_) return;
  settled_ = true;
  // A file that cannot be removed here is by the next save.
  if (!kept_.empty()) (void)::unlink(kept_.c_str());
  dir_.reset();
}

Status SettingsSave::undo(const Settings& previous) {
  if (settled_) return Error("settings: the save was already settled");
  settled_ = true;
  if (!kept_.empty()) {
    if (::rename(kept_.c_str(), path_.c_str()) == 0) {
      flush_folder(dir_);
      dir_.reset();
      return {};
    }
    LOG_WARN(kLogTarget, "settings: could not put the previous file back: {}", os_error(errno).text());
    (void)::unlink(kept_.c_str());
  }
  // The data folder's lock is let go first: the save takes it again.
  dir_.reset();
  return previous.save(path_);
}

}  // namespace app
