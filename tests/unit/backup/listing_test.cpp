// The card listing, the destination checks and the backup's folder name.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/backup/backup.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace uc::backup;

namespace {

// Creates the missing parent folders first, so a test can name a file deep in the card at once;
// the default content is one byte, which is why each housekeeping file or `thumbs.db` adds 1 to a
// byte count.
void put(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  support::write_file(p, bytes);
}

// Keeps the listing's order, so comparing against a literal vector checks the sort as well as the
// set of names.
std::vector<std::string> rels(const std::vector<CardFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.rel);
  return out;
}

// A card that holds itself (a bind mount inside it) or one of its folders
// a second time is listed once, each file once.
TEST(CardListing, AFolderReachableTwiceIsListedOnce) {
  support::TempDir dir("backup-list-");
  const fs::path card = dir / "card";
  put(card / "a/IMG_0001.JPG", "one");
  fs::create_directories(card / "a/loop");
  fs::create_directories(card / "b/alias");
  // Mounting the card inside its own folder makes the tree endless (card/a/loop/a/loop/…); only a
  // listing that notices a folder it has already entered can finish here.
  support::BindMount loop(card.string(), (card / "a/loop").string());
  // Without root the first mount fails and the test is skipped rather than failed; the second
  // mount is then expected to work.
  if (!loop.ok) GTEST_SKIP() << "a bind mount needs root here: " << loop.error;
  // Folder `a` becomes reachable a second time as `b/alias`, so `IMG_0001.JPG` has three paths in
  // all and must still appear once, under its first name.
  support::BindMount alias((card / "a").string(), (card / "b/alias").string());
  ASSERT_TRUE(alias.ok) << alias.error;
  auto files = list_card_files(card.string());
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_EQ(rels(*files), std::vector<std::string>{"a/IMG_0001.JPG"});
}

TEST(CardListing, LeavesOutHousekeepingLeftoversLinksAndSpecialFiles) {
  support::TempDir dir("backup-list-");
  const fs::path card = dir / "card";
  put(card / "DCIM/100CANON/IMG_0001.CR3", "raw bytes");
  put(card / ".Trashes/501/x.jpg");
  put(card / "._IMG_0002.JPG");
  put(card / "System Volume Information/IndexerVolumeGuid");
  put(card / "thumbs.db");  // only the exact letter case is housekeeping
  put(card / "Thumbs.db");
  put(card / ".DS_Store");
  put(card / "sub/.fseventsd/f");
  put(card / ".Spotlight-V100/x");
  // The part suffix, the checksum list name and the `._` prefix are skipped wherever they occur, a
  // nested folder included, as `._photos/a.jpg` shows.
  put(card / "DCIM/IMG_0003.JPG.tarvix-part");
  put(card / ".tarvix-part");
  put(card / "DCIM/tarvix-backup.sha256");
  put(card / "._photos/a.jpg");
  // Folders with no files contribute no entries; only files are listed.
  fs::create_directories(card / "empty/inner");
  // A link to a file that is itself listed is still left out, as is a link to a folder.
  fs::create_symlink(card / "thumbs.db", card / "link.jpg");
  fs::create_directory_symlink(card / "DCIM", card / "linked-dir");
  // ASSERT rather than EXPECT: without the FIFO the test would not cover special files, and the
  // listing must not open it.
  ASSERT_EQ(mkfifo((card / "pipe.jpg").c_str(), 0644), 0);

  auto files = list_card_files(card.string());
  ASSERT_TRUE(files.ok()) << files.error().text();
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"DCIM/100CANON/IMG_0001.CR3", "thumbs.db"}));
  // The size is the byte count of "raw bytes", 9.
  EXPECT_EQ((*files)[0].size, 9u);

  auto preview = preview_card(card.string());
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->files, 2u);
  // 9 bytes from the CR3 plus 1 from `thumbs.db` give 10.
  EXPECT_EQ(preview->bytes, 10u);
  EXPECT_EQ(uc::dump_json(to_json(*preview)), R"({"files":2,"bytes":10})");
}

