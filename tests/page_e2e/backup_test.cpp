// The Back up a card screen through the real page and the real backup job:
// a card and a destination of 300-character paths, two drives, a report with
// a failure and a checksum list that could not be written, progress and a
// stop. The light flows run with the other page flows; the dark shots in the
// dark-mode process.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gdk/gdkkeysyms.h>

#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kCardDialog = "Choose the memory card to back up";
constexpr const char* kDriveDialog = "Choose the drive or folder to copy the card to";

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A folder below `base` whose path is at least `length` characters long.
fs::path long_folder(const fs::path& base, const std::string& stem, size_t length) {
  fs::path p = base;
  int i = 0;
  while (p.string().size() < length) p /= stem + " " + std::to_string(++i) + " " + std::string(40, 'x');
  fs::create_directories(p);
  return p;
}

struct BackupPage {
  Page& p;
  void open() {
    p.rail("Back up a card");
    p.wait_text("main h1", "Back up a card");
  }
  void choose_card(const fs::path& card, const std::string& preview) {
    p.click("Choose the card");
    p.answer_folder_dialog(kCardDialog, card);
    p.wait_text(".backup [role=status]", preview, 30s);
  }
  void choose_drive(const std::string& button, const fs::path& drive) {
    p.click(button);
    p.answer_folder_dialog(kDriveDialog, drive);
    p.wait("all('.backup .path').some((e) => e.title === args.d)", "the chosen drive", 20s, {{"d", drive.string()}});
  }
  // From a report back to an empty form, once it is there to be used.
  void another_card() {
    p.click("Back up another card");
    p.wait("!!one('.backup [aria-label=\"Card and drives\"]')", "the form");
  }
};

class BackupFlows : public ::testing::Test {
 protected:
  Page& p() { return *world().page; }
  fs::path root() { return world().photos / "backup"; }
};

