// Folder scan against real trees on disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "core/scan/scan.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

void write_file(const std::string& path, size_t bytes = 3) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << std::string(bytes, 'x');
}

void sparse_file(const std::string& path, off_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  ::close(fd);
}

std::vector<std::string> names(const std::vector<uc::ScannedFile>& files, const std::string& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.substr(root.size() + 1));
  return out;
}

std::vector<std::string> scan_names(const std::string& root, bool raw) {
  auto r = uc::scan_folder(root, raw);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? names(*r, root) : std::vector<std::string>{};
}

std::string scan_error(const std::string& root, bool raw = false) {
  auto r = uc::scan_folder(root, raw);
  return r.ok() ? "<ok>" : r.error().text();
}

// Runs a program with its output discarded; true when it exits with 0.
bool run(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ext4 image built from a folder, edited with debugfs requests and
// mounted read-only through a loop device; `ok` is false where this machine
// cannot do that (no root, no e2fsprogs).
struct LoopMount {
  std::string dir;
  bool ok = false;
  LoopMount(const std::string& image, const std::string& source, const std::string& mkfs_features,
            const std::string& mount_dir, const std::vector<std::string>& debugfs_requests = {})
      : dir(mount_dir) {
    fs::create_directories(dir);
    ok = run({"truncate", "-s", "8M", image}) &&
         run({"mkfs.ext4", "-q", "-F", "-O", mkfs_features, "-d", source, image});
    for (const auto& request : debugfs_requests) ok = ok && run({"debugfs", "-w", "-R", request, image});
    ok = ok && run({"mount", "-o", "loop,ro", image, dir});
  }
  ~LoopMount() {
    if (ok) ::umount2(dir.c_str(), MNT_DETACH);
  }
};

}  // namespace

TEST(ScanTypes, ExtensionsRawAndContentTypes) {
  struct Case {
    const char* path;
    bool raw;
    const char* content_type;
  };
  const Case cases[] = {
      {"a/IMG_0001.JPG", false, "image/jpeg"},
      {"a.Jpeg", false, "image/jpeg"},
      {"b.HEIC", false, "image/heic"},
      {"x.webp", false, "image/webp"},
      {"x.png", false, "image/png"},
      {"X.CR2", true, "image/x-canon-cr2"},
      {"x.cr2", true, "image/x-canon-cr2"},
      {"x.Cr2", true, "image/x-canon-cr2"},
      {"b.ARW", true, "image/x-sony-arw"},
      {"d/e.3FR", true, "image/x-hasselblad-3fr"},
      {"x.erf", true, "image/x-epson-erf"},
      {"x.cr2.xmp", false, "application/octet-stream"},
      {"cr2", false, "application/octet-stream"},
      {".cr2", false, "application/octet-stream"},
      {"dir.cr2/file", false, "application/octet-stream"},
      {"c.tif", false, "application/octet-stream"},
      {"noext", false, "application/octet-stream"},
      {"x.", false, "application/octet-stream"},
      {"x.cr\xff", false, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uc::is_raw_file(c.path), c.raw) << c.path;
    EXPECT_EQ(uc::content_type_for(c.path), c.content_type) << c.path;
  }
  EXPECT_EQ(uc::RAW_TYPES.size(), 24u);
  EXPECT_EQ(uc::path_extension("a.b.JPG"), std::optional<std::string_view>("JPG"));
  EXPECT_EQ(uc::path_extension("x."), std::optional<std::string_view>(""));
  EXPECT_EQ(uc::path_extension(".jpg"), std::nullopt);
  EXPECT_EQ(uc::path_extension("README"), std::nullopt);
}