TEST(CardListing, SortsComponentByComponentInCodePointOrder) {
  support::TempDir dir("backup-list-");
  const fs::path card = dir / "card";
  for (const char* name : {"b.jpg", "A.jpg", "DCIM/x.jpg", "DCIM-notes.txt", "B.JPG", "a.JPG", "\xC3\xA9.jpg", "z.jpg"})
    put(card / name);
  // The trailing slash on the card path must not change the relative names.
  auto files = list_card_files(card.string() + "/");
  ASSERT_TRUE(files.ok()) << files.error().text();
  // Comparing whole paths bytewise would put "DCIM-notes.txt" first ('-' is 0x2D, '/' is 0x2F); by
  // component "DCIM" is a prefix of "DCIM-notes.txt", so the folder's files come first. Upper case
  // sorts before lower case, and "é" (U+00E9) comes after "z".
  EXPECT_EQ(rels(*files), (std::vector<std::string>{"A.jpg", "B.JPG", "DCIM/x.jpg", "DCIM-notes.txt", "a.JPG",
                                                     "b.jpg", "z.jpg", "\xC3\xA9.jpg"}));
}

TEST(CardListing, EmptyCardsSkippedCardNamesAndNonFolders) {
  support::TempDir dir("backup-list-");
  fs::create_directories(dir / "only-folders/a/b");
  // A card of empty folders previews as 0 files and 0 bytes, not as an error.
  auto empty = preview_card((dir / "only-folders").string());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->files, 0u);
  EXPECT_EQ(empty->bytes, 0u);

  // A card folder whose own name is housekeeping lists nothing.
  put(dir / "._card/a.jpg");
  // Skipping the card's own name gives an empty list with success, unlike a path that is not a
  // folder.
  auto skipped = list_card_files((dir / "._card").string());
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->empty());

  put(dir / "file.jpg");
  auto not_dir = list_card_files((dir / "file.jpg").string());
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().text(), (dir / "file.jpg").string() + " is not a folder that can be read");
  // Unlike `check_backup_destinations`, the listing's text for a missing folder carries no OS
  // error suffix.
  auto missing = preview_card((dir / "nope").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), (dir / "nope").string() + " is not a folder that can be read");
}

// Skipped names are the exact housekeeping names, any name starting with `._`, and any name ending
// in the part suffix, the bare suffix included.
TEST(CardListing, SkippedNameRule) {
  for (const char* name : {".Trashes", ".DS_Store", "Thumbs.db", ".fseventsd", ".Spotlight-V100",
                           "tarvix-backup.sha256", "System Volume Information", "._", "._x", ".tarvix-part",
                           "a.CR3.tarvix-part"})
    EXPECT_TRUE(is_skipped_name(name)) << name;
  // The rule is case-sensitive and positional: the suffix must end the name, `._` must start it,
  // and the checksum list name must match whole.
  for (const char* name : {"thumbs.db", ".trashes", "tarvix-backup.sha256.txt", "a.tarvix-part.jpg", "_._x", "DCIM"})
    EXPECT_FALSE(is_skipped_name(name)) << name;
}

// One call to `check_backup_destinations`; the table is read top to bottom as a list of refusals,
// each case expecting exactly one text.
struct DestCase {
  const char* what;
  std::string card;                // below the temporary folder
  std::vector<std::string> dests;  // below the temporary folder, "" as given
  std::string expect;              // "" accepted; "{T}" stands for the temporary folder
};

