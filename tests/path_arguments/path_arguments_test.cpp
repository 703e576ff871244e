// Every command that takes a path, given a path that names no usable
// folder: one holding a NUL (the system would read the shorter path before
// it), a file where a folder is expected, and a folder that does not exist.
// Each answers at once with an error, and nothing in the user's folders is
// created or changed.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/cube.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/upload_integration/host_process.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;
using uc::Json;

// What a whole tree looks like: every entry with its kind, size, mode and
// modification time, links not followed.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out[it->path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

enum class Bad { Nul, File, Missing };
const char* bad_name(Bad b) { return b == Bad::Nul ? "a NUL inside" : b == Bad::File ? "a file" : "a missing folder"; }

// What a cell of the table answers besides the error the row expects.
enum class Outcome {
  Error,     // the call answers an error
  JobError,  // the call starts the job, which fails right after (as a whole, or every file)
  Answer,    // the call answers what it answers for such a path (not another path's)
};

struct Row {
  std::string command;
  std::string key;    // the argument that carries the path
  std::string field;  // the field of that argument's record, or "" for a plain argument
  std::function<Json(const std::string& bad)> args;
  Outcome file = Outcome::Error;
  Outcome missing = Outcome::Error;
  bool runs_tools = false;  // the command searches for ffmpeg (child processes) before it answers
};

class PathArguments : public ::testing::Test {
 protected:
  support::TempDir dir{"path-args-"};
  fs::path world = dir / "world";  // everything a user chose
  std::unique_ptr<host::CommandHost> host;

  std::string at(const std::string& rel) const { return (world / rel).string(); }

  void SetUp() override {
    for (const char* rel : {"card/DCIM/100CANON", "drive", "raws/day1", "dest", "clips/CamA", "out"})
      fs::create_directories(world / rel);
    support::write_file(world / "card/DCIM/100CANON/IMG_0001.JPG", "jpeg");
    support::write_file(world / "raws/day1/IMG_1.CR2", "raw");
    support::write_file(world / "clips/CamA/A001.MP4", "not really a clip");
    support::write_file(world / "file.txt", "a file");
    support::write_file(world / "look.cube", support::kIdentityCube);
    host = std::make_unique<host::CommandHost>((dir / "data").string(), (dir / "host.log").string());
  }
  void TearDown() override { host.reset(); }

  std::vector<Row> rows() const {
    const std::string card = at("card"), drive = at("drive"), raws = at("raws"), dest = at("dest"),
                      clips = at("clips"), out = at("out"), cube = at("look.cube");
    const Json names = Json::array({"IMG_1.JPG"});
    auto upload = [](const std::string& folder) {
      return Json{{"args",
                   {{"folder", folder}, {"wedding_id", "w"}, {"wedding_title", "W"}, {"function_id", "f"},
                    {"function_name", "F"}}}};
    };
    auto backup = [](const std::string& source, const std::string& drive) {
      return Json{{"args", {{"source", source}, {"drives", {drive}}, {"name", "Wedding"}}}};
    };
    auto review = [=](const std::string& source, const std::string& destination) {
      return Json{{"source", source},
                  {"destination", destination},
                  {"filenames", names},
                  {"review", {{"source", source}, {"destination", destination}, {"entries", Json::array()}}}};
    };
    auto footage = [](const std::string& folder, const std::string& destination) {
      return Json{{"args", {{"folder", folder}, {"destination", destination}, {"title", "T"}, {"days", Json::array()}}}};
    };
    auto look = [](const std::string& folder, const std::string& destination, const std::string& cube) {
      return Json{{"args", {{"folder", folder}, {"destination", destination}, {"cube", cube}, {"strength", 50}}}};
    };
    return {
        {"preview_folder", "folder", "", [](auto b) { return Json{{"folder", b}, {"includeRaw", false}}; }},
        {"start", "args", "folder", upload},
        {"camera_start", "folder", "", [](auto b) { return Json{{"folder", b}}; }},
        {"backup_preview", "source", "", [](auto b) { return Json{{"source", b}}; }},
        // A card that names a file is accepted by the checks of the start;
        // the job then fails at once on its thread.
        {"backup_start", "args", "source", [=](auto b) { return backup(b, drive); }, Outcome::JobError},
        {"backup_start", "args", "drives", [=](auto b) { return backup(card, b); }, Outcome::JobError},
        {"preview_selected_raws", "source", "",
         [=](auto b) { return Json{{"source", b}, {"destination", dest}, {"filenames", names}}; }},
        {"preview_selected_raws", "destination", "",
         [=](auto b) { return Json{{"source", raws}, {"destination", b}, {"filenames", names}}; }},
        {"copy_selected_raws", "source", "", [=](auto b) { return review(b, dest); }},
        {"copy_selected_raws", "destination", "", [=](auto b) { return review(raws, b); }},
        {"preview_pick_ratings", "source", "",
         [=](auto b) { return Json{{"source", b}, {"filenames", names}, {"rating", 3}}; }},
        {"write_pick_ratings", "source", "",
         [=](auto b) { return Json{{"source", b}, {"filenames", names}, {"rating", 3}}; }},
        // The tool search looks in the given folder first and then on; it
        // answers whether it found the tools, whatever that folder is.
        {"footage_tools", "folder", "", [](auto b) { return Json{{"folder", b}}; }, Outcome::Answer, Outcome::Answer,
         true},
        {"footage_preview", "folder", "", [](auto b) { return Json{{"folder", b}}; }},
        {"footage_start", "args", "folder", [=](auto b) { return footage(b, out); }},
        {"footage_start", "args", "destination", [=](auto b) { return footage(clips, b); }},
        // A file is planned like a folder without clips.
        {"look_preview", "folder", "", [](auto b) { return Json{{"folder", b}}; }, Outcome::Answer},
        {"look_stills", "args", "folder", [=](auto b) { return look(b, out, cube); }, Outcome::Error, Outcome::Error,
         true},
        {"look_stills", "args", "cube", [=](auto b) { return look(clips, out, b); }, Outcome::Error, Outcome::Error,
         true},
        {"look_start", "args", "folder", [=](auto b) { return look(b, out, cube); }, Outcome::Error, Outcome::Error,
         true},
        {"look_start", "args", "destination", [=](auto b) { return look(clips, b, cube); }, Outcome::Error,
         Outcome::Error, true},
        {"look_start", "args", "cube", [=](auto b) { return look(clips, out, b); }, Outcome::Error, Outcome::Error,
         true},
    };
  }

