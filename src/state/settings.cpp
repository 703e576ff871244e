#include "src/state/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace app {

using uc::Error;
using uc::Json;
using uc::Result;
using uc::Status;
using uc::fs::Fd;
using uc::fs::os_error;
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

Result<std::string> req_text(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return missing(key, where);
  if (!it->is_string()) return wrong_type(*it, "a string", join(where, key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> opt_text(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return wrong_type(*it, "a string", join(where, key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> flag(const Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end()) return false;
  if (!it->is_boolean()) return wrong_type(*it, "a boolean", join(where, key));
  return it->get<bool>();
}

Result<JobInfo> read_job(const Json& j, const std::string& where) {
  if (!j.is_object()) return wrong_type(j, "struct JobInfo", where);
  JobInfo job;
  job.folder = TRY(req_text(j, "folder", where));
  job.wedding_id = TRY(req_text(j, "wedding_id", where));
  job.wedding_title = TRY(req_text(j, "wedding_title", where));
  job.function_id = TRY(req_text(j, "function_id", where));
  job.function_name = TRY(req_text(j, "function_name", where));
  job.include_raw = TRY(flag(j, "include_raw", where));
  job.watch_exports = TRY(flag(j, "watch_exports", where));
  return job;
}

// The record readers of the service quote offending values in their type
// errors ("invalid type: string \"...\""); keep only the kind.
std::string without_values(const std::string& message) {
  static const std::regex quoted_string(R"(string "(?:[^"\\]|\\.)*")");
  static const std::regex quoted_scalar("(integer|boolean|floating point) `[^`]*`");
  std::string out = std::regex_replace(message, quoted_string, "string");
  return std::regex_replace(out, quoted_scalar, "$1");
}

Result<CameraCredential> read_camera(const Json& j, const std::string& where) {
  if (!j.is_object()) return wrong_type(j, "struct CameraCredential", where);
  CameraCredential cam;
  cam.upload_token = TRY(req_text(j, "upload_token", where));
  auto it = j.find("session");
  if (it == j.end()) return missing("session", where);
  auto session = uc::record_from_json<uc::CameraSession>(*it);
  if (!session.ok()) return Error(without_values(session.error().text()) + " at `" + join(where, "session") + "`");
  cam.session = std::move(session).value();
  return cam;
}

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


Result<Json> settings_json(const Settings& s) {
  Json j = Json::object();
  j["api_base"] = s.api_base;
  j["token"] = uc::json_or_null(s.token);
  j["user_name"] = uc::json_or_null(s.user_name);
  j["company_name"] = uc::json_or_null(s.company_name);
  j["role"] = uc::json_or_null(s.role);
  if (s.job) {
    if (!uc::is_valid_utf8(s.job->folder)) return Error("path contains invalid UTF-8 characters");
    j["job"] = job_to_json(*s.job);
  } else {
    j["job"] = nullptr;
  }
  if (s.camera) {
    Json cam = Json::object();
    cam["upload_token"] = s.camera->upload_token;
    cam["session"] = uc::record_to_json(s.camera->session);
    j["camera"] = std::move(cam);
  } else {
    j["camera"] = nullptr;
  }
  return j;
}

// The path with its extension replaced by "json.tmp" ("settings.json" ->
// "settings.json.tmp"); a name without extension gets ".json.tmp" appended.
std::string temp_path_for(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot) + ".json.tmp";
  return path + ".json.tmp";
}

}  // namespace

Json job_to_json(const JobInfo& job) {
  Json j = Json::object();
  j["folder"] = uc::lossy_utf8(job.folder);
  j["wedding_id"] = job.wedding_id;
  j["wedding_title"] = job.wedding_title;
  j["function_id"] = job.function_id;
  j["function_name"] = job.function_name;
  j["include_raw"] = job.include_raw;
  j["watch_exports"] = job.watch_exports;
  return j;
}

Result<JobInfo> job_from_json(const Json& j) { return read_job(j, "job"); }

Result<Settings> parse_settings(std::string_view bytes) {
  auto parsed = uc::parse_json_strict(bytes);
  if (!parsed.ok()) return Error(describe_parse_error(parsed.error().text()));
  const Json& j = *parsed;
  if (!j.is_object()) return Error(std::string("invalid type: ") + kind_of(j) + ", expected struct Settings");

  Settings s;
  if (auto it = j.find("api_base"); it != j.end()) {
    if (!it->is_string()) return wrong_type(*it, "a string", "api_base");
    s.api_base = it->get<std::string>();
  }
  s.token = TRY(opt_text(j, "token", ""));
  s.user_name = TRY(opt_text(j, "user_name", ""));
  s.company_name = TRY(opt_text(j, "company_name", ""));
  s.role = TRY(opt_text(j, "role", ""));
  if (auto it = j.find("job"); it != j.end() && !it->is_null()) s.job = TRY(read_job(*it, "job"));
  if (auto it = j.find("camera"); it != j.end() && !it->is_null()) s.camera = TRY(read_camera(*it, "camera"));
  return s;
}

Result<std::string> settings_file_text(const Settings& s) {
  Json j = TRY(settings_json(s));
  return uc::dump_json_pretty(j, 2);
}

Settings Settings::load(const std::string& path) {
  // O_NONBLOCK: a FIFO in place of the file must not hang start-up.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Settings();
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Settings();
  std::string bytes;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Settings();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  auto s = parse_settings(bytes);
  if (!s.ok()) {
    LOG_WARN(kLogTarget, "settings: unreadable ({}); using defaults", s.error().text());
    return Settings();
  }
  return std::move(s).value();
}

Status create_private_dirs(const std::string& dir) { return uc::fs::create_dirs(dir, 0700); }

Status Settings::save(const std::string& path) const {
  std::string folder = parent_of(path);
  if (!folder.empty()) {
    if (auto st = create_private_dirs(folder); !st.ok())
      return std::move(st).error().context("create " + uc::lossy_utf8(folder));
  }

  auto text = settings_file_text(*this);
  if (!text.ok()) return std::move(text).error().context("serialise settings");

  const std::string tmp = temp_path_for(path);

  // Two processes on one data folder share the temporary file: without this
  // lock one could truncate it while the other renames it into place.
  const std::string lock_dir = folder.empty() ? "." : folder;
  Fd dir(::open(lock_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error(errno).context("lock " + uc::lossy_utf8(lock_dir));
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(errno).context("lock " + uc::lossy_utf8(lock_dir));
  }

  Fd file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.get() < 0) return os_error(errno).context("open private settings");
  // A stale temporary file from an older build may carry wider permissions.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return os_error(errno).context("open private settings");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(file.get(), 0600) != 0)
    return os_error(errno).context("open private settings");

  if (auto w = uc::fs::write_all(file.get(), *text); !w.ok())
    return std::move(w).error().context("write private settings");
  TRY_VOID(uc::fs::sync_fd(file.get()));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return os_error(errno).context("rename to " + uc::lossy_utf8(path));
  // The rename lives in the folder: flush it too, so a power cut cannot bring
  // back the previous file. The new file is in place already; a folder that
  // cannot be flushed is only worth a warning.
  if (auto d = uc::fs::sync_fd(dir.get()); !d.ok())
    LOG_WARN(kLogTarget, "settings: could not flush the data folder: {}", d.error().text());
  return {};
}

}  // namespace app