TEST(BackupDestinations, RefusalsInOrder) {
  support::TempDir dir("backup-dest-");
  // Accepted destinations come back under the canonical temporary folder, while refusal texts
  // quote paths as given, so both spellings are needed.
  const std::string t = fs::canonical(dir.path()).string();
  fs::create_directories(dir / "E/Wedding/DCIM");
  fs::create_directories(dir / "E/Card");
  fs::create_directories(dir / "E/Cards");
  fs::create_directories(dir / "F");
  fs::create_directories(dir / "G");
  // The link lies outside the card but leads into it; a check on the text alone would miss it.
  fs::create_directory_symlink(dir / "E/Card", dir / "F/into-card");  // a link into the card
  fs::create_directory_symlink(dir / "G", dir / "G-alias");

  // "card missing" also names a destination whose parent is missing, yet the card's refusal is the
  // one reported; "second fails on its own" shows that a valid first destination does not cover
  // for the second.
  std::vector<DestCase> cases = {
      {"card missing", "/nope", {"/F/x"}, "{T}/nope is not a folder that can be read: No such file or directory (os error 2)"},
      {"no destination", "/E/Card", {}, "choose one or two places to copy to"},
      {"three destinations", "/E/Card", {"/F/a", "/F/b", "/F/c"}, "choose one or two places to copy to"},
      {"ends in ..", "/E/Card", {"/F/x/.."}, "the backup folder needs a name"},
      {"root", "/E/Card", {"/"}, "the backup folder needs a name"},
      {"ends in .. and .", "/E/Card", {"/F/x/../."}, "the backup folder needs a name"},
      {"the card, then . and slashes", "/E/Card", {"/E/Card/.//./"},
       "{T}/E/Card/.//./ is on the card itself; choose another drive"},
      {"parent missing", "/E/Card", {"/H/Wedding"}, "{T}/H does not exist: No such file or directory (os error 2)"},
      {"on the card", "/E/Card", {"/E/Card/Backup"}, "{T}/E/Card/Backup is on the card itself; choose another drive"},
      {"is the card", "/E/Card", {"/E/Card"}, "{T}/E/Card is on the card itself; choose another drive"},
      {"through a link into the card", "/E/Card", {"/F/into-card/Wedding"},
       "{T}/F/into-card/Wedding is on the card itself; choose another drive"},
      {"card inside", "/E/Wedding/DCIM", {"/E/Wedding"}, "the card is inside {T}/E/Wedding; choose another place"},
      {"same place spelled twice", "/E/Card", {"/G/W", "/G-alias/W"},
       "both copies would go to the same place; choose two different drives"},
      {"second fails on its own", "/E/Card", {"/G/W", "/E/Card/x"}, "{T}/E/Card/x is on the card itself; choose another drive"},
      {"whole components", "/E/Card", {"/E/Cards/Wedding"}, ""},
      {"case variant of the card", "/E/Card", {"/E/card"}, ""},
      {"case variant of a destination", "/E/Card", {"/G/W", "/G/w"}, ""},
      {"beside the card", "/E/Card", {"/E/Card-copy"}, ""},
  };

  for (const auto& c : cases) {
    std::vector<std::string> dests;
    // "/" is passed as it stands, so the root case really is the root; every other path is put
    // under the temporary folder.
    for (const auto& d : c.dests) dests.push_back(d == "/" ? "/" : dir.path() + d);
    auto r = check_backup_destinations(dir.path() + c.card, dests);
    std::string expect = c.expect;
    // `{T}` becomes the temporary folder as given, not canonical, matching the as-given paths in
    // refusals.
    for (size_t p; (p = expect.find("{T}")) != std::string::npos;) expect.replace(p, 3, dir.path());
    if (expect.empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().text());
      if (r.ok()) {
        // For example "/E/card" comes back as t + "/E/card" although no such folder exists; only
        // its parent is resolved.
        for (size_t i = 0; i < dests.size(); ++i) EXPECT_EQ((*r)[i], t + c.dests[i]) << c.what;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().text(), expect) << c.what;
    }
  }
  // The checks write nothing.
  EXPECT_FALSE(fs::exists(dir / "E/card"));
  EXPECT_FALSE(fs::exists(dir / "G/W"));
}

TEST(BackupDestinations, CanonicalParentKeepsTheFolderNameAsGiven) {
  support::TempDir dir("backup-dest-");
  fs::create_directories(dir / "card");
  fs::create_directories(dir / "drive/sub");
  fs::create_directory_symlink(dir / "drive", dir / "alias");
  // `alias` resolves to `drive`, `sub/..` cancels out, and the trailing slash is dropped, giving
  // drive/Wedding; only the last component keeps its spelling.
  auto r = check_backup_destinations((dir / "card").string(), {(dir / "alias/sub/../Wedding/").string()});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->at(0), fs::canonical(dir.path()).string() + "/drive/Wedding");
  // A card that names a file passes here; the listing refuses it.
  support::write_file(dir / "file", "x");
  EXPECT_TRUE(check_backup_destinations((dir / "file").string(), {(dir / "drive/W").string()}).ok());
}

