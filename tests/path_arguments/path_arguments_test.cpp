// Every command that takes a path, given a path that names no usable
// folder: one holding a NUL (the system would read the shorter path before
// it), a file where a folder is expected, and a folder that does not exist.
// Each answers at once with an error, and nothing in the user's folders is
// created or changed. Given a megabyte where a path or a key was expected,
// no error repeats it: each quotes its head.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/app_data.hpp"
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

// What a page may send where a path or a key is expected: a megabyte. Each
// error quotes the head of what it was sent, not the whole (well under
// kMost characters), and an ordinary input's error stays as it always was.
constexpr size_t kMegabyte = 1'000'000;
constexpr size_t kMost = 400;
// The characters an error quotes of a path, and of a key or a name.
constexpr size_t kPathHead = 256;
constexpr size_t kKeyHead = 64;

// Characters (code points) of UTF-8 text.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The longest text anywhere in a value the page receives, in characters.
size_t longest_text(const Json& v) {
  size_t most = 0;
  if (v.is_string()) return chars(v.get_ref<const std::string&>());
  if (v.is_object() || v.is_array())
    for (const auto& item : v) most = std::max(most, longest_text(item));
  if (v.is_object())
    for (auto it = v.begin(); it != v.end(); ++it) most = std::max(most, chars(it.key()));
  return most;
}

// A text as a failure shows it: its start, and its size.
std::string shown(const std::string& s) {
  return s.size() <= 500 ? s : s.substr(0, 300) + "... (" + std::to_string(s.size()) + " bytes)";
}

// The first `n` characters of ASCII or two-byte UTF-8 text.
std::string head_of(const std::string& s, size_t n) {
  size_t at = 0;
  for (size_t seen = 0; at < s.size() && seen < n; ++seen) at += (static_cast<unsigned char>(s[at]) >= 0xC0) ? 2 : 1;
  return s.substr(0, at);
}

enum class Long { Relative, Missing, Padded };
const char* long_name(Long l) {
  return l == Long::Relative ? "a relative path" : l == Long::Missing ? "a missing absolute path" : "a padded path";
}

class LongArguments : public PathArguments {
 protected:
  void SetUp() override {
    PathArguments::SetUp();
    // Signed in, so that `start` reaches its folder checks; no call below
    // gets as far as the service.
    host.reset();
    support::DataHome((dir / "data").string()).save(support::signed_in("http://127.0.0.1:9"));
    host = std::make_unique<host::CommandHost>((dir / "data").string(), (dir / "host.log").string());
  }

  // A megabyte of path of each kind: a relative name; a path below the
  // world that does not exist, in two-byte characters (a cut must not split
  // one); and one that names a real entry of the wrong kind (a file where a
  // folder is expected, a folder where the look file is) through a
  // megabyte of "./" components, which a reader that resolves the path
  // piece by piece still reaches.
  std::string long_path(const Row& r, Long l) const {
    switch (l) {
      case Long::Relative: return std::string(kMegabyte, 'r');
      case Long::Missing: {
        std::string p = at("missing") + "/";
        while (p.size() < kMegabyte) p += "\u00e9";
        return p;
      }
      case Long::Padded: {
        std::string p = world.string() + "/";
        while (p.size() < kMegabyte) p += "./";
        return p + (r.field == "cube" ? "card" : "file.txt");
      }
    }
    return {};
  }

  // Sends `line` (with `id`) as it is and waits for its answer.
  host::Reply send_raw(int id, const std::string& line) {
    host->send_line(line);
    return host->wait_reply(id, 10s);
  }

