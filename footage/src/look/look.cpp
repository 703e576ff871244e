#include "footage/look/look.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

#include "common/fs.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "footage/look/cube.hpp"
#include "footage/stopped.hpp"

namespace footage {
namespace {

// Splits "x/y/A001.MOV" into the folder part "x/y/" and the file name.
std::pair<std::string, std::string> split_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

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

uc::Result<LookArgs> look_args_from_json(const uc::Json& j) {
  if (!j.is_object()) return uc::Error(uc::type_error(j, "struct LookArgs"));
  LookArgs a;
  a.folder = TRY(uc::field_path(j, "folder"));
  a.destination = TRY(uc::field_path(j, "destination"));
  a.cube = TRY(uc::field_path(j, "cube"));
  auto strength = j.find("strength");
  if (strength == j.end()) return uc::Error("missing field `strength`");
  if (!strength->is_number_integer()) return uc::Error(uc::type_error(*strength, "u8"));
  bool in_range = strength->is_number_unsigned() && strength->get<uint64_t>() <= 255;
  if (!in_range) return uc::Error("invalid value: " + uc::describe_json_value(*strength) + ", expected u8");
  a.strength = uint8_t(strength->get<uint64_t>());
  a.tools_folder = TRY(uc::field_opt_path(j, "tools_folder"));
  return a;
}

std::string graded_copy_name(const std::string& relative, bool show_extension) {
  auto [dir, name] = split_name(relative);
  std::string stem = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = uc::unicode_lower(uc::lossy_utf8(name.substr(dot + 1)), uc::LowerCase::Simple);
  }
  std::string file = uc::lossy_utf8(stem);
  if (show_extension) file += " (" + ext + ")";
  file += " graded.mp4";
  return dir + file;
}

std::vector<PlannedCopy> plan_copies_of(const std::string& folder, const std::vector<std::string>& media_files) {
  std::vector<std::string> sources;
  for (const auto& path : media_files) {
    if (split_name(path).second.rfind('.', 0) == 0) continue;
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

std::optional<LookClipInfo> look_clip_info(const uc::Json& probe) {
  if (!probe.is_object()) return std::nullopt;
  auto streams = probe.find("streams");
  if (streams == probe.end() || !streams->is_array()) return std::nullopt;
  const uc::Json* video = nullptr;
  for (const auto& s : *streams) {
    if (!s.is_object()) continue;
    auto type = s.find("codec_type");
    if (type == s.end() || !type->is_string() || type->get<std::string>() != "video") continue;
    bool cover = false;
    if (auto d = s.find("disposition"); d != s.end() && d->is_object()) {
      auto ap = d->find("attached_pic");
      cover = ap != d->end() && ap->is_number_integer() && ap->get<int64_t>() == 1;
    }
    if (cover) continue;
    video = &s;
    break;
  }
  if (!video) return std::nullopt;
  LookClipInfo info;
  auto pixels = [&](const char* key) -> uint32_t {
    auto h = video->find(key);
    if (h == video->end() || !h->is_number_integer() || (!h->is_number_unsigned() && h->get<int64_t>() < 0)) return 0;
    uint64_t v = h->get<uint64_t>();
    return v > 0xFFFFFFFFull ? 0 : uint32_t(v);
  };
  info.height = pixels("height");
  info.width = pixels("width");
  auto format = probe.find("format");
  if (format == probe.end() || !format->is_object()) return std::nullopt;
  auto dur = format->find("duration");
  if (dur == format->end() || !dur->is_string()) return std::nullopt;
  auto d = uc::read_decimal(dur->get<std::string>());
  if (!d || !(*d > 0)) return std::nullopt;
  info.duration = *d;
  std::string cs;
  if (auto c = video->find("color_space"); c != video->end() && c->is_string()) cs = c->get<std::string>();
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
  uc::process::Options opts;
  opts.stop = stop;
  opts.time_limit = limit;
  auto run = uc::process::run(
      {ffprobe, "-v", "error", "-print_format", "json", "-show_format", "-show_streams", clip}, opts);
  if (!run.ok()) return uc::Error(root_cause(run.error())).context("could not run " + uc::lossy_utf8(ffprobe));
  if (run->stopped) return stopped_error();
  if (run->timed_out) {
    return uc::Error("The clip could not be read: ffprobe did not finish " + limit_text(limit) + ".",
                     uc::ErrorKind::TimedOut);
  }
  if (run->exit_code != 0) {
    return uc::Error("The clip could not be read: " + uc::trim_unicode(uc::lossy_utf8(run->err)));
  }
  auto j = TRY(uc::parse_json_strict(run->out));
  return look_clip_info(j);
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

uc::Result<std::string> stage_look(const std::string& cube_path) {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec || tmp.empty()) tmp = "/tmp";
  std::string templ = uc::fs::join(tmp, "tarvix-look-XXXXXX");
  if (!::mkdtemp(templ.data())) return uc::Error(uc::os_error_text(errno));
  const std::string& folder = templ;

  constexpr const char* kNotRead = "The look could not be read";
  auto fail = [&](uc::Error e) -> uc::Error {
    remove_look_folder(folder);
    return e;
  };
  // The check's own messages are whole sentences and stand alone.
  auto cube = read_plain_cube(cube_path, kNotRead);
  if (!cube.ok()) return fail(std::move(cube).error());
  std::string target = uc::fs::join(folder, "look.cube");
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(uc::Error(uc::os_error_text(errno)).context(kNotRead));
  auto st = uc::fs::write_all(fd, cube->text);
  ::close(fd);
  if (!st.ok()) return fail(std::move(st).error().context(kNotRead));
  return folder;
}

void remove_look_folder(const std::string& folder) {
  // remove_all removes a link itself and never what it points to.
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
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
