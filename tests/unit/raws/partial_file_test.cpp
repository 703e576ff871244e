/*
 * Tests create_partial_file and publish_partial_file. Creation picks a free random temporary name
 * in a folder and opens it for reading and writing. Dropping the result removes the file only when
 * keep is false, and only if the name still holds that file. Publishing renames the partial file
 * to a final name, with or without replacing an existing file. The publish fallbacks and their
 * error texts are driven through fs::set_publish_calls_for_test, which swaps the no-replace
 * rename, link and rename calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "core/raws/partial_file.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace uc::raws {
namespace {

namespace stdfs = std::filesystem;

// Returns the set of names directly inside dir, so a test can compare the full contents.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Checks for ASCII letters and digits only; any other byte, including UTF-8, fails.
bool alnum_only(std::string_view s) {
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TEST(PartialFile, NamesAndPermissions) {
  support::TempDir dir("partial-");
  // A fixed umask makes the expected 0644 mode independent of the environment; the old mask is
  // restored after the loop.
  const mode_t old = ::umask(022);
  struct Case {
    std::string_view prefix;
    int n;
    size_t length;
  };
  // A name is 12 prefix characters, then n random ones, then the 8 characters of ".partial": 36 in
  // total for RAW files and 26 for XMP files.
  for (const Case c : {Case{kRawPrefix, kRawRandomLength, 36}, Case{kXmpPrefix, kXmpRandomLength, 26}}) {
    auto pf = create_partial_file(dir.path(), c.prefix, c.n, /*keep=*/true);
    ASSERT_TRUE(pf.ok()) << pf.error().text();
    const std::string& name = pf->name();
    EXPECT_EQ(name.size(), c.length);
    EXPECT_EQ(name.substr(0, 12), c.prefix);
    EXPECT_EQ(name.substr(name.size() - 8), ".partial");
    EXPECT_TRUE(alnum_only(name.substr(12, static_cast<size_t>(c.n)))) << name;
    EXPECT_EQ(pf->path(), dir.path() + "/" + name);
    struct stat st;
    ASSERT_EQ(::stat(pf->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the umask
    // Readable and writable through the open file.
    ASSERT_EQ(::write(pf->fd(), "abc", 3), 3);
    char buf[3];
    ASSERT_EQ(::pread(pf->fd(), buf, 3, 0), 3);
  }
  ::umask(old);
}

// a is kept because keep is true; b, created with keep false, is removed when its scope ends.
TEST(PartialFile, DropKeepsOrRemovesByKeep) {
  support::TempDir dir("partial-");
  std::string kept, removed;
  {
    auto a = create_partial_file(dir.path(), kRawPrefix, 16, true);
    auto b = create_partial_file(dir.path(), kXmpPrefix, 6, false);
    ASSERT_TRUE(a.ok() && b.ok());
    kept = a->name();
    removed = b->name();
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kept});
}

// Dropping a non-kept file must not remove a file that has since taken its name, so removal
// depends on the name still holding the file that was created.
TEST(PartialFile, DropLeavesAFileThatTookItsName) {
  support::TempDir dir("partial-");
  std::string name;
  {
    auto b = create_partial_file(dir.path(), kXmpPrefix, 6, false);
    ASSERT_TRUE(b.ok());
    name = b->name();
    // Another program moves its own file over the name.
    support::write_file(dir / "other", "theirs");
    ASSERT_EQ(::rename((dir / "other").c_str(), (dir / name).c_str()), 0);
  }
  EXPECT_EQ(support::read_file(dir / name), "theirs");
}

// With one random character there are only 62 candidate names. The existing files must be skipped
// without being opened or truncated.
TEST(PartialFile, ExistingNamesAreSkippedAndNeverOpened) {
  support::TempDir dir("partial-");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // With one random character there are 62 names; all but "q" are taken.
  for (char c : alphabet)
    if (c != 'q') support::write_file(dir / (std::string(".tarvix-xmp-") + c + ".partial"), "keep me");
  {
    auto pf = create_partial_file(dir.path(), kXmpPrefix, 1, true);
    ASSERT_TRUE(pf.ok()) << pf.error().text();
    EXPECT_EQ(pf->name(), ".tarvix-xmp-q.partial");
  }
  // The 61 existing files keep their contents, which shows they were never opened for writing.
  for (char c : alphabet) {
    if (c != 'q') {
      EXPECT_EQ(support::read_file(dir / (std::string(".tarvix-xmp-") + c + ".partial")), "keep me");
    }
  }
  // Every name taken: 65,536 attempts, then the folder is named.
  auto none = create_partial_file(dir.path(), kXmpPrefix, 1, true);
  ASSERT_FALSE(none.ok());
  // Exhausting the attempts is reported with the folder path, not a single name.
  EXPECT_EQ(none.error().text(), "too many temporary files exist at path \"" + dir.path() + "\"");
}

TEST(PartialFile, CreationFailureNamesThePath) {
  support::TempDir dir("partial-");
  support::write_file(dir / "plain", "x");
  // The folder cannot be opened: its path is named.
  auto not_folder = create_partial_file(dir.path() + "/plain", kRawPrefix, 16, true);
  ASSERT_FALSE(not_folder.ok());
  EXPECT_EQ(not_folder.error().text(), "Not a directory (os error 20) at path \"" + dir.path() + "/plain\"");
  // The file cannot be created: the path of the name tried is named.
  const std::string long_prefix(250, 'p');
  auto pf = create_partial_file(*fs::Dir::open(dir.path()), long_prefix, 16, true);
  ASSERT_FALSE(pf.ok());
  const std::string text = pf.error().text();
  // Only the start is compared, because the random part of the name is unknown.
  EXPECT_EQ(text.rfind("File name too long (os error 36) at path \"" + dir.path() + "/" + long_prefix, 0), 0u) << text;
}

