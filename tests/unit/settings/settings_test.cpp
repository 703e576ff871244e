// The settings file: reading rules, the exact written layout, and the save's
// behaviour on disk.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "src/state/settings.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using app::JobInfo;
using app::Settings;

namespace {

using support::read_file;
using support::write_file;

unsigned mode_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Loads the file and returns the record and what was logged.
std::pair<Settings, std::string> load_logged(const std::string& path) {
  uc::log::init("info", false);
  testing::internal::CaptureStderr();
  Settings s = Settings::load(path);
  return {s, testing::internal::GetCapturedStderr()};
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool is_regular_file_itself(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the kernel refuse to swap two names on the calling thread alone:
// renameat2 with RENAME_EXCHANGE answers EINVAL there, as exfat-fuse and NFS
// answer it. Plain renames, links and symbolic links keep working, which no
// drive at hand offers together with such a refusal.
void refuse_name_swaps_on_this_thread() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog), 0) << std::strerror(errno);
  // Names that do not exist: without the refusal the answer is ENOENT.
  ASSERT_NE(::renameat2(AT_FDCWD, "/nonexistent/a", AT_FDCWD, "/nonexistent/b", RENAME_EXCHANGE), 0);
  ASSERT_EQ(errno, EINVAL) << "the swap is not refused on this thread";
}

// Runs `f` on a thread of its own that cannot swap names.
template <class F>
auto without_name_swaps(F&& f) {
  return std::async(std::launch::async, [&] {
           refuse_name_swaps_on_this_thread();
           return f();
         })
      .get();
}

Settings full_record() {
  Settings s;
  s.api_base = "http://127.0.0.1:8080";
  s.token = "tok-\"quoted\"\\\n";
  s.user_name = "Asha Rao";
  s.company_name = "Rao Studios";
  s.role = "owner";
  s.job = JobInfo{"/home/asha/Wedding é", "w1", "Asha & Vikram", "f1", "Sangeet", true, false};
  app::CameraCredential cam;
  cam.upload_token = "cam-token";
  cam.session.id = "c1";
  cam.session.function_id = "f1";
  cam.session.wedding_id = "w1";
  cam.session.function_name = "Sangeet";
  cam.session.wedding_title = "Asha & Vikram";
  cam.session.label = "Cam A";
  cam.session.status = "paired";
  cam.session.expires_at = "2025-03-02T00:00:00Z";
  cam.session.pairing_expires_at = "2025-03-01T10:00:00Z";
  cam.session.device_name = "Studio PC";
  cam.session.folder_ready = true;
  cam.session.queued = 4;
  cam.session.failed = 1;
  s.camera = cam;
  return s;
}

}  // namespace

