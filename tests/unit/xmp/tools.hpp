// exiftool and exiv2 as outside readers and writers of sidecars in tests:
// run from an argument vector, their standard output collected.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace xmptest {

struct ToolRun {
  int status = -1;
  std::string out;
};

inline ToolRun run_tool(std::vector<std::string> args) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  ToolRun r;
  if (rc != 0) {
    ::close(p[0]);
    throw std::runtime_error("cannot run " + args[0] + " (install libimage-exiftool-perl and exiv2)");
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int st;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The rating exiftool reads from a sidecar ("" when it finds none).
inline std::string exiftool_rating(const std::string& path) {
  ToolRun r = run_tool({"exiftool", "-s", "-s", "-s", "-XMP-xmp:Rating", path});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

// The rating exiv2 reads ("" when it finds none).
inline std::string exiv2_rating(const std::string& path) {
  ToolRun r = run_tool({"exiv2", "-q", "-K", "Xmp.xmp.Rating", "-Pv", path});
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
  return r.out;
}

}  // namespace xmptest