TEST_F(BackupFlows, ACardToTwoDrivesThenFailuresThenAStop) {
  steps([&] {
    BackupPage b{p()};
    const fs::path card = long_folder(root() / "cards", "EOS_DIGITAL card folder", 300);
    const fs::path drive1 = long_folder(root() / "drive one", "Wedding drive", 300);
    const fs::path drive2 = root() / "drive two";
    fs::create_directories(drive2);
    put(card / "DCIM/100CANON/IMG_0001.CR3", std::string(300000, 'r'));
    put(card / "DCIM/100CANON/IMG_0001.JPG", std::string(120000, 'j'));
    put(card / "DCIM/100CANON/IMG 0002 caf\xC3\xA9.JPG", std::string(90000, 'k'));
    put(card / "._IMG_0001.JPG", "x");

    b.open();
    EXPECT_TRUE(p().has_button("Choose the card"));
    EXPECT_FALSE(p().button_enabled("Back up and check"));
    b.choose_card(card, count_text(3) + " files \u00b7 " + size_text(510000));

    // A first drive inside the card is refused; the refusal stands below
    // the form, and comes into view with the focus on it.
    const fs::path inside = card / "DCIM";
    b.choose_drive("Choose a drive or folder", inside);
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p().click("Back up and check");
      p().wait("!!one('.backup .error-box')", "the refusal", 30s);
      const std::string refusal = p().text(".backup .error-box");
      EXPECT_NE(refusal.find(" is on the card itself; choose another drive"), std::string::npos) << refusal;
      p().wait_in_view(".backup .error-box", "the refusal");
      EXPECT_FOCUS(p(), "div " + refusal);
      p().shot_here("backup-00-refused-in-view");
    });

    b.choose_drive("Choose a drive or folder", drive1);
    b.choose_drive("Choose a second drive", drive2);
    p().type(".backup input[type=text]", "Wedding: Card A");
    // Both long paths keep their last folder in view; the action bar stays
    // within reach at the foot of the window.
    EXPECT_EQ(p().texts(".backup [aria-label='Card and drives'] .path .path-tail"),
              (std::vector<std::string>{"/" + card.filename().string(), "/" + drive1.filename().string(),
                                        "/drive two"}));
    // The three blocks space their lines alike: the second drive's hint
    // does not push its button further down.
    EXPECT_EQ(p().js("return all('.backup-block').map((b) => { const c = Array.from(b.children).filter(visible);"
                     " return c.slice(1).map((e, i) => Math.round(e.getBoundingClientRect().top -"
                     " c[i].getBoundingClientRect().bottom)); });"),
              uc::Json::parse("[[6, 6, 6], [6, 6], [6, 6, 6]]"));
    // Each cut line's ellipsis meets the part after it: no gap, no blank before it.
    p().at_both_widths([&](int width) {
      EXPECT_EQ(p().cut_path_problems(".backup .path-middle"), std::vector<std::string>{}) << width << " px";
    });
    p().shot("backup-01-form-long-paths", false, "", ".backup .actions-bar button");
    EXPECT_TRUE(p().button_enabled("Back up and check"));
    p().click("Back up and check");
    p().wait_text(".backup h2", "Every file is backed up and checked", 60s);
    EXPECT_EQ(p().text(".backup [aria-label=Result] p"),
              "3 of 3 files (" + size_text(510000) + ") are on two drives. Every copy was read back and matches the card.");
    const fs::path dest1 = fs::canonical(drive1) / "Wedding Card A";
    const fs::path dest2 = fs::canonical(drive2) / "Wedding Card A";
    EXPECT_EQ(p().js("return all('.backup-destinations .path').map((e) => e.title);"),
              uc::Json::array({dest1.string(), dest2.string()}));
    // The second destination fits: its start ends where its last folder
    // begins, with no list marker's room between them.
    EXPECT_EQ(p().js("const h = all('.backup-destinations .path-head')[1], r = document.createRange();"
                     " r.selectNodeContents(h);"
                     " return Math.round(h.getBoundingClientRect().width - r.getBoundingClientRect().width);"),
              0);
    EXPECT_TRUE(fs::exists(dest1 / "DCIM/100CANON/IMG 0002 caf\xC3\xA9.JPG"));
    EXPECT_TRUE(fs::exists(dest2 / "tarvix-backup.sha256"));
    p().shot("backup-02-report");

    // The report stays when the screen is left and opened again.
    p().rail("Home");
    b.open();
    p().wait_text(".backup h2", "Every file is backed up and checked");
    // From the report to the form, by the keyboard: the focus lands on the
    // form's heading and the form opens at its top.
    p().js("one('main.content').scrollTop = 400; return true;");
    p().js("buttonIn('Back up another card', '.backup').focus(); return true;");
    p().key(GDK_KEY_Return);
    p().wait("!!one('.backup [aria-label=\"Card and drives\"]')", "the form");
    EXPECT_FOCUS(p(), "h1 Back up a card");
    EXPECT_EQ(p().js("return one('main.content').scrollTop;"), 0);

    // A different file already in the first drive, and a checksum list that
    // cannot be written on the second.
    put(card / "DCIM/100CANON/IMG_0003.JPG", std::string(5000, 'n'));
    put(dest1 / "DCIM/100CANON/IMG_0003.JPG", "someone else's file");
    fs::create_directories(dest2 / "tarvix-backup.sha256.tarvix-part/blocked");
    // The screen was built afresh: the drives are chosen again.
    b.choose_card(card, count_text(4) + " files \u00b7 " + size_text(515000));
    b.choose_drive("Choose a drive or folder", drive1);
    b.choose_drive("Choose a second drive", drive2);
    p().type(".backup input[type=text]", "Wedding: Card A");
    p().click("Back up and check");
    p().wait_text(".backup h2", "1 file is not backed up", 60s);
    p().shot("backup-03-report-failure-and-list", /*bottom=*/true);
    // Drawn apart from a success: the warning's colour and sign, and the
    // instruction not to format the card on a line of its own.
    EXPECT_EQ(p().js("return getComputedStyle(one('.backup h2.heading-bad')).color ==="
                     " getComputedStyle(document.querySelector('.dont-format')).color;"),
              true);
    EXPECT_EQ(p().js("return !!one('.backup h2.heading-bad svg.warning-icon');"), true);
    EXPECT_EQ(p().text(".backup .dont-format"), "Do not format the card.");
    EXPECT_EQ(p().text(".backup [aria-label=\"Not backed up\"] strong"), "DCIM/100CANON/IMG_0003.JPG");
    EXPECT_EQ(p().text(".backup [aria-label=\"Not backed up\"] .failure-reason"),
              "A different file with this name is already in " + (dest1 / "DCIM/100CANON").string() +
                  ". It was left as it is.");
    EXPECT_EQ(p().text(".backup-note .bad"),
              "The list of checksums could not be written to " + dest2.string() + ": could not write to " +
                  (dest2 / "tarvix-backup.sha256.tarvix-part").string() + ": Is a directory (os error 21).");
    // The reason's 300-character folder is cut in the middle, keeping its last part.
    EXPECT_EQ(p().text(".backup [aria-label=\"Not backed up\"] .failure-reason .path-tail"), "/Wedding Card A");
    b.another_card();
    fs::remove_all(dest2 / "tarvix-backup.sha256.tarvix-part");

    // A card stopped on its way: its files' reads are held until the stop,
    // so the backup is still running however long the steps before take.
    const fs::path big = root() / "big card";
    fs::create_directories(big);
    std::vector<fs::path> clips;
    for (int i = 0; i < 8; ++i) {
      clips.push_back(big / ("C000" + std::to_string(i) + ".MP4"));
      int fd = ::open(clips.back().c_str(), O_CREAT | O_WRONLY, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, off_t(256) << 20), 0);
      ::close(fd);
    }
    b.choose_card(big, count_text(8) + " files \u00b7 " + size_text(uint64_t(8) << 28));
    support::ReadGate held(clips);
    if (!holds_reads(held, "the stop of a running backup")) {
      p().rail("Home");
      return;
    }
    p().click("Back up and check");
    p().wait("!!one('.backup [role=progressbar]')", "the progress view", 20s);
    p().wait_for([&] { return held.reached(); }, "the backup to read the card");
    EXPECT_FOCUS(p(), "h1 Back up a card");
    p().shot("backup-04-progress");
    p().click("Stop");
    // The backup's reader waits in a read of the card, where it cannot see
    // the stop: it is let go one read at a time until it has seen it.
    const std::string stopped = "textOf(one('.backup .notice')).startsWith('Stopped. Files copied before that')";
    p().wait_for(
        [&] {
          held.allow_waiting();
          return p().js("return " + stopped + ";") == true;
        },
        "the stopped note", 60s);
    held.release();
    EXPECT_FOCUS(p(), "h1 Back up a card");
    p().shot("backup-05-stopped");
    for (auto& e : fs::recursive_directory_iterator(drive1))
      EXPECT_EQ(e.path().string().find(".tarvix-part"), std::string::npos) << e.path();
    p().rail("Home");
  });
}