  // A path of each kind; the NUL follows a real folder, which a reader
  // that stops at the NUL would take for the path asked about.
  std::string bad_path(const Row& r, Bad b) const {
    const bool wants_file = r.field == "cube";
    switch (b) {
      case Bad::Nul: return (wants_file ? at("look.cube") : at(r.command.rfind("backup", 0) == 0 ? "card" : "clips")) +
                            "\0/x"s;
      case Bad::File: return wants_file ? at("card") : at("file.txt");  // a folder where the table should be
      case Bad::Missing: return at(wants_file ? "missing.cube" : "missing");
    }
    return {};
  }
};

TEST_F(PathArguments, EveryCommandAnswersAtOnceWithAnErrorAndWritesNothing) {
  const auto before = listing(world);
  for (const Row& r : rows()) {
    for (Bad b : {Bad::Nul, Bad::File, Bad::Missing}) {
      SCOPED_TRACE(r.command + " " + r.key + (r.field.empty() ? "" : "." + r.field) + " with " + bad_name(b));
      const Outcome expect = b == Bad::Nul ? Outcome::Error : b == Bad::File ? r.file : r.missing;
      // A hang is the fault this guards against; a search for ffmpeg runs
      // child programs, which a loaded machine may slow.
      const auto limit = b == Bad::Nul || !r.runs_tools ? 1s : 10s;
      host::Reply reply;
      try {
        reply = host->call(r.command, r.args(bad_path(r, b)), limit);
      } catch (const std::runtime_error&) {
        ADD_FAILURE() << "no answer within " << limit.count() << " s";
        continue;
      }
      if (b == Bad::Nul) {
        const std::string field = r.field.empty() ? r.key : r.field;
        EXPECT_EQ(reply.error, "invalid args `" + r.key + "` for command `" + r.command + "`: " + field +
                                   " is not a valid path: it holds a NUL character");
        continue;
      }
      switch (expect) {
        case Outcome::Error:
          EXPECT_FALSE(reply.ok) << uc::dump_json(reply.value);
          EXPECT_FALSE(reply.error.empty());
          break;
        case Outcome::Answer:
          EXPECT_TRUE(reply.ok) << reply.error;
          break;
        case Outcome::JobError: {
          ASSERT_TRUE(reply.ok) << reply.error;
          Json status;
          const auto end = std::chrono::steady_clock::now() + 1s;
          while (true) {
            status = host->call("backup_status").value;
            if (!status["running"].get<bool>() || std::chrono::steady_clock::now() >= end) break;
            std::this_thread::sleep_for(10ms);
          }
          EXPECT_FALSE(status["running"].get<bool>()) << uc::dump_json(status);
          // The whole job failed, or every file did: nothing counted safe.
          const bool failed = status["error"].is_string() ||
                              (status["report"].is_object() && status["report"]["verified"] == 0 &&
                               !status["report"]["failures"].empty());
          EXPECT_TRUE(failed) << uc::dump_json(status);
          host->call("backup_clear");
          break;
        }
      }
    }
  }
  EXPECT_EQ(listing(world), before);
}

}  // namespace