TEST(ScanFolder, FindsSupportedPhotosSkipsHiddenAndSorts) {
  support::TempDir d("scan-test-");
  for (const char* n : {"IMG_0001.JPG", "a.Jpeg", "b.HEIC", "c.jpg.tmp", "d.gif", "README", ".jpg", ".DS_Store",
                        ".cache/inside.jpg", "A/b.jpg", "A-b.jpg", "Z.jpg", "X.CR2", "sub/deeper/p.png",
                        ".\xff.jpg", "\xfe\xfd.jpg"})
    write_file(d / n);
  write_file(d / "empty.jpg", 0);

  EXPECT_EQ(scan_names(d.path(), false),
            (std::vector<std::string>{".\xff.jpg", "A/b.jpg", "A-b.jpg", "IMG_0001.JPG", "Z.jpg", "a.Jpeg",
                                      "b.HEIC", "sub/deeper/p.png", "\xfe\xfd.jpg"}));
  auto with_raw = scan_names(d.path(), true);
  EXPECT_EQ(std::count(with_raw.begin(), with_raw.end(), "X.CR2"), 1);
  EXPECT_EQ(with_raw.size(), 10u);

  // Two scans of an unchanged folder are equal, sizes and times included.
  auto a = uc::scan_folder(d.path(), true);
  auto b = uc::scan_folder(d.path(), true);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ((*a)[0].size, 3u);
  // The path keeps the folder exactly as passed in and the name's bytes.
  EXPECT_EQ(a->back().path, d.path() + "/\xfe\xfd.jpg");
}

// A folder large enough that the metadata reads are shared among threads:
// the list is what reading each file in turn and sorting by path_less
// gives, also when the folder is passed with a trailing '/', and a warning
// or an empty file among them changes nothing else.
TEST(ScanFolder, ManyPhotosReadInParallelKeepPathOrder) {
  support::TempDir d("scan-test-");
  const std::vector<std::string> folders = {"A", "A-b", "a", "A/x", "\xc3\xa9", "B c", "z/\xff"};
  std::vector<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string& f = folders[static_cast<size_t>(i) % folders.size()];
    std::string name = f + "/" + std::to_string(i * 7919 % 3001) + (i % 3 ? ".jpg" : ".PNG");
    write_file(d / name, 1 + static_cast<size_t>(i % 5));
    expected.push_back(name);
  }
  write_file(d / "A-b.jpg", 2);  // beside the folder A and A-b
  expected.push_back("A-b.jpg");
  write_file(d / "a/empty.jpg", 0);  // passed over silently
  std::sort(expected.begin(), expected.end(), [](const std::string& x, const std::string& y) {
    return uc::fs::path_less(x, y);
  });
  for (const std::string& root : {d.path(), d.path() + "/"}) {
    auto r = uc::scan_folder(root, false);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const auto& f = (*r)[i];
      ASSERT_EQ(f.path, root + (root.back() == '/' ? "" : "/") + expected[i]) << i;
      struct stat st;
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
      EXPECT_EQ(f.size, static_cast<uint64_t>(st.st_size));
      EXPECT_EQ(f.mtime, st.st_mtim.tv_sec);
    }
  }
}

TEST(ScanFolder, HiddenChosenFolderIsWalked) {
  support::TempDir d("scan-test-");
  write_file(d / ".hidden/p.jpg");
  EXPECT_EQ(scan_names(d / ".hidden", false), std::vector<std::string>{"p.jpg"});
}

TEST(ScanFolder, LinksAreNotFollowedBelowTheFolder) {
  support::TempDir d("scan-test-");
  write_file(d / "outside/o.jpg");
  write_file(d / "root/real.jpg");
  fs::create_symlink(d / "outside", d / "root/linked-folder");
  fs::create_symlink(d / "outside/o.jpg", d / "root/linked.jpg");
  fs::create_symlink(d / "nowhere.jpg", d / "root/dangling.jpg");
  EXPECT_EQ(scan_names(d / "root", false), std::vector<std::string>{"real.jpg"});
  // The chosen folder itself may be a link.
  fs::create_symlink(d / "root", d / "via-link");
  EXPECT_EQ(scan_names(d / "via-link", false), std::vector<std::string>{"real.jpg"});
}

// A folder reachable twice below the chosen one (a bind mount of a sibling,
// or of the chosen folder itself inside it) is scanned once: no photo is
// found twice.
TEST(ScanFolder, AFolderReachableTwiceIsScannedOnce) {
  support::TempDir d("scan-test-");
  write_file(d / "root/a/p.jpg");
  fs::create_directories(d / "root/a/loop");
  fs::create_directories(d / "root/b/alias");
  support::BindMount loop(d / "root", d / "root/a/loop");
  if (!loop.ok) GTEST_SKIP() << "a bind mount needs root here: " << loop.error;
  support::BindMount alias(d / "root/a", d / "root/b/alias");
  ASSERT_TRUE(alias.ok) << alias.error;
  // Which of its two paths it is found by depends on the listing's order.
  const auto names = scan_names(d / "root", false);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0] == "a/p.jpg" || names[0] == "b/alias/p.jpg") << names[0];
}

