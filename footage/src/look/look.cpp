#include "footage/look/look.hpp"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "common/dir.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/probe/probe.hpp"
#include "footage/tools/stopped.hpp"
#include "look/staging.hpp"

namespace footage {
namespace {

// What ffmpeg's last error is looked for in: the whole file, or, for one
// over 64 MiB (a clip that fails on every frame), its last MiB from the
// first line that begins there. Nothing when it cannot be read.
std::optional<std::string> errors_text(const std::string& path) {
  constexpr off_t kWhole = off_t(64) << 20;
  constexpr off_t kTail = off_t(1) << 20;
  struct stat st;
  auto opened = uc::fs::open_regular(path, /*nofollow=*/true, O_RDONLY, &st);
  if (!opened.ok()) return std::nullopt;
  const uc::fs::Fd fd = std::move(opened).value();
  const off_t from = st.st_size > kWhole ? st.st_size - kTail : 0;
  std::string out(size_t(st.st_size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, from + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += size_t(n);
  }
  out.resize(got);
  if (from > 0) {
    size_t nl = out.find('\n');
    out.erase(0, nl == std::string::npos ? out.size() : nl + 1);
  }
  return out;
}

std::string shortest_decimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string root_cause(const uc::Error& e) { return e.chain().back(); }

uc::Result<LookArgs> look_args_from_json(const uc::Json& j) { return uc::read_arguments<LookArgs>(j, "LookArgs"); }

std::string graded_copy_name(const std::string& relative, bool show_extension) {
  const std::string name = uc::fs::file_name(relative);
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = uc::unicode_lower(uc::lossy_utf8(name.substr(dot + 1)), uc::LowerCase::Simple);
  }
  std::string file = uc::lossy_utf8(stem);
  if (show_extension) file += " (" + ext + ")";
  file += " graded.mp4";
  // In the source's folder, written as the source's path writes it.
  return relative.substr(0, relative.size() - name.size()) + file;
}

std::vector<PlannedCopy> plan_copies_of(const std::string& folder, const std::vector<std::string>& media_files) {
  std::vector<std::string> sources;
  for (const auto& path : media_files) {
    if (uc::fs::file_name(path).rfind('.', 0) == 0) continue;
    auto rel = uc::fs::relative_below(path, folder);
    if (rel) sources.push_back(std::move(*rel));
  }
  std::unordered_map<std::string, size_t> seen;
  std::vector<std::string> keys;
  keys.reserve(sources.size());
  for (const auto& s : sources) {
    keys.push_back(uc::unicode_lower(uc::lossy_utf8(graded_copy_name(s, false)), uc::LowerCase::Simple));
    ++seen[keys.back()];
  }
  std::vector<PlannedCopy> out;
  out.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) out.push_back({sources[i], graded_copy_name(sources[i], seen[keys[i]] > 1)});
  return out;
}

std::optional<LookClipInfo> look_clip_info(const ProbeOutput& probe) {
  if (!probe.video || !probe.duration) return std::nullopt;
  LookClipInfo info;
  info.height = probe.video->height;
  info.width = probe.video->width;
  info.duration = *probe.duration;
  const std::string& cs = probe.video->color_space;
  if (cs == "bt709") info.matrix = "bt709";
  else if (cs == "bt2020nc" || cs == "bt2020c") info.matrix = "bt2020";
  else if (cs == "bt470bg") info.matrix = "bt470";
  else if (cs == "smpte170m") info.matrix = "smpte170m";
  else if (cs == "smpte240m") info.matrix = "smpte240m";
  else info.matrix = info.height >= 720 ? "bt709" : "smpte170m";
  return info;
}

uc::Result<std::optional<LookClipInfo>> probe_look_clip(const std::string& ffprobe, const std::string& clip,
                                                        const std::atomic<bool>* stop,
                                                        std::chrono::milliseconds limit) {
  auto run = run_ffprobe(ffprobe, clip, limit, stop);
  if (!run.ok()) return uc::Error(root_cause(run.error())).context("could not run " + uc::lossy_utf8(ffprobe));
  if (run->stopped) return stopped_error();
  if (run->timed_out) {
    return uc::Error("The clip could not be read: ffprobe did not finish " + limit_text(limit) + ".",
                     uc::ErrorKind::TimedOut);
  }
  if (run->exit_code != 0) {
    return uc::Error("The clip could not be read: " + uc::trim_unicode(uc::lossy_utf8(run->err)));
  }
  // The reader's own message is the one the user sees.
  return look_clip_info(TRY(read_probe_output(run->out)));
}

std::string look_filter(std::string_view matrix, unsigned strength) {
  std::string input = "scale=in_color_matrix=" + std::string(matrix) +
                      ":flags=accurate_rnd+full_chroma_int,format=gbrp16le";
  const std::string look = "lut3d=file=look.cube:interp=tetrahedral";
  const std::string output =
      "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p";
  if (strength >= 100) return input + "," + look + "," + output;
  std::string f = shortest_decimal(double(strength == 0 ? 1 : strength) / 100.0);
  return input + ",split[plain][in];[in]" + look + "[graded];[plain][graded]blend=all_expr=A*(1-" + f + ")+B*" + f +
         "," + output;
}

namespace {

constexpr const char* kLogTarget = "footage::look";
constexpr std::string_view kLookPrefix = "tarvix-look-";

// The process id in a look folder's name, "tarvix-look-{pid}-{ns}" exactly
// as make_look_folder writes it (both numbers in their one decimal form:
// no sign, no leading zero, within their type); nothing for any other name,
// which is not this program's to remove.
std::optional<pid_t> look_folder_pid(std::string_view name) {
  if (name.substr(0, kLookPrefix.size()) != kLookPrefix) return std::nullopt;
  name.remove_prefix(kLookPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = name.substr(0, dash), ns = name.substr(dash + 1);
  auto canonical = [](std::string_view s, auto& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    if (s.find_first_not_of("0123456789") != std::string_view::npos) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
  };
  pid_t out = 0;
  uint64_t stamp = 0;
  if (!canonical(pid, out) || out <= 0 || !canonical(ns, stamp)) return std::nullopt;
  return out;
}

uint64_t nanoseconds_since_1970() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// Removes the look folders in `tmp` whose process is gone (a run killed
// while it graded leaves its folder): only real folders of this user,
// removed through their descriptors.
void remove_stale_look_folders(const uc::fs::Dir& tmp) {
  uc::fs::Fd listing(::fcntl(tmp.fd(), F_DUPFD_CLOEXEC, 0));
  DIR* d = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (!d) return;
  listing.release();  // the stream owns it now
  std::vector<std::string> stale;
  const uid_t me = ::geteuid();
  while (struct dirent* e = ::readdir(d)) {
    auto pid = look_folder_pid(e->d_name);
    if (!pid) continue;
    // A process that is there (also one of another user: EPERM) may still
    // be grading with its folder.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // Only a real folder of this user; a link of that name is not followed.
    auto st = tmp.stat_nofollow(e->d_name);
    if (!st.ok() || !*st || !S_ISDIR((*st)->st_mode) || (*st)->st_uid != me) continue;
    stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : stale) {
    // The owner is checked again on the opened folder, in case the name was
    // swapped since it was looked at.
    if (auto st = tmp.remove_tree(name, me); !st.ok())
      LOG_WARN(kLogTarget, "could not remove the look folder {} left by an ended process: {}",
               uc::lossy_utf8(tmp.path_of(name)), st.error().text());
  }
}

}  // namespace

namespace {

constexpr const char* kNotRead = "The look could not be read";

// A new private look folder in the system's temporary folder.
uc::Result<std::string> make_look_folder() {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  auto tmp_dir = uc::fs::Dir::open(tmp);
  if (!tmp_dir.ok()) return std::move(tmp_dir).error();
  // Folders of runs whose process was killed go first.
  remove_stale_look_folders(*tmp_dir);
  // Made new and private; a name already taken (by anyone) is never used,
  // the next one is tried.
  std::string name;
  for (int attempt = 0;; ++attempt) {
    name = std::string(kLookPrefix) + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds_since_1970());
    if (::mkdirat(tmp_dir->fd(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt == 100) return uc::Error(uc::os_error_text(errno));
  }
  return uc::fs::join(tmp, name);
}

// Writes the plain table into the new folder as "look.cube"; the folder
// goes when that fails.
uc::Result<std::string> put_look(const std::string& folder, std::string_view plain) {
  std::string target = uc::fs::join(folder, "look.cube");
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    remove_look_folder(folder);
    return uc::Error(uc::os_error_text(err)).context(kNotRead);
  }
  auto st = uc::fs::write_all(fd, plain);
  ::close(fd);
  if (!st.ok()) {
    remove_look_folder(folder);
    return std::move(st).error().context(kNotRead);
  }
  return folder;
}

}  // namespace

uc::Result<std::string> stage_look(const std::string& cube_path) {
  const std::string folder = TRY(make_look_folder());
  // The check's own messages are whole sentences and stand alone.
  auto cube = read_plain_cube(cube_path, kNotRead);
  if (!cube.ok()) {
    remove_look_folder(folder);
    return std::move(cube).error();
  }
  return put_look(folder, cube->text);
}

uc::Result<std::string> stage_read_look(std::string_view plain) {
  const std::string folder = TRY(make_look_folder());
  return put_look(folder, plain);
}

void remove_look_folder(const std::string& folder) {
  auto parent = uc::fs::Dir::open(uc::fs::parent_of(folder));
  if (parent.ok()) (void)parent->remove_tree(uc::fs::file_name(folder));
}

uc::Status reset_errors_file(const std::string& look_folder) {
  std::string path = uc::fs::join(look_folder, "errors.txt");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return uc::Error(uc::os_error_text(errno));
  ::close(fd);
  return {};
}

std::string ffmpeg_error_text(const std::string& look_folder) {
  std::string text;
  auto bytes = errors_text(uc::fs::join(look_folder, "errors.txt"));
  if (bytes && uc::is_valid_utf8(*bytes)) text = std::move(*bytes);
  std::string_view t = text;
  while (!t.empty()) {
    size_t nl = t.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
    t = nl == std::string_view::npos ? std::string_view() : t.substr(0, nl);
    std::string trimmed = uc::trim_unicode(line);
    if (!trimmed.empty()) return std::string(uc::first_chars(trimmed, 240));
  }
  return "FFmpeg stopped without saying why.";
}

}  // namespace footage