  // The answer, and for a call that started a job, the job's status once it
  // has ended (cleared afterwards): everything the page would read of it.
  Json answered(const std::string& command, const host::Reply& reply) {
    if (!reply.ok) return Json(reply.error);
    const auto under = command.find('_');
    if (!command.ends_with("_start") || under == std::string::npos) return reply.value;
    const std::string job = command.substr(0, under);
    Json status;
    const auto end = std::chrono::steady_clock::now() + 10s;
    do {
      status = host->call(job + "_status").value;
      if (!status["running"].get<bool>()) break;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_FALSE(status["running"].get<bool>()) << command << " still runs";
    host->call(job + "_stop");
    host->call(job + "_clear");
    return Json::array({reply.value, status});
  }
};

TEST_F(LongArguments, EveryErrorQuotesTheHeadOfAMegabyte) {
  const auto before = listing(world);
  int id = 1'000'000;
  // Every path argument, with a megabyte of each kind.
  for (const Row& r : rows()) {
    for (Long l : {Long::Relative, Long::Missing, Long::Padded}) {
      const std::string where = r.command + " " + r.key + (r.field.empty() ? "" : "." + r.field);
      SCOPED_TRACE(where + " with " + long_name(l));
      host::Reply reply;
      try {
        reply = host->call(r.command, r.args(long_path(r, l)), 10s);
      } catch (const std::runtime_error&) {
        ADD_FAILURE() << "no answer within 10 s";
        continue;
      }
      const Json seen = answered(r.command, reply);
      const std::string text = uc::dump_json(seen);
      EXPECT_LT(longest_text(seen), kMost) << shown(text);
      EXPECT_EQ(text.find("\ufffd"), std::string::npos) << "a character cut in two: " << shown(text);
    }
  }

  // Every record argument, with a key of a megabyte given twice, which is
  // refused, and given once, which is passed over.
  const std::string big_key = [] {
    std::string k;
    while (k.size() < kMegabyte) k += "k\u00e9";
    return k;
  }();
  const std::string missing = at("missing"), clips = at("clips"), out = at("out"), cube = at("look.cube");
  const Json look = {{"folder", missing}, {"destination", out}, {"cube", cube}, {"strength", 50}};
  const struct Record {
    std::string command, key;
    Json record;
  } records[] = {
      {"start", "args",
       {{"folder", missing}, {"wedding_id", "w"}, {"wedding_title", "W"}, {"function_id", "f"}, {"function_name", "F"}}},
      {"backup_start", "args", {{"source", missing}, {"drives", {at("drive")}}, {"name", "Wedding"}}},
      {"footage_start", "args", {{"folder", missing}, {"destination", out}, {"title", "T"}, {"days", Json::array()}}},
      {"look_stills", "args", look},
      {"look_start", "args", look},
      {"copy_selected_raws", "review", {{"source", missing}, {"destination", out}, {"entries", Json::array()}}},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.command + " " + r.key);
    Json args = {{r.key, r.record}};
    if (r.key == "review")
      args.update({{"source", missing}, {"destination", out}, {"filenames", Json::array({"IMG_1.JPG"})}});
    // A mark the text of the call is built around: the key, twice.
    Json marked = args;
    marked[r.key]["\x01"] = 0;
    std::string text = uc::dump_json(Json{{"id", ++id}, {"cmd", r.command}, {"args", marked}});
    const std::string mark = R"("\u0001":0)";
    const std::string quoted = uc::dump_json(Json(big_key));
    text.replace(text.find(mark), mark.size(), quoted + ":1," + quoted + ":2");
    const host::Reply twice = send_raw(id, text);
    EXPECT_TRUE(twice.error == "invalid args `" + r.key + "` for command `" + r.command + "`: duplicate field `" +
                                   head_of(big_key, kKeyHead) + "\u2026`")
        << shown(twice.error);

    Json once = args;
    once[r.key][big_key] = 1;
    const host::Reply reply = host->call(r.command, once, 10s);
    const Json seen = answered(r.command, reply);
    EXPECT_LT(longest_text(seen), kMost) << shown(uc::dump_json(seen));
  }

  // A command name of a megabyte.
  const std::string big_name(kMegabyte, 'c');
  const host::Reply unknown = host->call(big_name, Json::object(), 10s);
  EXPECT_TRUE(unknown.error == "Command " + head_of(big_name, kKeyHead) + "\u2026 not found") << shown(unknown.error);

  EXPECT_EQ(listing(world), before);
}

// Inputs of an ordinary length are quoted whole, as they always were; one a
// character longer than the room for a path is cut there.
TEST_F(LongArguments, OrdinaryInputsAreQuotedWhole) {
  auto upload = [](const std::string& folder) {
    return Json{{"args",
                 {{"folder", folder}, {"wedding_id", "w"}, {"wedding_title", "W"}, {"function_id", "f"},
                  {"function_name", "F"}}}};
  };
  auto look = [&](const std::string& cube) {
    return Json{{"args", {{"folder", at("clips")}, {"destination", at("out")}, {"cube", cube}, {"strength", 50}}}};
  };
  const std::string whole(kPathHead, 'p');
  const struct Case {
    std::string command;
    Json args;
    std::string error;
  } cases[] = {
      {"start", upload("photos"), "photos is not a folder"},
      {"start", upload(whole), whole + " is not a folder"},
      {"start", upload(whole + "q"), whole + "\u2026 is not a folder"},
      {"backup_preview", {{"source", at("missing")}}, at("missing") + " is not a folder that can be read"},
      {"footage_preview", {{"folder", at("file.txt")}}, at("file.txt") + " is not a folder that can be read"},
      {"backup_start", {{"args", {{"source", at("missing")}, {"drives", {at("drive")}}, {"name", "Wedding"}}}},
       at("missing") + " is not a folder that can be read: No such file or directory (os error 2)"},
      {"look_stills", look(at("missing.cube")),
       "could not open " + at("missing.cube") + ": No such file or directory (os error 2)"},
      {"no_such_command", Json::object(), "Command no_such_command not found"},
  };
  for (const Case& c : cases) {
    const host::Reply reply = host->call(c.command, c.args, 10s);
    EXPECT_EQ(reply.error, c.error) << c.command;
  }
  // A key given twice, sent as the page never would.
  host->send_line(R"({"id":7,"cmd":"start","args":{"args":{"folder":"a","folder":"b"}}})");
  EXPECT_EQ(host->wait_reply(7, 10s).error, "invalid args `args` for command `start`: duplicate field `folder`");
}

}  // namespace