TEST(SettingsLoad, ContentTable) {
  const std::string job = R"("job":{"folder":"/p","wedding_id":"w","wedding_title":"W","function_id":"f","function_name":"F")";
  struct Case {
    const char* name;
    std::string bytes;
    bool warns;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"empty file", "", true, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{}", true, nullptr},
      {"no keys", "{}", false, [](const Settings& s) { EXPECT_EQ(s, Settings()); }},
      {"leading white space", " \t\r\n{\"token\":\"t\"}", false,
       [](const Settings& s) { EXPECT_EQ(s.token, "t"); }},
      {"only api_base", R"({"api_base":"https://x.example"})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.api_base, "https://x.example");
         EXPECT_FALSE(s.token || s.job || s.camera);
       }},
      {"unknown nested key", R"({"extra":{"a":[1,{"b":null}]},"token":"t","Token":5})", false,
       [](const Settings& s) { EXPECT_EQ(s.token, "t"); }},
      {"token twice", R"({"token":"a","token":"b"})", true, nullptr},
      // Unknown keys are skipped with their values, even when they repeat.
      {"repeated key inside an unknown value",
       R"({"x":{"a":1,"a":2},"api_base":"http://127.0.0.1:8080","token":"t"})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.api_base, "http://127.0.0.1:8080");
         EXPECT_EQ(s.token, "t");
       }},
      {"unknown key repeated", R"({"x":1,"x":[{"y":2,"y":3}],"token":"t"})", false,
       [](const Settings& s) { EXPECT_EQ(s.token, "t"); }},
      {"job key twice", "{" + job + R"(,"include_raw":true,"include_raw":false}})", true, nullptr},
      {"camera session key twice",
       R"({"camera":{"upload_token":"u","session":{"id":"a","id":"b"}}})", true, nullptr},
      {"job twice", "{" + job + "}," + job.substr(1) + "}}", true, nullptr},
      {"unknown value nested beyond any real file", "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       true, nullptr},
      {"trailing text", "{} x", true, nullptr},
      {"trailing white space", "{}\n \t", false, nullptr},
      {"job without folder",
       R"({"token":"t","job":{"wedding_id":"w","wedding_title":"W","function_id":"f","function_name":"F"}})", true,
       nullptr},
      {"job without watch_exports", "{" + job + R"(,"include_raw":true}})", false,
       [](const Settings& s) {
         ASSERT_TRUE(s.job);
         EXPECT_TRUE(s.job->include_raw);
         EXPECT_FALSE(s.job->watch_exports);
       }},
      {"job flag of the wrong type", "{" + job + R"(,"include_raw":"yes"}})", true, nullptr},
      {"invalid UTF-8 in a text", "{\"user_name\":\"a\xff\"}", true, nullptr},
      {"api_base null", R"({"api_base":null})", true, nullptr},
      {"optional texts null", R"({"token":null,"role":null,"job":null,"camera":null})", false,
       [](const Settings& s) { EXPECT_EQ(s, Settings()); }},
      {"an array", "[]", true, nullptr},
      {"camera without session", R"({"camera":{"upload_token":"u"}})", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir d("settings-test-");
    write_file(d / "settings.json", c.bytes);
    auto [s, log] = load_logged(d / "settings.json");
    if (c.warns) {
      EXPECT_NE(log.find("WARN  lumbra_uploader_lib::settings] settings: unreadable ("), std::string::npos) << log;
      EXPECT_NE(log.find("); using defaults"), std::string::npos) << log;
      EXPECT_EQ(s, Settings());
    } else {
      EXPECT_EQ(log, "");
    }
    if (c.check) c.check(s);
  }
}

TEST(SettingsLoad, MissingOrUnusableFileGivesDefaultsSilently) {
  support::TempDir d("settings-test-");
  auto [missing, log1] = load_logged(d / "settings.json");
  EXPECT_EQ(missing, Settings());
  EXPECT_EQ(log1, "");
  EXPECT_FALSE(fs::exists(d / "settings.json"));

  fs::create_directory(d / "settings.json");
  auto [folder, log2] = load_logged(d / "settings.json");
  EXPECT_EQ(folder, Settings());
  EXPECT_EQ(log2, "");

  // A FIFO in place of the file must not hang start-up.
  ASSERT_EQ(mkfifo((d / "fifo.json").c_str(), 0600), 0);
  auto [fifo, log3] = load_logged(d / "fifo.json");
  EXPECT_EQ(fifo, Settings());
}

TEST(SettingsLoad, FileLargerThanAnySettingsFileIsNotRead) {
  support::TempDir d("settings-test-");
  const std::string head = R"({"token":"t","pad":")";
  auto padded = [&](size_t total) { return head + std::string(total - head.size() - 2, 'x') + "\"}"; };
  write_file(d / "settings.json", padded(app::kMaxSettingsFileBytes));
  auto [fits, log1] = load_logged(d / "settings.json");
  EXPECT_EQ(fits.token, "t");
  EXPECT_EQ(log1, "");

  write_file(d / "settings.json", padded(app::kMaxSettingsFileBytes + 1));
  auto [over, log2] = load_logged(d / "settings.json");
  EXPECT_EQ(over, Settings());
  EXPECT_NE(log2.find("settings: unreadable (file is larger than 1048576 bytes); using defaults"), std::string::npos)
      << log2;
}

