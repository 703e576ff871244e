#include "footage/tools/tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/fs.hpp"
#include "common/process.hpp"

namespace footage {
namespace {

// A "-version" run that has not ended after this long counts as unusable.
constexpr std::chrono::milliseconds kVersionTimeLimit{15000};

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// Whether `name` in `folder` is a regular file (links followed), the first
// test a candidate must pass.
bool is_file(const std::string& folder, std::string_view name) {
  std::string candidate = uc::fs::join(folder, std::string(name));
  struct stat st {};
  return ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  std::string n = std::to_string(ms / 1000);
  if (ms % 1000) {
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    n += "." + frac;
  }
  return "within " + n + (ms == 1000 ? " second" : " seconds");
}

ToolSearch default_tool_search() {
  ToolSearch s;
  if (const char* path = std::getenv("PATH")) s.path_env = std::string(path);
  if (const char* home = std::getenv("HOME"); home && *home) s.home = std::string(home);
  s.fixed_folders = {"/usr/local/bin", "/usr/bin", "/snap/bin", "/opt/ffmpeg/bin"};
  return s;
}

std::vector<std::string> candidate_folders(const std::optional<std::string>& tools_folder,
                                           const ToolSearch& search) {
  std::vector<std::string> list;
  if (tools_folder) {
    list.push_back(*tools_folder);
    list.push_back(uc::fs::join(*tools_folder, "bin"));
  }
  if (search.path_env) {
    std::string_view v = *search.path_env;
    size_t i = 0;
    while (true) {
      size_t j = v.find(':', i);
      list.emplace_back(v.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  if (search.home) {
    list.push_back(uc::fs::join(*search.home, ".local/bin"));
    list.push_back(uc::fs::join(*search.home, "bin"));
  }
  for (const auto& f : search.fixed_folders) list.push_back(f);

  // A relative folder would be searched from wherever the program happens to
  // run, so only absolute folders are candidates.
  std::vector<std::string> out;
  for (auto& f : list) {
    if (!is_absolute(f)) continue;
    if (!out.empty() && uc::fs::same_path(out.back(), f)) continue;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<std::string> find_tool(std::string_view name, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    if (!is_file(folder, name)) continue;
    std::string candidate = uc::fs::join(folder, std::string(name));
    uc::process::Options opt;
    opt.time_limit = kVersionTimeLimit;
    opt.on_stdout = [](std::string_view) { return true; };
    opt.on_stderr = [](std::string_view) { return true; };
    auto run = uc::process::run({candidate, "-version"}, opt);
    if (!run.ok() || !run->success()) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<ToolPaths> find_tools(const std::optional<std::string>& tools_folder,
                                    const ToolSearch& search) {
  auto folders = candidate_folders(tools_folder, search);
  // With no ffmpeg anywhere to be tried, nothing is run at all.
  if (std::none_of(folders.begin(), folders.end(), [](const std::string& f) { return is_file(f, "ffmpeg"); }))
    return std::nullopt;
  // Each "-version" run costs a good part of a second on a busy machine, so
  // ffprobe's search goes on beside ffmpeg's rather than after it (one after
  // the other when no thread can be started).
  std::optional<std::string> ffprobe;
  std::thread beside;
  try {
    beside = std::thread([&] { ffprobe = find_tool("ffprobe", folders); });
  } catch (const std::system_error&) {
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{beside};
  auto ffmpeg = find_tool("ffmpeg", folders);
  if (beside.joinable()) beside.join();
  else if (ffmpeg) ffprobe = find_tool("ffprobe", folders);
  if (!ffmpeg || !ffprobe) return std::nullopt;
  return ToolPaths{std::move(*ffmpeg), std::move(*ffprobe)};
}

std::optional<ToolPaths> find_tools(const std::optional<std::string>& tools_folder) {
  return find_tools(tools_folder, default_tool_search());
}

}  // namespace footage