// Two drives whose paths differ only in the drive's own folder, and share
// the long folder below it: each line of the form and of the report keeps
// the drive's name in sight, at either width.
TEST_F(BackupFlows, EachLineNamesItsDrive) {
  steps([&] {
    BackupPage b{p()};
    const fs::path media = root() / "drives" / "media" / "photographer";
    const std::string season = "Wedding season 2025-26 originals, every card, kept until the albums are delivered";
    const std::string name = "2025-11-21 Aanya Krishnamurthy and Siddharth Venkataraman Sangeet Card A";
    ASSERT_LE(name.size(), 80u);
    ASSERT_GE(season.size() + name.size() + 2, 120u);
    const fs::path card = media / "EOS_DIGITAL";
    const fs::path one = media / "Drive One" / season, two = media / "Drive Two" / season;
    fs::create_directories(one);
    fs::create_directories(two);
    put(card / "DCIM/100CANON/IMG_0001.JPG", std::string(60000, 'a'));

    b.open();
    b.choose_card(card, count_text(1) + " files \u00b7 " + size_text(60000));
    b.choose_drive("Choose a drive or folder", one);
    b.choose_drive("Choose a second drive", two);
    p().type(".backup input[type=text]", name);
    const std::string lines = ".backup [aria-label='Card and drives'] .path";
    p().at_both_widths([&](int width) {
      EXPECT_TRUE(p().shows_whole(lines, 1, "Drive One")) << width << " px";
      EXPECT_TRUE(p().shows_whole(lines, 2, "Drive Two")) << width << " px";
      EXPECT_TRUE(p().shows_whole(lines, 0, "EOS_DIGITAL")) << width << " px";
      EXPECT_EQ(p().cut_path_problems(lines), std::vector<std::string>{}) << width << " px";
    });
    p().shot("backup-06-form-two-drives", false, "", ".backup .actions-bar button");

    p().click("Back up and check");
    p().wait_text(".backup h2", "Every file is backed up and checked", 60s);
    const std::string report = ".backup-destinations .path";
    EXPECT_EQ(p().js("return all('.backup-destinations .path').map((e) => e.title);"),
              uc::Json::array({(fs::canonical(one) / name).string(), (fs::canonical(two) / name).string()}));
    p().at_both_widths([&](int width) {
      EXPECT_TRUE(p().shows_whole(report, 0, "Drive One")) << width << " px";
      EXPECT_TRUE(p().shows_whole(report, 1, "Drive Two")) << width << " px";
      EXPECT_EQ(p().cut_path_problems(report), std::vector<std::string>{}) << width << " px";
    });
    p().shot("backup-07-report-two-drives");
    b.another_card();
    p().rail("Home");
  });
}