TEST(ScanFolder, FifoNamedLikeAPhotoIsPassedOver) {
  support::TempDir d("scan-test-");
  ASSERT_EQ(mkfifo((d / "x.jpg").c_str(), 0644), 0);
  write_file(d / "y.jpg");
  EXPECT_EQ(scan_names(d.path(), false), std::vector<std::string>{"y.jpg"});
  auto st = uc::stat_photo(d / "x.jpg");
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->has_value());
}

TEST(ScanFolder, StatPhoto) {
  support::TempDir d("scan-test-");
  write_file(d / "old.jpg", 5);
  struct timespec times[2] = {{-100, 0}, {-100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d / "old.jpg").c_str(), times, 0), 0);
  write_file(d / "empty.jpg", 0);
  fs::create_symlink(d / "gone", d / "dangling.jpg");

  auto old = uc::stat_photo(d / "old.jpg");
  ASSERT_TRUE(old.ok() && old->has_value());
  EXPECT_EQ((*old)->mtime, 0);
  EXPECT_EQ((*old)->size, 5u);
  EXPECT_FALSE(uc::stat_photo(d / "empty.jpg")->has_value());
  EXPECT_FALSE(uc::stat_photo(d.path())->has_value());
  EXPECT_FALSE(uc::stat_photo(d / "dangling.jpg")->has_value());
  auto missing = uc::stat_photo(d / "missing.jpg");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "stat " + (d / "missing.jpg").string() + ": No such file or directory (os error 2)");

  auto scanned = uc::scan_folder(d.path(), false);
  ASSERT_TRUE(scanned.ok());
  ASSERT_EQ(scanned->size(), 1u);
  EXPECT_EQ((*scanned)[0].mtime, 0);
}

// A file system whose listings give no entry types (ext4 without
// "filetype"): fts examines the files itself, and they must still be found.
TEST(ScanFolder, FileSystemWithoutEntryTypes) {
  support::TempDir d("scan-test-");
  mkdir((d / "src").c_str(), 0755);
  mkdir((d / "src/top").c_str(), 0755);
  mkdir((d / "src/top/zsub").c_str(), 0755);
  std::vector<std::string> expected;
  for (int i = 1; i <= 20; ++i) {
    write_file(d / ("src/top/f" + std::to_string(i) + ".jpg"));
    expected.push_back("f" + std::to_string(i) + ".jpg");
  }
  write_file(d / "src/top/zsub/in.jpg");
  expected.push_back("zsub/in.jpg");
  std::sort(expected.begin(), expected.end(), uc::fs::path_less);

  LoopMount m(d / "untyped.img", d / "src", "^filetype", d / "untyped");
  if (!m.ok) GTEST_SKIP() << "needs mkfs.ext4 and loop mounts (root)";
  EXPECT_EQ(scan_names(m.dir + "/top", false), expected);
}

// SMB/CIFS mounts report a link count of 2 for every folder, which would
// claim it has no subfolders: every subfolder must still be walked.
TEST(ScanFolder, FolderLinkCountIsNotTrusted) {
  support::TempDir d("scan-test-");
  std::vector<std::string> expected;
  for (const char* n : {"p.jpg", "a/1.jpg", "b/2.jpg", "b/deep/3.jpg", "c/4.png", "d/e/f/5.heic", "z.jpg"}) {
    write_file(d / (std::string("src/top/") + n));
    expected.push_back(n);
  }
  std::sort(expected.begin(), expected.end(), uc::fs::path_less);

  LoopMount m(d / "nlink.img", d / "src", "filetype", d / "nlink", {"sif /top links_count 2"});
  if (!m.ok) GTEST_SKIP() << "needs mkfs.ext4, debugfs and loop mounts (root)";
  struct stat st;
  ASSERT_EQ(::stat((m.dir + "/top").c_str(), &st), 0);
  ASSERT_EQ(st.st_nlink, 2u) << "debugfs did not set the link count";
  EXPECT_EQ(scan_names(m.dir + "/top", false), expected);
}