TEST(SettingsLoad, WarningQuotesNoValue) {
  support::TempDir d("settings-test-");
  // Invalid UTF-8 inside the token: the reader's excerpt would show it.
  write_file(d / "settings.json", "{\"token\":\"SECRET-TOKEN\xff\"}");
  auto [s1, log1] = load_logged(d / "settings.json");
  EXPECT_EQ(log1.find("SECRET"), std::string::npos) << log1;
  EXPECT_NE(log1.find("line 1"), std::string::npos) << log1;

  write_file(d / "settings.json",
             R"({"camera":{"upload_token":"u","session":{"id":"SECRET-ID","queued":"SECRET-Q"}}})");
  auto [s2, log2] = load_logged(d / "settings.json");
  EXPECT_NE(log2.find("unreadable"), std::string::npos);
  EXPECT_EQ(log2.find("SECRET"), std::string::npos) << log2;

  write_file(d / "settings.json", R"({"api_base":"https://x","token":12345})");
  auto [s3, log3] = load_logged(d / "settings.json");
  EXPECT_NE(log3.find("invalid type: an integer, expected a string at `token`"), std::string::npos) << log3;
  EXPECT_EQ(log3.find("12345"), std::string::npos) << log3;
}

TEST(SettingsSave, ExactLayoutAndRoundTrip) {
  support::TempDir d("settings-test-");
  const std::string path = d / "settings.json";
  ASSERT_TRUE(Settings().save(path).ok());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"api_base\": \"https://api.tarvix.app\",\n"
            "  \"token\": null,\n"
            "  \"user_name\": null,\n"
            "  \"company_name\": null,\n"
            "  \"role\": null,\n"
            "  \"job\": null,\n"
            "  \"camera\": null\n"
            "}");

  Settings full = full_record();
  ASSERT_TRUE(full.save(path).ok());
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"api_base\": \"http://127.0.0.1:8080\",\n"
            "  \"token\": \"tok-\\\"quoted\\\"\\\\\\n\",\n"
            "  \"user_name\": \"Asha Rao\",\n"
            "  \"company_name\": \"Rao Studios\",\n"
            "  \"role\": \"owner\",\n"
            "  \"job\": {\n"
            "    \"folder\": \"/home/asha/Wedding \xc3\xa9\",\n"
            "    \"wedding_id\": \"w1\",\n"
            "    \"wedding_title\": \"Asha & Vikram\",\n"
            "    \"function_id\": \"f1\",\n"
            "    \"function_name\": \"Sangeet\",\n"
            "    \"include_raw\": true,\n"
            "    \"watch_exports\": false\n"
            "  },\n"
            "  \"camera\": {\n"
            "    \"upload_token\": \"cam-token\",\n"
            "    \"session\": {\n"
            "      \"id\": \"c1\",\n"
            "      \"function_id\": \"f1\",\n"
            "      \"wedding_id\": \"w1\",\n"
            "      \"function_name\": \"Sangeet\",\n"
            "      \"wedding_title\": \"Asha & Vikram\",\n"
            "      \"label\": \"Cam A\",\n"
            "      \"status\": \"paired\",\n"
            "      \"expires_at\": \"2025-03-02T00:00:00Z\",\n"
            "      \"pairing_expires_at\": \"2025-03-01T10:00:00Z\",\n"
            "      \"device_name\": \"Studio PC\",\n"
            "      \"last_seen_at\": null,\n"
            "      \"folder_ready\": true,\n"
            "      \"queued\": 4,\n"
            "      \"ready\": 0,\n"
            "      \"processing\": 0,\n"
            "      \"failed\": 1,\n"
            "      \"last_error\": null\n"
            "    }\n"
            "  }\n"
            "}");
  auto [back, log] = load_logged(path);
  EXPECT_EQ(log, "");
  EXPECT_EQ(back, full);
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SettingsSave, UnknownKeysAreDroppedAtTheNextSave) {
  support::TempDir d("settings-test-");
  write_file(d / "settings.json", R"({"extra":{"x":1},"token":"t"})");
  Settings s = Settings::load(d / "settings.json");
  ASSERT_TRUE(s.save(d / "settings.json").ok());
  EXPECT_EQ(read_file(d / "settings.json").find("extra"), std::string::npos);
}

