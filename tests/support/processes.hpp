// Stand-in programs for tests and the processes they leave: a shell script
// written as an executable, the process ids a script noted, whether a
// process has ended, and a process's threads of a name.
//
//   support::write_script(dir / "ffmpeg", "echo $$ >> pids; exec sleep 1000\n");
//   for (pid_t p : support::pids_in(dir / "pids")) EXPECT_TRUE(support::process_ended(p));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace support {

// Writes "#!/bin/sh" and `body` to `path` (its folder created) and makes it
// executable.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The process ids in `file`, one a line ("echo $$ >> file"); a line not
// yet ended is left out.
inline std::vector<pid_t> pids_in(const std::filesystem::path& file) {
  std::vector<pid_t> out;
  std::string text = read_file(file);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    if (nl > at) out.push_back(static_cast<pid_t>(std::stol(text.substr(at, nl - at))));
    at = nl + 1;
  }
  return out;
}

// Gone, or a zombie nobody has reaped yet (an orphan waits for the system's
// first process to reap it): not running any more.
inline bool process_ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos || close + 2 >= stat.size()) return true;
  return stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// Threads of this process (or of process `pid`) whose name (as the system
// shows it, 15 bytes at most) is `name`.
inline size_t threads_named(const std::string& name, pid_t pid = 0) {
  size_t n = 0;
  const std::string tasks = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    n += comm == name;
  }
  return n;
}

}  // namespace support