TEST(ScanFolder, NotAFolder) {
  support::TempDir d("scan-test-");
  write_file(d / "file.jpg");
  EXPECT_EQ(scan_error(d / "missing"), d / "missing is not a folder");
  EXPECT_EQ(scan_error(d / "file.jpg"), d / "file.jpg is not a folder");
  auto empty = uc::scan_folder(d / "", false);
  ASSERT_TRUE(empty.ok());
  // "dir/" joined with a name gives "dir/name".
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].path, d.path() + "/file.jpg");
}

TEST(ScanLimits, Depth) {
  support::TempDir d("scan-test-");
  std::string dir = d.path();
  for (int level = 1; level < 64; ++level) dir += "/d";
  write_file(dir + "/at64.jpg");
  auto found = scan_names(d.path(), false);
  ASSERT_EQ(found.size(), 1u);

  // Any item 65 levels down fails, a folder as well as a file.
  fs::create_directories(dir + "/d/e");
  EXPECT_EQ(scan_error(d.path()), "Folder nesting is too deep; choose a folder closer to the photos.");
  fs::remove_all(dir + "/d/e");
  EXPECT_EQ(scan_names(d.path(), false).size(), 1u);
  // Hidden entries are not looked at, however deep.
  fs::create_directories(dir + "/d/.h/x/y");
  EXPECT_EQ(scan_names(d.path(), false).size(), 1u);
}

TEST(ScanLimits, PhotoSize) {
  support::TempDir d("scan-test-");
  sparse_file(d / "exact.jpg", 209715200);
  EXPECT_EQ(scan_names(d.path(), false), std::vector<std::string>{"exact.jpg"});
  sparse_file(d / "over.jpg", 209715201);
  EXPECT_EQ(scan_error(d.path()),
            d / "over.jpg exceeds the 200 MiB photo limit; choose a folder without oversized files.");
  // An oversized RAW only matters when RAW files are asked for.
  fs::remove(d / "over.jpg");
  sparse_file(d / "over.nef", 209715201);
  EXPECT_EQ(scan_names(d.path(), false).size(), 1u);
  EXPECT_NE(scan_error(d.path(), true).find("exceeds the 200 MiB photo limit"), std::string::npos);
}

TEST(ScanLimits, PhotoCount) {
  support::TempDir d("scan-test-");
  for (int i = 0; i < 25000; ++i) write_file(d / ("p" + std::to_string(i / 1000) + "/" + std::to_string(i) + ".jpg"), 1);
  auto all = uc::scan_folder(d.path(), false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 25000u);

  // A 25,001st photo fails; with 25,000 listed an oversized one reports its size.
  sparse_file(d / "zz-over.jpg", 209715201);
  EXPECT_EQ(scan_error(d.path()),
            d / "zz-over.jpg exceeds the 200 MiB photo limit; choose a folder without oversized files.");
  fs::remove(d / "zz-over.jpg");
  write_file(d / "zz-extra.jpg", 1);
  EXPECT_EQ(scan_error(d.path()), "Folder has more than 25,000 photos; choose a smaller folder.");
}

TEST(ScanLimits, Entries) {
  support::TempDir d("scan-test-");
  // The folder itself plus 99,999 entries below it: 100 folders of 999
  // files, with other kinds of entry that count too.
  int entries = 0;
  for (int f = 0; f < 100; ++f) {
    std::string sub = d / ("f" + std::to_string(f));
    fs::create_directory(sub);
    ++entries;
    for (int i = 0; i < 999 && entries < 99999; ++i) {
      int fd = ::open((sub + "/" + std::to_string(i) + (i % 2 ? ".txt" : ".jpg")).c_str(), O_WRONLY | O_CREAT, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ++entries;
    }
  }
  ASSERT_EQ(entries, 99999);
  fs::create_symlink(d / "f0", d / "f1/link");  // a link counts, replacing one file
  fs::remove(d / "f1/0.jpg");
  write_file(d / ".hidden-file");  // hidden entries do not count
  write_file(d / ".hidden-dir/a.jpg");
  auto r = uc::scan_folder(d.path(), false);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(r->empty());  // every .jpg is empty

  write_file(d / "one-more.jpg");
  EXPECT_EQ(scan_error(d.path()), "Folder has too many entries; choose a smaller folder.");
}