TEST(SettingsSave, CreatesPrivateFoldersAndFixesAStaleTemporaryFile) {
  support::TempDir d("settings-test-");
  const std::string path = d / "a/b/settings.json";
  write_file(d / "placeholder", "");
  ASSERT_TRUE(Settings().save(path).ok());
  EXPECT_EQ(mode_of(d / "a"), 0700u);
  EXPECT_EQ(mode_of(d / "a/b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(d / "a/b/settings.json.tmp"));

  // A stale world-readable temporary file, and a rename that fails: the old
  // file stays whole, the temporary file stays, and it is private now.
  const std::string old_text = read_file(path);
  write_file(d / "a/b/settings.json.tmp", "stale");
  ASSERT_EQ(::chmod((d / "a/b/settings.json.tmp").c_str(), 0644), 0);
  const std::string dir_path = d / "a/b/blocked.json";
  fs::create_directories(dir_path + "/inside");
  auto st = full_record().save(dir_path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text().rfind("rename to " + dir_path + ": ", 0), 0u) << st.error().text();
  EXPECT_TRUE(fs::exists(d / "a/b/blocked.json.tmp"));
  EXPECT_EQ(mode_of(d / "a/b/blocked.json.tmp"), 0600u);
  EXPECT_EQ(read_file(path), old_text);

  ASSERT_TRUE(full_record().save(path).ok());
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SettingsSave, FolderThatIsNotUnicodeFailsAndLeavesTheFile) {
  support::TempDir d("settings-test-");
  const std::string path = d / "settings.json";
  ASSERT_TRUE(Settings().save(path).ok());
  const std::string before = read_file(path);
  Settings s;
  s.job = JobInfo{"/photos/\xff", "w", "W", "f", "F", false, false};
  auto st = s.save(path);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "serialise settings: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(path), before);
}

TEST(SettingsSave, WaitsForTheFolderLockOfAnotherSaver) {
  support::TempDir d("settings-test-");
  const std::string path = d / "settings.json";
  int fd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another process saving right now

  auto saving = std::async(std::launch::async, [&] { return full_record().save(path); });
  // While the lock is held the save must not publish anything.
  EXPECT_EQ(saving.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(d / "settings.json.tmp"));

  ::flock(fd, LOCK_UN);
  ::close(fd);
  ASSERT_EQ(saving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(saving.get().ok());
  EXPECT_EQ(Settings::load(path), full_record());
}

// A save its caller takes back: an undo puts the very file it replaced back
// in place, a kept save leaves only the new file; with no file before it,
// an undo saves the previous record instead. The same where the file system
// cannot swap two names. The data folder stays locked while the save can
// still be taken back, and nothing but the settings file is left after it.
TEST(SettingsSave, AnUndoableSaveIsKeptOrPutBack) {
  struct Case {
    const char* name;
    bool file_before;
    bool undo;
  };
  const Case cases[] = {{"kept", true, false}, {"undone", true, true}, {"undone with no file before", false, true}};
  Settings before;
  before.token = "t";
  before.job = JobInfo{"/photos/before", "w1", "W", "f1", "F", false, false};
  Settings after = before;
  after.job = JobInfo{"/photos/after", "w1", "W", "f2", "G", false, true};
  for (bool swaps : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (swaps ? "" : ", names cannot be swapped"));
      support::TempDir d("settings-test-");
      const std::string data = d / "data", path = data + "/settings.json", witness = d / "witness";
      std::string text_before;
      if (c.file_before) {
        ASSERT_TRUE(before.save(path).ok());
        // A second name for the file, outside the data folder: its inode
        // cannot be given to a file written anew while this name holds it.
        ASSERT_EQ(::link(path.c_str(), witness.c_str()), 0) << std::strerror(errno);
        text_before = read_file(path);
      }
      {
        auto saved = swaps ? after.save_undoable(path) : without_name_swaps([&] { return after.save_undoable(path); });
        ASSERT_TRUE(saved.ok()) << saved.error().text();
        EXPECT_EQ(Settings::load(path), after);
        int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the data folder is not locked";
        ::close(fd);
        if (c.undo) {
          auto st = saved->undo(before);
          ASSERT_TRUE(st.ok()) << st.error().text();
        } else {
          saved->keep();
        }
      }
      EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
      EXPECT_EQ(mode_of(path), 0600u);
      if (!c.undo) {
        EXPECT_EQ(Settings::load(path), after);
        continue;
      }
      EXPECT_EQ(Settings::load(path), before);
      if (c.file_before) {
        struct stat st_after {}, st_witness {};
        ASSERT_EQ(::stat(path.c_str(), &st_after), 0);
        ASSERT_EQ(::stat(witness.c_str(), &st_witness), 0);
        EXPECT_EQ(st_after.st_ino, st_witness.st_ino) << "not the file it replaced";
        EXPECT_EQ(read_file(path), text_before);
      }
    }
  }
}

// Where names cannot be swapped, a save that cannot move the file it
// replaces aside fails before it publishes anything: the file stays as it
// was, and so does what has the name it would have been moved to.
TEST(SettingsSave, AnUndoableSaveThatCannotKeepTheFileFails) {
  support::TempDir d("settings-test-");
  const std::string path = d / "settings.json";
  Settings before;
  before.token = "t";
  ASSERT_TRUE(before.save(path).ok());
  const std::string text_before = read_file(path);
  fs::create_directories(d / "settings.json.prev" / "inside");
  Settings after = before;
  after.job = JobInfo{"/photos/after", "w1", "W", "f2", "G", false, false};
  auto saved = without_name_swaps([&] { return after.save_undoable(path); });
  ASSERT_FALSE(saved.ok()) << "a save that cannot be taken back succeeded";
  EXPECT_EQ(saved.error().text().rfind("rename to " + (d / "settings.json.prev").string() + ": ", 0), 0u)
      << saved.error().text();
  EXPECT_EQ(read_file(path), text_before);
  EXPECT_TRUE(fs::exists(d / "settings.json.prev" / "inside"));
  // Nothing holds the data folder's lock any more.
  ASSERT_TRUE(after.save(path).ok());
  EXPECT_EQ(Settings::load(path), after);
}

// A link planted under a name a save writes through or keeps a file under,
// pointing at a file outside the data folder or at no file yet: the save
// never writes through it, whichever save it is. The outside file stays as
// it was (or is not made), the settings file is a file of its own holding
// what the save left, and no link is left.
TEST(SettingsSave, NeverWritesThroughAPlantedLink) {
  enum class Kind { save, kept, undone };
  struct Way {
    const char* name;
    Kind kind;
    bool swaps;
  };
  const Way ways[] = {{"save", Kind::save, true},
                      {"undoable save kept", Kind::kept, true},
                      {"undoable save undone", Kind::undone, true},
                      {"undoable save kept, names cannot be swapped", Kind::kept, false},
                      {"undoable save undone, names cannot be swapped", Kind::undone, false}};
  Settings before;
  before.token = "old-token";
  Settings after = full_record();
  for (const char* planted : {"settings.json.tmp", "settings.json.prev"}) {
    for (bool dangling : {false, true}) {
      for (const Way& w : ways) {
        SCOPED_TRACE(std::string(w.name) + ", a link at " + planted + (dangling ? " to no file" : " to a file"));
        support::TempDir d("settings-test-");
        const std::string data = d / "data", outside = d / "outside.txt", path = data + "/settings.json";
        ASSERT_TRUE(before.save(path).ok());
        if (!dangling) write_file(outside, "not the settings");
        ASSERT_EQ(::symlink(outside.c_str(), (data + "/" + planted).c_str()), 0) << std::strerror(errno);

        if (w.kind == Kind::save) {
          auto st = after.save(path);
          ASSERT_TRUE(st.ok()) << st.error().text();
        } else {
          auto saved = w.swaps ? after.save_undoable(path)
                               : without_name_swaps([&] { return after.save_undoable(path); });
          ASSERT_TRUE(saved.ok()) << saved.error().text();
          if (w.kind == Kind::kept) {
            saved->keep();
          } else {
            auto st = saved->undo(before);
            ASSERT_TRUE(st.ok()) << st.error().text();
          }
        }
        if (dangling) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(outside))) << "a file was made through the link";
        } else {
          EXPECT_EQ(read_file(outside), "not the settings");
        }
        EXPECT_TRUE(is_regular_file_itself(path)) << "the settings file is not a file of its own";
        EXPECT_EQ(Settings::load(path), w.kind == Kind::undone ? before : after);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
      }
    }
  }
}

