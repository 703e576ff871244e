// The Collect RAWs screen through the real page and the real commands: a
// RAW folder of a 300-character path with long names, a Lightroom sidecar
// and a DNG, a filename list imported through the engine's own file
// dialog, a refused destination, the copy, then the stars written into
// sidecars on disk. The dark shots run in the dark-mode process.
#include <fstream>

#include <gdk/gdkkeysyms.h>

#include "tests/page_e2e/world.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kSourceDialog = "Choose the folder with the original RAW files";
constexpr const char* kDestinationDialog = "Choose where to collect the selected RAW files";
constexpr const char* kLongName =
    "Sangeet_and_Cocktail_Evening_on_the_Lakeside_Lawn_Aanya_and_Siddharth_first_dance_under_the_lanterns_0006";
constexpr const char* kRated2 =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"2\"/></rdf:RDF>"
    "</x:xmpmeta>";

// The photographer's originals: a day folder with six picks' RAWs (one a
// DNG, one with a sidecar that rates it 2 stars), a second folder holding a
// RAW of the same name as one pick, and the pick list of seven names.
struct RawShoot {
  fs::path raw, day, destination, list;
  explicit RawShoot(const fs::path& root) {
    raw = folder_of_length(root / "cards", "RAW originals", 300);
    day = raw / "Day 1 Haldi";
    write_text(day / "IMG_0001.CR3", std::string(40000, '1'));
    write_text(day / "IMG_0002.CR3", std::string(41000, '2'));
    write_text(day / "IMG_0003.NEF", std::string(42000, '3'));
    write_text(day / "IMG_0003.xmp", kRated2);
    write_text(day / "IMG_0004.DNG", std::string(43000, '4'));
    write_text(day / "IMG_0005.CR3", std::string(44000, '5'));
    write_text(raw / "Day 2 Sangeet" / "IMG_0005.CR3", std::string(45000, '6'));
    write_text(raw / "Day 2 Sangeet" / (std::string(kLongName) + ".CR3"), std::string(46000, '7'));
    destination = root / "Client picks";
    // A file of one pick's name is already in the destination.
    write_text(destination / "IMG_0002.CR3", "an earlier copy");
    list = root / "Client picks.txt";
    write_text(list, "\xEF\xBB\xBFIMG_0001.JPG\r\nIMG_0002.JPG\r\n\r\nIMG_0003.JPG\r\nIMG_0004.JPG\r\nIMG_0005.JPG\r\n" +
                         std::string(kLongName) + ".JPG\r\nIMG_9999.JPG\r\n");
  }
};

struct RawsPage {
  Page& p;
  void open() {
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    p.rail("Collect RAWs");
    p.wait_text("main h1", "Collect selected RAWs");
  }
  void choose(const std::string& button, const std::string& dialog, const fs::path& folder) {
    p.click(button);
    p.answer_folder_dialog(dialog, folder);
    p.wait("all('.raws .path').some((e) => e.title === args.d)", "the chosen folder", 20s, {{"d", folder.string()}});
  }
  // Imports the list with the keyboard, as a person may: the import button
  // takes the focus and Enter opens the engine's file dialog.
  void import(const fs::path& list, const std::string& count) {
    p.js("one('.raws .list-import button').focus(); return true;");
    EXPECT_FOCUS(p, "button Import the filename list");
    p.key(GDK_KEY_Return);
    p.answer_file_dialog("", list);
    p.wait_text(".raws .count-line", count);
  }
};

class RawsFlows : public ::testing::Test {
 protected:
  Page& p() { return *world().page; }
};

