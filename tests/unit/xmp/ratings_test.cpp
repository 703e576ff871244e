/*
 * Tests the pick-rating flow over a folder of RAW files. preview_pick_ratings_blocking matches
 * each picked filename to a RAW file by stem and plans what to do with its sidecar, and
 * write_pick_ratings_blocking carries out the plans and counts the outcomes. The Ratings fixture
 * builds one folder with a case of each plan, and separate tests check the refusal order and walk
 * limits. Writer hooks, set by a test and cleared in TearDown, let a callback change the file
 * system during a write. This shows that concurrent creates, edits and folder swaps are reported
 * rather than overwritten.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/xmp/ratings.hpp"
#include "core/xmp/sidecar.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/xmp/tools.hpp"

namespace uc::xmp {
namespace {

namespace stdfs = std::filesystem;

const std::string DECL = "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
// Builds a full packet whose description tag carries attrs and closes with "/>"; sidecar("") has
// neither the xmp declaration nor a rating.
std::string sidecar(const std::string& attrs) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
         "  <rdf:Description rdf:about=\"\" " + attrs + "/>\n </rdf:RDF>\n</x:xmpmeta>\n";
}

// Creates missing parent folders first, so nested fixture paths need no separate setup.
void put(const stdfs::path& p, std::string_view bytes = "raw") {
  stdfs::create_directories(p.parent_path());
  support::write_file(p, bytes);
}

// Lists every file at any depth whose name starts with the writer's temporary-file prefix; each
// write test expects none to remain, whether picks succeeded or failed.
std::vector<std::string> partials(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.path().filename().string().rfind(".tarvix-xmp-", 0) == 0) out.push_back(e.path().string());
  return out;
}

class Ratings : public ::testing::Test {
 protected:
  // IMG_n is laid out so that names[i] lines up with expect[i] in PlanOfEveryKind: one RAW per
  // plan, with or without a sidecar as the plan needs.
  void SetUp() override {
    root = stdfs::path(dir.path()) / "raws";
    put(root / "IMG_1.CR2");
    put(root / "IMG_2.NEF");
    // Ratings 2 and 4 sit below and above the 3 used by the plan test, giving raise and
    // already_rated.
    put(root / "IMG_2.xmp", sidecar(DECL + " xmp:Rating=\"2\""));
    put(root / "IMG_3.ARW");
    put(root / "IMG_3.xmp", sidecar(DECL + " xmp:Rating=\"4\""));
    // A DNG with no sidecar is planned inside_file rather than create.
    put(root / "IMG_4.DNG");
    put(root / "IMG_5.CR2");
    put(root / "IMG_5.xmp", sidecar(""));
    put(root / "IMG_5.XMP", sidecar(""));  // two sidecars on a case-sensitive file system
    put(root / "IMG_6.CR2");
    stdfs::create_directories(root / "IMG_6.xmp");  // a folder counts as a sidecar
    put(root / "IMG_7.CR2");
    put(root / "other" / "IMG_7.xmp", sidecar(""));  // another folder: not its sidecar
    put(root / "IMG_8.CR2");
    put(root / "IMG_8.CR2.xmp", sidecar(""));  // stem IMG_8.CR2: not its sidecar
    put(root / "IMG_9.CR2");
    // The extra namespace's name extends the xmp one, which the locator refuses, so the plan is
    // unsafe_sidecar.
    put(root / "IMG_9.xmp", sidecar(DECL + " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\""));
    put(root / "IMG_10.CR2");
    // No xmp declaration and no rating: planned as a raise with no current value, and the
    // declaration is inserted on write.
    put(root / "IMG_10.xmp", sidecar("xmlns:dc=\"http://purl.org/dc/elements/1.1/\""));
    put(root / "IMG_11.CR2");
    ::mkfifo((root / "IMG_11.xmp").c_str(), 0644);  // must never be opened for a blocking read
    // Picked twice, as IMG_12.JPG and img_12.jpeg; both picks come out ambiguous with this one
    // candidate.
    put(root / "IMG_12.CR2");
    // The same stem in two folders gives one pick with two candidates.
    put(root / "day1" / "IMG_13.CR2");
    put(root / "day2" / "IMG_13.NEF");
    // The walk does not enter dot-named folders, so IMG_14 is missing.
    put(root / ".hidden" / "IMG_14.CR2");
  }
  // Hooks are process-wide; clearing them keeps one test's callback from running in the next.
  void TearDown() override { set_writer_hooks_for_test(nullptr); }

  support::TempDir dir{"ratings-"};
  stdfs::path root;
  // The last two names contain a slash or a newline and are planned invalid_name; IMG_1.JPG itself
  // still matches IMG_1.CR2.
  const std::vector<std::string> names = {"IMG_1.JPG", "IMG_2.JPG",  "IMG_3.JPG",      "IMG_4.JPG",   "IMG_5.JPG",
                                          "IMG_6.JPG", "IMG_7.JPG",  "IMG_8.JPG",      "IMG_9.JPG",   "IMG_10.JPG",
                                          "IMG_11.JPG", "IMG_12.JPG", "img_12.jpeg",   "IMG_13.JPG",  "IMG_14.JPG",
                                          "day1/IMG_1.JPG", "IMG_1.JPG\n"};
};

TEST_F(Ratings, PlanOfEveryKind) {
  auto preview = preview_pick_ratings_blocking(root, names, 3);
  ASSERT_TRUE(preview.ok()) << preview.error().text();
  struct Expect {
    std::string plan;
    std::vector<std::string> candidates;
    std::optional<int> current;
  };
  const Expect expect[] = {
      {"create", {"IMG_1.CR2"}, {}},
      {"raise", {"IMG_2.NEF"}, 2},
      {"already_rated", {"IMG_3.ARW"}, 4},
      {"inside_file", {"IMG_4.DNG"}, {}},
      {"unsafe_sidecar", {"IMG_5.CR2"}, {}},
      {"unsafe_sidecar", {"IMG_6.CR2"}, {}},
      {"create", {"IMG_7.CR2"}, {}},
      {"create", {"IMG_8.CR2"}, {}},
      {"unsafe_sidecar", {"IMG_9.CR2"}, {}},
      {"raise", {"IMG_10.CR2"}, {}},
      {"unsafe_sidecar", {"IMG_11.CR2"}, {}},
      {"ambiguous", {"IMG_12.CR2"}, {}},
      {"ambiguous", {"IMG_12.CR2"}, {}},
      {"ambiguous", {"day1/IMG_13.CR2", "day2/IMG_13.NEF"}, {}},
      {"missing", {}, {}},
      {"invalid_name", {}, {}},
      {"invalid_name", {}, {}},
  };
  // One entry per picked name, in input order, including invalid and missing ones.
  ASSERT_EQ(preview->entries.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const PlannedRating& p = preview->entries[i];
    EXPECT_EQ(p.filename, names[i]);
    EXPECT_EQ(rating_plan_text(p.plan), expect[i].plan) << names[i];
    EXPECT_EQ(p.candidates, expect[i].candidates) << names[i];
    EXPECT_EQ(p.current.has_value(), expect[i].current.has_value()) << names[i];
    if (p.current && expect[i].current) {
      EXPECT_EQ(*p.current, *expect[i].current) << names[i];
    }
  }
  // Keys come out as filename, plan, candidates, current, with current null when the sidecar has
  // no rating; the top level also records the requested rating.
  const Json j = to_json(*preview).value();
  EXPECT_EQ(dump_json(j["entries"][1]), "{\"filename\":\"IMG_2.JPG\",\"plan\":\"raise\",\"candidates\":[\"IMG_2.NEF\"],\"current\":2}");
  EXPECT_EQ(dump_json(j["entries"][0]), "{\"filename\":\"IMG_1.JPG\",\"plan\":\"create\",\"candidates\":[\"IMG_1.CR2\"],\"current\":null}");
  EXPECT_EQ(j["rating"], 3);
}

// Each row fails several checks at once, so the message shows which runs first. The order is
// opening the source, then checking it is a folder, then the count of names (1 to 25000), then the
// rating (1 to 5). Row four has 25001 names and rating 0 and gets the names message. Preview and
// write use the same order.
TEST_F(Ratings, RefusalsInTheirOrder) {
  struct Case {
    std::string source;
    size_t names;
    int rating;
    std::string text;
  };
  const Case cases[] = {
      {dir.path() + "/none", 0, 9, "Open the RAW folder: No such file or directory (os error 2)"},
      {(root / "IMG_1.CR2").string(), 0, 9, "Choose the folder with the RAW files."},
      {root.string(), 0, 9, "Select between 1 and 25000 filenames."},
      {root.string(), 25'001, 0, "Select between 1 and 25000 filenames."},
      {root.string(), 1, 0, "Choose between one and five stars."},
      {root.string(), 1, 6, "Choose between one and five stars."},
  };
  for (const auto& c : cases) {
    // The count is all that matters here, so the list repeats one name.
    const std::vector<std::string> list(c.names, "IMG_1.JPG");
    auto p = preview_pick_ratings_blocking(c.source, list, c.rating);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.text);
    auto w = write_pick_ratings_blocking(c.source, list, c.rating);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().text(), c.text);
  }
  // Exactly 25000 names are accepted, even though none match a RAW file.
  std::vector<std::string> many;
  for (int i = 0; i < 25'000; ++i) many.push_back("X_" + std::to_string(i) + ".jpg");
  EXPECT_TRUE(preview_pick_ratings_blocking(root, many, 5).ok());
}

TEST_F(Ratings, WalkLimits) {
  const std::string too_large = "This folder is too large to scan. Choose a folder closer to the shoot.";
  stdfs::path deep = root;
  // Adds 63 'd' folders below root, so DEEP.CR2 is 64 levels down.
  for (int i = 1; i < 64; ++i) deep /= "d";
  put(deep / "DEEP.CR2");  // depth 64
  auto ok = preview_pick_ratings_blocking(root, {"DEEP.jpg"}, 1);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->entries[0].plan, RatingPlan::Create);
  // deep/d/x is 65 levels down, one past the limit, and the whole walk is refused.
  put(deep / "d" / "x");  // depth 65
  auto deeper = preview_pick_ratings_blocking(root, {"DEEP.jpg"}, 1);
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().text(), too_large);
  // Removes the deep tree so the count below starts from the fixture alone.
  stdfs::remove_all(root / "d");

  // Counted entries: the folder itself and what the fixture holds, then
  // files up to 100,000 in all.
  uint64_t counted = 1;
  // Mirrors the walk's count: dot-named entries are neither counted nor entered, so .hidden and
  // its contents do not count.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string()[0] == '.') {
      it.disable_recursion_pending();
      continue;
    }
    ++counted;
  }
  stdfs::create_directories(root / "many");
  ++counted;
  // Creates empty files until the total, the root included, is exactly 100,000; the walk accepts
  // that and refuses one file more.
  for (uint64_t i = 0; counted < 100'000; ++i, ++counted) {
    int fd = ::open((root / "many" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  EXPECT_TRUE(preview_pick_ratings_blocking(root, {"IMG_1.JPG"}, 1).ok());
  put(root / "many" / "one-more");
  auto too_many = preview_pick_ratings_blocking(root, {"IMG_1.JPG"}, 1);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().text(), too_large);
}

TEST_F(Ratings, WritesThenReportsAlreadyRatedAndNeverLowers) {
  const std::string raised_before = support::read_file(root / "IMG_2.xmp");
  // At five stars: IMG_1, IMG_7 and IMG_8 are created, IMG_2 (2), IMG_3 (4) and IMG_10 (unrated)
  // are raised, and the other 11 of the 17 names are skipped.
  auto first = write_pick_ratings_blocking(root, names, 5);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(dump_json(to_json(*first)),
            "{\"rating\":5,\"created\":3,\"raised\":3,\"already_rated\":0,\"skipped\":11,\"failed\":[]}");
  // New sidecars: the seven lines, named after the RAW file's stem.
  EXPECT_EQ(support::read_file(root / "IMG_1.xmp"), new_sidecar_text(5));
  EXPECT_EQ(support::read_file(root / "IMG_7.xmp"), new_sidecar_text(5));
  EXPECT_EQ(support::read_file(root / "IMG_8.xmp"), new_sidecar_text(5));
  // Raised: only the rating changed.
  const std::string raised = support::read_file(root / "IMG_2.xmp");
  EXPECT_EQ(raised, sidecar(DECL + " xmp:Rating=\"5\""));
  // The declaration and rating are inserted after the existing attributes, each preceded by one
  // space.
  EXPECT_EQ(support::read_file(root / "IMG_10.xmp"),
            sidecar("xmlns:dc=\"http://purl.org/dc/elements/1.1/\" " + DECL + " xmp:Rating=\"5\""));
  for (const char* f : {"IMG_1.xmp", "IMG_2.xmp", "IMG_3.xmp", "IMG_10.xmp"}) {
    EXPECT_EQ(xmptest::exiftool_rating((root / f).string()), "5") << f;
    EXPECT_EQ(xmptest::exiv2_rating((root / f).string()), "5") << f;
  }
  EXPECT_TRUE(partials(root).empty());

  // After the first run all six sidecars hold 5, so a rerun at 5 or at 3 changes nothing; a lower
  // rating never overwrites a higher one.
  for (int rating : {5, 3}) {
    auto again = write_pick_ratings_blocking(root, names, rating);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->created, 0u);
    EXPECT_EQ(again->raised, 0u);
    EXPECT_EQ(again->already_rated, 6u);  // every create and raise of the first run
    EXPECT_EQ(again->skipped, 11u);
    EXPECT_EQ(support::read_file(root / "IMG_2.xmp"), raised);
    EXPECT_EQ(support::read_file(root / "IMG_1.xmp"), new_sidecar_text(5));
  }
}

// The hook functions receive only a path, so the target is kept in a global they compare against.
stdfs::path g_target;
void someone_creates(const std::string& path) {
  if (path == g_target.string()) support::write_file(path, "theirs");
}
void someone_edits(const std::string& path) {
  if (path == g_target.string()) support::append_file(path, "<!-- edited -->");
}

TEST_F(Ratings, AConcurrentCreateIsNotOverwritten) {
  g_target = root / "IMG_1.xmp";
  // The hook in the second slot runs with the path being created. someone_creates writes "theirs"
  // first, and the create then fails with errno 17 instead of replacing it.
  const WriterHooks hooks{nullptr, someone_creates};
  set_writer_hooks_for_test(&hooks);
  auto r = write_pick_ratings_blocking(root, {"IMG_1.JPG"}, 4);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason, "Could not create " + g_target.string() + ": File exists (os error 17)");
  EXPECT_EQ(support::read_file(g_target), "theirs");
  EXPECT_TRUE(partials(root).empty());
}

TEST_F(Ratings, AConcurrentEditIsDetected) {
  g_target = root / "IMG_2.xmp";
  const std::string before = support::read_file(g_target);
  // The hook in the first slot appends a comment once the writer has read IMG_2.xmp; the writer
  // sees the change and leaves the file with the edit.
  const WriterHooks hooks{someone_edits, nullptr};
  set_writer_hooks_for_test(&hooks);
  auto r = write_pick_ratings_blocking(root, {"IMG_2.JPG"}, 4);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason, "The sidecar changed while it was being read. It was left as it is.");
  EXPECT_EQ(support::read_file(g_target), before + "<!-- edited -->");
  EXPECT_TRUE(partials(root).empty());
}

TEST_F(Ratings, ReadOnlySidecarIsLeftAndModesAreKept) {
  ASSERT_EQ(::chmod((root / "IMG_2.xmp").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((root / "IMG_10.xmp").c_str(), 0640), 0);
  const std::string before = support::read_file(root / "IMG_2.xmp");
  // IMG_2 is read-only, so it fails with errno 13 and stays as it was, while IMG_10 is raised and
  // keeps its 0640 mode.
  auto r = write_pick_ratings_blocking(root, {"IMG_2.JPG", "IMG_10.JPG"}, 4);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->raised, 1u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason,
            "Could not update " + (root / "IMG_2.xmp").string() + ": Permission denied (os error 13)");
  EXPECT_EQ(support::read_file(root / "IMG_2.xmp"), before);
  struct stat st;
  ASSERT_EQ(::stat((root / "IMG_10.xmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(xmptest::exiftool_rating((root / "IMG_10.xmp").string()), "4");
  EXPECT_TRUE(partials(root).empty());
}

TEST_F(Ratings, AFifoNamedLikeASidecarIsSkipped) {
  put(root / "x.CR2");
  ASSERT_EQ(::mkfifo((root / "x.xmp").c_str(), 0644), 0);
  // Both picks' sidecars are FIFOs, and both are skipped. lstat confirms x.xmp is still a FIFO and
  // was not replaced.
  auto r = write_pick_ratings_blocking(root, {"x.jpg", "IMG_11.jpg"}, 2);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->skipped, 2u);
  struct stat st;
  ASSERT_EQ(::lstat((root / "x.xmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A rating where no reader of XMP looks (on a nested rdf:li, or under an
// "rdf" prefix bound to another namespace) is neither planned as a raise
// nor written.
TEST_F(Ratings, RatingsNoReaderSeesAreLeftAlone) {
  const std::string nested =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" " + DECL + " xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:subject>"
      "<rdf:Bag><rdf:li xmp:Rating=\"1\">x</rdf:li></rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>\n";
  const std::string other_rdf =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://example.com/not-rdf#\">"
      "<rdf:Description rdf:about=\"\" " + DECL + "/></rdf:RDF></x:xmpmeta>\n";
  put(root / "IMG_20.CR2");
  put(root / "IMG_20.xmp", nested);
  put(root / "IMG_21.CR2");
  put(root / "IMG_21.xmp", other_rdf);
  const std::vector<std::string> picks = {"IMG_20.JPG", "IMG_21.JPG"};
  // Both sidecars are well formed, yet their ratings lie where readers do not look, so both are
  // planned unsafe_sidecar.
  auto preview = preview_pick_ratings_blocking(root, picks, 3);
  ASSERT_TRUE(preview.ok()) << preview.error().text();
  for (const auto& e : preview->entries) EXPECT_EQ(rating_plan_text(e.plan), "unsafe_sidecar") << e.filename;
  auto written = write_pick_ratings_blocking(root, picks, 3);
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(dump_json(to_json(*written)),
            "{\"rating\":3,\"created\":0,\"raised\":0,\"already_rated\":0,\"skipped\":2,\"failed\":[]}");
  EXPECT_EQ(support::read_file(root / "IMG_20.xmp"), nested);
  EXPECT_EQ(support::read_file(root / "IMG_21.xmp"), other_rdf);
}

// A folder swapped for a link to another folder between the plan and the
// write: the new sidecar is not created through the link.
stdfs::path g_swap_folder, g_swap_target;
// Runs once: it renames day3 aside, puts a directory link to outside under day3's name, then
// clears g_swap_folder so later calls return at once.
void swap_for_link(const std::string&) {
  if (g_swap_folder.empty()) return;
  stdfs::rename(g_swap_folder, g_swap_folder.string() + "-moved");
  stdfs::create_directory_symlink(g_swap_target, g_swap_folder);
  g_swap_folder.clear();
}

TEST_F(Ratings, AFolderSwappedForALinkIsNeverWrittenThrough) {
  put(root / "day3" / "IMG_30.CR2");
  const stdfs::path outside = stdfs::path(dir.path()) / "outside";
  put(outside / "IMG_30.CR2");
  g_swap_folder = root / "day3";
  g_swap_target = outside;
  const WriterHooks hooks{nullptr, swap_for_link};  // while the first pick is published
  set_writer_hooks_for_test(&hooks);
  // IMG_1 is created as usual. IMG_30's create meets the link where day3 was and fails with errno
  // 20, so no sidecar appears outside or in the moved folder.
  auto r = write_pick_ratings_blocking(root, {"IMG_1.JPG", "IMG_30.JPG"}, 2);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->created, 1u);
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].reason, "Could not create " + (root / "day3" / "IMG_30.xmp").string() +
                                     ": Not a directory (os error 20)");
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(outside / "IMG_30.xmp")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root / "day3-moved" / "IMG_30.xmp")));
}

}  // namespace
}  // namespace uc::xmp