// An undoable save on a file system that cannot swap names renames the file
// aside before it renames the new one into place. Where the program ended
// between the two, the next load puts the file from before back, as that
// save never returned and so nothing was committed after it; where it
// ended later, the settings file stands and is read, and the next save
// removes what was kept aside. A link under the kept name is never taken.
TEST(SettingsLoad, PutsBackTheFileAnInterruptedSaveMovedAside) {
  Settings before;
  before.token = "t";
  before.job = JobInfo{"/photos/before", "w1", "W", "f1", "F", false, false};
  Settings after = before;
  after.job = JobInfo{"/photos/after", "w1", "W", "f2", "G", false, false};
  const std::string before_text = *app::settings_file_text(before);
  const std::string after_text = *app::settings_file_text(after);
  Settings later = after;
  later.token.reset();

  {
    SCOPED_TRACE("ended between the two renames");
    support::TempDir d("settings-test-");
    write_file(d / "settings.json.prev", before_text);
    write_file(d / "settings.json.tmp", after_text);
    auto [s, log] = load_logged(d / "settings.json");
    EXPECT_EQ(s, before);
    EXPECT_EQ(log.find("WARN"), std::string::npos) << log;
    EXPECT_TRUE(is_regular_file_itself(d / "settings.json"));
    EXPECT_EQ(read_file(d / "settings.json"), before_text);
    EXPECT_FALSE(fs::exists(d / "settings.json.prev"));
    ASSERT_TRUE(later.save(d / "settings.json").ok());
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(Settings::load(d / "settings.json"), later);
  }
  {
    SCOPED_TRACE("ended after the new file took its name");
    support::TempDir d("settings-test-");
    write_file(d / "settings.json.prev", before_text);
    write_file(d / "settings.json", after_text);
    EXPECT_EQ(Settings::load(d / "settings.json"), after);
    EXPECT_EQ(read_file(d / "settings.json"), after_text);
    ASSERT_TRUE(later.save(d / "settings.json").ok());
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"settings.json"});
  }
  {
    SCOPED_TRACE("a link under the kept name");
    support::TempDir d("settings-test-");
    fs::create_directories(d / "data");
    write_file(d / "outside.json", before_text);
    ASSERT_EQ(::symlink((d / "outside.json").c_str(), (d / "data" / "settings.json.prev").c_str()), 0);
    EXPECT_EQ(Settings::load(d / "data" / "settings.json"), Settings());
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "data" / "settings.json")));
    ASSERT_TRUE(later.save(d / "data" / "settings.json").ok());
    EXPECT_EQ(names_in(d / "data"), std::vector<std::string>{"settings.json"});
    EXPECT_EQ(read_file(d / "outside.json"), before_text);
  }
}