TEST_F(RawsFlows, CopyThePicksThenMarkThemWithStars) {
  steps([&] {
    RawsPage r{p()};
    RawShoot shoot(world().photos / "raws");
    r.open();
    EXPECT_FOCUS(p(), "h1 Collect selected RAWs");
    // The page's own controls, none of the engine's: the file field is unseen.
    EXPECT_EQ(p().js("return visible(one('.raws input[type=file]'));"), false);
    EXPECT_EQ(p().texts(".raws .radio-group label.radio"),
              (std::vector<std::string>{"Copy them to a folder", "Mark them with stars for Lightroom"}));

    // Two names pasted first; the list imported below replaces them.
    p().type(".raws textarea", "IMG_0001.JPG\nIMG_0002.JPG");
    p().wait_text(".raws .count-line", "2 filenames");
    r.choose("Choose RAW folder", kSourceDialog, shoot.raw);
    // The 300-character folder keeps its last component in view.
    EXPECT_EQ(p().text(".raws .path .path-tail"), "/RAW originals");

    // A destination inside the originals is refused; the refusal, drawn
    // below the form, is brought into view with the focus on it.
    r.choose("Choose destination folder", kDestinationDialog, shoot.day);
    p().at_both_widths([&](int width) {
      EXPECT_EQ(p().cut_path_problems(".raws .path-middle"), std::vector<std::string>{}) << width << " px";
    });
    p().shot("raws-01-form-long-paths", false, "", ".raws .actions-bar button");
    p().click("Review matches");
    const std::string refused = "Choose a destination separate from the source folder.";
    p().wait_text(".raws .error-box", refused);
    p().wait_in_view(".raws .error-box", "the refusal");
    EXPECT_FOCUS(p(), "div " + std::string(refused));
    p().shot_here("raws-02-refused-in-view");

    r.import(shoot.list, "7 filenames");
    EXPECT_EQ(p().text(".raws .list-file"), "Client picks.txt");
    r.choose("Choose destination folder", kDestinationDialog, shoot.destination);
    EXPECT_EQ(p().texts(".raws .error-box"), std::vector<std::string>{});
    p().click("Review matches");
    p().wait_text(".raws [aria-label='Match review'] h2", "Review matches");
    EXPECT_EQ(p().text(".raws [aria-label='Match review'] .status-line"), "4 ready · 3 to skip");
    p().wait_in_view(".raws [aria-label='Match review'] h2", "the match review");
    EXPECT_FOCUS(p(), "h2 Review matches");
    p().shot_here("raws-03-review-in-view");
    // From the review's heading the keyboard reaches its disclosure.
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "summary Show matched files");
    p().key(GDK_KEY_Return);
    p().wait("one('.raws [aria-label=\"Match review\"] details').open", "the matched files");
    EXPECT_EQ(p().texts(".raws [aria-label='Match review'] details li").size(), 4u);
    p().shot("raws-04-review", /*bottom=*/true);

    p().click("Copy matched RAWs");
    p().wait_text(".raws [aria-label='Copy results'] .status-line", "4 copied · 3 skipped · 0 failed", 30s);
    p().wait_in_view(".raws [aria-label='Copy results'] h2", "the copy results");
    EXPECT_FOCUS(p(), "h2 Copy complete");
    for (const char* name : {"IMG_0001.CR3", "IMG_0003.NEF", "IMG_0004.DNG"})
      EXPECT_EQ(support::read_file(shoot.destination / name), support::read_file(shoot.day / name)) << name;
    EXPECT_EQ(support::read_file(shoot.destination / "IMG_0002.CR3"), "an earlier copy");
    EXPECT_TRUE(fs::exists(shoot.destination / (std::string(kLongName) + ".CR3")));
    p().shot("raws-05-copied", /*bottom=*/true);

    // Stars: the picks marked in sidecars, never lowered, the DNG left alone.
    p().js("press(all('.raws label.radio').find((l) => textOf(l) === 'Mark them with stars for Lightroom'),"
           " 'stars mode'); return true;");
    p().wait("!!one('.raws [aria-label=\"Folder and stars\"]')", "the stars mode");
    // The list of stars is as wide as its choices, not the card.
    EXPECT_EQ(p().js("return one('.raws .stars .dropdown').getBoundingClientRect().width <"
                     " one('.raws [aria-label=\"Folder and stars\"]').getBoundingClientRect().width / 2;"),
              true);
    p().select(".raws .stars .dropdown", "4");
    p().click("Review matches");
    p().wait_text(".raws [aria-label='Star review'] .status-line", "4 to mark with 4 stars · 3 left as they are");
    p().wait_in_view(".raws [aria-label='Star review'] h2", "the star review");
    EXPECT_FOCUS(p(), "h2 Review matches");
    p().shot("raws-06-star-review", /*bottom=*/true);
    p().click("Write star ratings");
    p().wait_text(".raws [aria-label='Star results'] h2", "Picks marked", 30s);
    p().wait_in_view(".raws [aria-label='Star results'] h2", "the star results");
    EXPECT_FOCUS(p(), "h2 Picks marked");
    EXPECT_NE(support::read_file(shoot.day / "IMG_0001.xmp").find("xmp:Rating=\"4\""), std::string::npos);
    EXPECT_NE(support::read_file(shoot.day / "IMG_0003.xmp").find("xmp:Rating=\"4\""), std::string::npos);
    EXPECT_FALSE(fs::exists(shoot.day / "IMG_0004.xmp"));
    EXPECT_EQ(support::read_file(shoot.day / "IMG_0004.DNG"), std::string(43000, '4'));
    p().shot("raws-07-stars-written", /*bottom=*/true);
    p().rail("Home");
  });
}