TEST(PartialFile, PublishWithoutReplacingRefusesAnExistingName) {
  support::TempDir dir("partial-");
  support::write_file(dir / "IMG_1.CR2", "theirs");
  auto pf = create_partial_file(dir.path(), kRawPrefix, 16, true);
  ASSERT_TRUE(pf.ok());
  ASSERT_EQ(::write(pf->fd(), "ours", 4), 4);
  // Without replacing, an existing name is refused with EEXIST, and both files are left as they
  // were.
  auto st = publish_partial_file(*pf, "IMG_1.CR2", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "File exists (os error 17)");
  EXPECT_EQ(support::read_file(dir / "IMG_1.CR2"), "theirs");
  EXPECT_EQ(support::read_file(dir / pf->name()), "ours");

  // The same partial file can still be published under a free name afterwards; it then no longer
  // exists under its temporary name.
  ASSERT_TRUE(publish_partial_file(*pf, "IMG_2.CR2", false).ok());
  EXPECT_EQ(support::read_file(dir / "IMG_2.CR2"), "ours");
  EXPECT_FALSE(stdfs::exists(dir / pf->name()));
}

TEST(PartialFile, PublishWithReplacing) {
  support::TempDir dir("partial-");
  support::write_file(dir / "IMG_1.xmp", "old");
  std::string name;
  {
    auto pf = create_partial_file(dir.path(), kXmpPrefix, 6, false);
    ASSERT_TRUE(pf.ok());
    name = pf->name();
    ASSERT_EQ(::write(pf->fd(), "new", 3), 3);
    // With replacing, the existing IMG_1.xmp is overwritten.
    ASSERT_TRUE(publish_partial_file(*pf, "IMG_1.xmp", true).ok());
  }  // dropping a published file removes nothing
  EXPECT_EQ(support::read_file(dir / "IMG_1.xmp"), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"IMG_1.xmp"});
}

// The publish fallbacks, driven through the seam of the shared publish.
using fs::PublishCalls;
using fs::set_publish_calls_for_test;

int no_noreplace(int, const char*, int, const char*) {
  errno = EINVAL;  // what FUSE mounts answer
  return -1;
}
int no_link(int, const char*, int, const char*) {
  errno = EPERM;  // file systems without hard links
  return -1;
}
// Flag 0 means linkat does not follow a symbolic link at the source.
int real_link(int a, const char* b, int c, const char* d) { return ::linkat(a, b, c, d, 0); }
int real_rename(int a, const char* b, int c, const char* d) { return ::renameat(a, b, c, d); }

// Restores the default calls when it goes out of scope, including when an ASSERT returns early
// from the lambda below.
struct SeamGuard {
  explicit SeamGuard(const PublishCalls* c) { set_publish_calls_for_test(c); }
  ~SeamGuard() { set_publish_calls_for_test(nullptr); }
};

// Where the no-replace rename is refused (FUSE mounts), the publish falls
// back to a hard link, and where there are no links either, to a check of
// the name and a plain rename: each refuses a taken name, leaving both files
// as they were, and publishes under a free one.
TEST(PartialFile, PublishFallsBackWithoutNoReplaceRenames) {
  struct Case {
    const char* what;
    // The three calls are used in this order: the no-replace rename, the hard link, then the plain
    // rename.
    PublishCalls calls;
  } cases[] = {
      {"link and unlink", {no_noreplace, real_link, real_rename}},
      {"checked rename without links", {no_noreplace, no_link, real_rename}},
  };
  // A fatal failure ends its own row only.
  auto publish = [](const Case& c) {
    SCOPED_TRACE(c.what);
    SeamGuard guard(&c.calls);
    support::TempDir dir("partial-");
    support::write_file(dir / "taken.CR2", "theirs");
    auto pf = create_partial_file(dir.path(), kRawPrefix, 16, true);
    ASSERT_TRUE(pf.ok());
    ASSERT_EQ(::write(pf->fd(), "ours", 4), 4);
    auto refused = publish_partial_file(*pf, "taken.CR2", false);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "File exists (os error 17)");
    EXPECT_EQ(support::read_file(dir / "taken.CR2"), "theirs");
    EXPECT_EQ(support::read_file(dir / pf->name()), "ours");

    ASSERT_TRUE(publish_partial_file(*pf, "free.CR2", false).ok());
    EXPECT_EQ(support::read_file(dir / "free.CR2"), "ours");
    // Only the two final names remain: neither the fallback's link nor the temporary name is left
    // behind.
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"free.CR2", "taken.CR2"}));
  };
  for (const Case& c : cases) publish(c);
}

// EXDEV is not one of the errors that trigger a fallback. It is returned as it is, and no link or
// rename is tried, so free.CR2 never appears.
TEST(PartialFile, OtherRenameFailuresAreNotRetried) {
  const PublishCalls calls{[](int, const char*, int, const char*) {
                             errno = EXDEV;
                             return -1;
                           },
                           real_link, real_rename};
  SeamGuard guard(&calls);
  support::TempDir dir("partial-");
  auto pf = create_partial_file(dir.path(), kRawPrefix, 16, true);
  ASSERT_TRUE(pf.ok());
  auto st = publish_partial_file(*pf, "free.CR2", false);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), uc::os_error_text(EXDEV));
  EXPECT_FALSE(stdfs::exists(dir / "free.CR2"));
}

}  // namespace
}  // namespace uc::raws
