// The long jobs' commands through the test command host. Their starts and
// the stills search for ffmpeg and ffprobe (a "-version" run of each) before
// anything else; a tool that takes its time to answer must hold a thread of
// the blocking pool, never one of the few task threads on which every other
// command begins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

size_t entries(const fs::path& folder) {
  std::error_code ec;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder, ec), fs::directory_iterator()));
}

TEST(JobCommands, SlowToolChecksLeaveTheTaskThreadsFree) {
  support::TempDir dir("job-cmd-");
  const fs::path tools = dir / "tools", marks = dir / "marks", release = dir / "release";
  const fs::path footage = dir / "footage";
  fs::create_directories(tools);
  fs::create_directories(marks);
  fs::create_directories(footage);
  support::write_file(dir / "look.cube", support::kIdentityCube);
  // ffmpeg and ffprobe stand-ins: "-version" marks its start, then hangs
  // until the test lets it go (or its folder is gone), 10 s at most.
  const std::string script = "#!/bin/sh\n"
                             "touch '" + (marks / "").string() + "'$$\n"
                             "n=0\n"
                             "while [ ! -e '" + release.string() + "' ] && [ -d '" + marks.string() +
                             "' ] && [ $n -lt 100 ]; do sleep 0.1; n=$((n+1)); done\n"
                             "echo 'stand-in version'\n";
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    support::write_file(tools / name, script);
    ::chmod((tools / name).c_str(), 0755);
  }
  const uc::Json look_args = {{"args",
                               {{"folder", (dir / "no clips").string()},
                                {"destination", (dir / "graded").string()},
                                {"cube", (dir / "look.cube").string()},
                                {"strength", 50},
                                {"tools_folder", tools.string()}}}};
  const uc::Json footage_args = {{"args",
                                  {{"folder", footage.string()},
                                   {"destination", footage.string()},
                                   {"title", "Wedding"},
                                   {"tools_folder", tools.string()}}}};
  struct Case {
    const char* command;
    uc::Json args;
    std::string answer;  // the refusal each call ends with once the tools answer
  } cases[] = {
      {"look_stills", look_args, "Open the folder of clips: "},
      {"look_start", look_args, "Choose the folder of clips."},
      {"footage_start", footage_args, "/Wedding.xml is inside the footage folder; write it somewhere else"},
  };
  // At least as many calls as there are task threads.
  const size_t calls = std::max<size_t>(8, std::thread::hardware_concurrency());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove(release);
    for (const auto& e : fs::directory_iterator(marks)) fs::remove(e.path());
    fs::create_directories(dir / "data" / c.command);
    host::CommandHost h((dir / "data" / c.command).string(), (dir / "host.log").string());

    std::vector<int> ids;
    for (size_t i = 0; i < calls; ++i) ids.push_back(h.send(c.command, c.args));
    EXPECT_TRUE(support::wait_until([&] { return entries(marks) >= calls; }, 10s))
        << entries(marks) << " of " << calls << " tool checks started";

    // With every check waiting on its tool, another command answers at once.
    const auto asked = std::chrono::steady_clock::now();
    const int stats = h.send("stats", uc::Json::object());
    bool answered = false;
    try {
      // The checks wait until released below or their tools' 15 s limit: a
      // stats that waits for them answers after that, and a busy machine
      // has room below it.
      auto reply = h.wait_reply(stats, 20s);
      answered = true;
      EXPECT_TRUE(reply.ok) << reply.error;
    } catch (const std::runtime_error&) {
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_TRUE(answered) << "stats had no answer after 20 s";
    EXPECT_LT(waited, 10000ms) << "stats waited " << waited.count() << " ms";

    support::write_file(release, "");
    for (int id : ids) {
      auto reply = h.wait_reply(id, 60s);
      EXPECT_FALSE(reply.ok);
      EXPECT_NE(reply.error.find(c.answer), std::string::npos) << reply.error;
    }
  }
}

}  // namespace