// Dark mode (the dark-mode process): the form and a report with a failure,
// drawn in the dark scheme's colours.
TEST(BackupDark, FormAndReportFollowTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    BackupPage b{p};
    const fs::path root = world().photos / "backup-dark";
    const fs::path card = root / "card", drive = root / "drive";
    fs::create_directories(drive);
    put(card / "DCIM/IMG_0001.JPG", std::string(70000, 'a'));
    put(card / "DCIM/IMG_0002.JPG", std::string(80000, 'b'));
    put(drive / "Card A/DCIM/IMG_0002.JPG", "different");
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    b.open();
    b.choose_card(card, count_text(2) + " files \u00b7 " + size_text(150000));
    // A drive inside the card: the refusal in view, at either width.
    b.choose_drive("Choose a drive or folder", card / "DCIM");
    p.at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p.click("Back up and check");
      p.wait("!!one('.backup .error-box')", "the refusal", 30s);
      p.wait_in_view(".backup .error-box", "the refusal");
      EXPECT_FOCUS(p, "div " + p.text(".backup .error-box"));
      p.shot_here("dark-backup-00-refused-in-view");
    });
    b.choose_drive("Choose a drive or folder", drive);
    p.type(".backup input[type=text]", "Card A");
    EXPECT_EQ(p.colour(".backup-form", "backgroundColor"), dark_colour("--paper"));
    p.shot("dark-backup-01-form");
    p.click("Back up and check");
    p.wait_text(".backup h2", "1 file is not backed up", 60s);
    EXPECT_EQ(p.colour(".backup h2.heading-bad", "color"), dark_colour("--bad"));
    p.shot("dark-backup-02-report", /*bottom=*/true);
    b.another_card();

    // Two drives that differ only in the drive's folder, each line naming its drive.
    const std::string season = "Wedding season 2025-26 originals, every card, kept until the albums are delivered";
    const fs::path one = root / "media" / "Drive One" / season, two = root / "media" / "Drive Two" / season;
    fs::create_directories(one);
    fs::create_directories(two);
    b.choose_card(card, count_text(2) + " files \u00b7 " + size_text(150000));
    b.choose_drive("Choose a drive or folder", one);
    b.choose_drive("Choose a second drive", two);
    p.type(".backup input[type=text]", "2025-11-21 Aanya Krishnamurthy and Siddharth Venkataraman Sangeet Card A");
    p.shot("dark-backup-03-two-drives", false, "", ".backup .actions-bar button");
    p.click("Back up and check");
    p.wait_text(".backup h2", "Every file is backed up and checked", 60s);
    p.shot("dark-backup-04-two-drives-report");
    b.another_card();
    p.rail("Home");
  });
}

}  // namespace
}  // namespace page
