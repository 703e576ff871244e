// The search for ffmpeg and ffprobe. Neither ships with the application:
// both are looked for afresh on every call, in the user's chosen folder
// first, then on PATH, then in the usual places programs land on Linux.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace footage {

// How long one short run of ffmpeg or ffprobe (a probe, the encoder list,
// a still) may take before it is killed. "-version" has a limit of its own.
inline constexpr std::chrono::milliseconds kToolRunLimit{60000};

// "within 60 seconds": how a time-out names its limit.
std::string limit_text(std::chrono::milliseconds limit);

struct ToolPaths {
  std::string ffmpeg;
  std::string ffprobe;
};

// Where the search looks besides the user's folder. The defaults come from
// the environment; tests replace them so the "nothing found" cases can be
// tried on a machine that has ffmpeg installed.
struct ToolSearch {
  std::optional<std::string> path_env;  // the value of PATH, when set
  std::optional<std::string> home;      // the home folder, when known
  // Folders tried last, in order.
  std::vector<std::string> fixed_folders;
};

// PATH and HOME of this process, and /usr/local/bin, /usr/bin, /snap/bin,
// /opt/ffmpeg/bin.
ToolSearch default_tool_search();

// The ordered candidate folders: the tools folder and its "bin", every PATH
// entry, ~/.local/bin and ~/bin, then the fixed folders. Relative entries
// (an empty PATH entry means the current folder) are dropped, and runs of
// equal neighbours are reduced to the first.
std::vector<std::string> candidate_folders(const std::optional<std::string>& tools_folder,
                                           const ToolSearch& search);

// The first folder whose `name` is a regular file (links followed) that runs
// "-version" with exit code 0 within a time limit; the path exactly as tested.
std::optional<std::string> find_tool(std::string_view name, const std::vector<std::string>& folders);

// Both programs, or nothing. ffprobe is looked for beside ffmpeg, once a
// file named ffmpeg is there to be tried: with none, nothing is run.
std::optional<ToolPaths> find_tools(const std::optional<std::string>& tools_folder,
                                    const ToolSearch& search);
std::optional<ToolPaths> find_tools(const std::optional<std::string>& tools_folder);

}  // namespace footage