TEST(BackupFolderName, Rule) {
  // Worked case: in "Wedding: Card A" the colon becomes a blank and the two blanks collapse into
  // one, giving "Wedding Card A"; a name left empty, or only dots, falls back to "Card backup".
  const std::pair<std::string, std::string> cases[] = {
      {"Wedding: Card A", "Wedding Card A"},
      {"a/b\\c", "a b c"},
      {" . . ", "Card backup"},
      {"", "Card backup"},
      {". Wedding .", "Wedding"},
      {"Wedding. .", "Wedding."},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"a\tb\nc", "a b c"},
      {"\"*:<>?|", "Card backup"},
      {"a\x7f" "b", "a b"},
      {"a\xC2\x85" "b", "a b"},                        // U+0085, a control and white space
      {"a\xE3\x80\x80\xE2\x80\x83" "b", "a b"},        // ideographic and em spaces
      {"...Wedding...", "Wedding"},
      {". .2 c0", ".2 c0"},  // full stops go before the blanks are trimmed
      {". . .", "Card backup"},   // not ".", the drive folder itself
      {". .. .", "Card backup"},  // not "..", the drive's parent
      {std::string(79, 'x') + " y", std::string(79, 'x') + " "},  // the cut is the last step
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(backup_folder_name(cases[i].first), cases[i].second) << cases[i].first;
  // Characters, not bytes: 100 "é" give 80 "é".
  std::string e100, e80;
  for (int i = 0; i < 100; ++i) e100 += "\xC3\xA9";
  for (int i = 0; i < 80; ++i) e80 += "\xC3\xA9";
  // 100 two-byte characters (200 bytes) cut to 80 characters (160 bytes), never in the middle of
  // one.
  EXPECT_EQ(backup_folder_name(e100), e80);
}

TEST(BackupFolderName, Destinations) {
  // Blank and empty entries are dropped, and a trailing slash is not doubled: "/media/b/" gives
  // "/media/b/W".
  EXPECT_EQ(backup_destinations({"/media/a", "  ", "", "/media/b/"}, "W"),
            (std::vector<std::string>{"/media/a/W", "/media/b/W"}));
  // Entries are not trimmed.
  EXPECT_EQ(backup_destinations({" /media/a "}, "W"), (std::vector<std::string>{" /media/a /W"}));
  // A tab and an ideographic space each count as blank, so no destination remains.
  EXPECT_TRUE(backup_destinations({"\t", "\xE3\x80\x80"}, "W").empty());
}

TEST(BackupTexts, UpperFirstAndManifestLines) {
  EXPECT_EQ(upper_first("could not open /x: y"), "Could not open /x: y");
  EXPECT_EQ(upper_first("\xC3\xA9t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // é -> É
  // A full case mapping: one lower-case character can become two capitals.
  EXPECT_EQ(upper_first("\xC3\x9F" "x"), "SSx");                     // ß -> SS
  EXPECT_EQ(upper_first("A"), "A");
  EXPECT_EQ(upper_first(""), "");
  const std::string h(64, 'a');
  EXPECT_EQ(manifest_line(h, "DCIM/IMG 1.CR3"), h + "  DCIM/IMG 1.CR3\n");
  // A backslash, line feed or carriage return in the path is escaped, and the whole line then
  // starts with a backslash so a reader knows to unescape it.
  EXPECT_EQ(manifest_line(h, "a\\b\nc\rd"), "\\" + h + "  a\\\\b\\nc\\rd\n");
  // A byte that is not valid UTF-8 is written unchanged, not replaced.
  EXPECT_EQ(manifest_line(h, "g\xffh"), h + "  g\xffh\n");
}

}  // namespace