// A list over 2 MB imported into a filled form, the file dialog answered as
// a desktop may order it (the window gets the focus back only after the
// page has taken the file): the refusal, drawn below the form, comes into
// view with the focus, which it keeps, at either width.
TEST_F(RawsFlows, ATooLargeListIsRefusedInView) {
  steps([&] {
    RawsPage r{p()};
    RawShoot shoot(world().photos / "raws-big-list");
    const fs::path big = world().photos / "raws-big-list" / "Whole card listing.txt";
    std::string lines;
    for (int i = 0; lines.size() <= 2'097'152; ++i) lines += "IMG_" + std::to_string(100000 + i) + ".JPG\n";
    write_text(big, lines);
    r.open();
    p().type(".raws textarea", "IMG_0001.JPG\nIMG_0002.JPG");
    r.choose("Choose RAW folder", kSourceDialog, shoot.raw);
    r.choose("Choose destination folder", kDestinationDialog, shoot.destination);
    const std::string refusal = "Choose a filename list smaller than 2 MB.";
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p().js("one('.raws .list-import button').focus(); return true;");
      p().key(GDK_KEY_Return);
      p().answer_file_dialog_focus_late(big);
      p().wait_text(".raws .error-box", refusal);
      p().wait_in_view(".raws .error-box", "the refusal");
      EXPECT_FOCUS(p(), "div " + refusal);
      // Where it stays once everything has settled.
      p().js("await new Promise((r) => setTimeout(r, 0));"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      EXPECT_EQ(p().focused(), "div " + refusal);
      EXPECT_EQ(p().text(".raws .count-line"), "0 filenames");
      EXPECT_EQ(p().cut_path_problems(".raws .path-middle"), std::vector<std::string>{});
      p().shot_here("raws-08-list-too-large-in-view");
      // The next import starts from a list again.
      p().type(".raws textarea", "IMG_0001.JPG");
    });
    p().rail("Home");
  });
}

// A destination chosen at the foot of a filled form, the folder dialog
// answered as a desktop may order it (the window gets the focus back only
// after the page has drawn the folder's line): the line comes into view
// above the action bar, and stays there, at either width.
TEST_F(RawsFlows, AChosenDestinationComesIntoViewAfterTheDialog) {
  steps([&] {
    RawsPage r{p()};
    RawShoot shoot(world().photos / "raws-destination-in-view");
    r.open();
    p().type(".raws textarea", "IMG_0001.JPG\nIMG_0002.JPG\nIMG_0003.JPG");
    r.choose("Choose RAW folder", kSourceDialog, shoot.raw);
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      const fs::path out = folder_of_length(world().photos / "raws-destination-in-view",
                                            "Client picks at " + std::to_string(width) + " px", 240,
                                            "Sangeet and Cocktail Evening client picks for the album ");
      fs::create_directories(out);
      // Reached from the keyboard, with the pane at its top: the button,
      // in view but for its foot, is not scrolled to.
      p().js("buttonIn('Choose destination folder', '.raws').focus({ preventScroll: true }); return true;");
      p().key(GDK_KEY_Return);
      p().answer_folder_dialog_focus_late(kDestinationDialog, out,
                                          "all('.raws .path').some((e) => e.title === " + uc::dump_json(out.string()) + ")");
      p().wait_in_view(".raws .folder-block + .folder-block .path", "the chosen destination");
      // Where it stays once everything has settled.
      p().js("await new Promise((r) => setTimeout(r, 0));"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      EXPECT_EQ(p().js("return inView(one('.raws .folder-block + .folder-block .path'));"), true);
      p().shot_here("raws-09-destination-in-view");
    });
    p().rail("Home");
  });
}

// Dark mode (the dark-mode process): the form with the page's controls and
// a review.
TEST(RawsDark, FormAndReviewFollowTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    RawsPage r{p};
    RawShoot shoot(world().photos / "raws-dark");
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    r.open();
    p.type(".raws textarea", "IMG_0001.JPG\nIMG_0003.JPG\nIMG_0004.JPG\nIMG_0005.JPG");
    p.wait_text(".raws .count-line", "4 filenames");
    r.choose("Choose RAW folder", kSourceDialog, shoot.raw);
    r.choose("Choose destination folder", kDestinationDialog, shoot.destination);
    // An unchosen radio is a ring, not a filled disc, in the dark scheme too.
    EXPECT_EQ(p.js("const dots = all('.raws .radio-dot'); return dots.map((d) =>"
                   " getComputedStyle(d).backgroundColor);"),
              uc::Json::parse(R"J(["rgb(21, 21, 21)", "rgb(21, 21, 21)"])J"));
    p.shot("dark-raws-01-form");
    p.click("Review matches");
    p.wait_text(".raws [aria-label='Match review'] h2", "Review matches");
    p.shot("dark-raws-02-review", /*bottom=*/true);
    // A list over 2 MB: its refusal in view, at either width.
    const fs::path big = world().photos / "raws-dark" / "Whole card listing.txt";
    std::string lines;
    for (int i = 0; lines.size() <= 2'097'152; ++i) lines += "IMG_" + std::to_string(100000 + i) + ".JPG\n";
    write_text(big, lines);
    p.at_both_widths([&](int) {
      p.type(".raws textarea", "IMG_0001.JPG");
      p.js("one('.raws .list-import button').focus(); return true;");
      p.key(GDK_KEY_Return);
      p.answer_file_dialog_focus_late(big);
      p.wait_text(".raws .error-box", "Choose a filename list smaller than 2 MB.");
      p.wait_in_view(".raws .error-box", "the refusal");
      p.shot_here("dark-raws-03-list-too-large");
    });
    p.rail("Home");
  });
}

}  // namespace
}  // namespace page
