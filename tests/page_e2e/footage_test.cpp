// The Sort video screen through the real page, the real footage job and
// Debian's ffmpeg: signed in, a wedding with a long title, clips and a WAV
// made at test time below a 300-character folder, the project written and
// shown in its folder (no file manager answers on the flows' session bus,
// so the folder's own handler opens it), a project moved away, and a stop.
#include <sys/time.h>

#include <ctime>
#include <thread>

#include <gdk/gdkkeysyms.h>

#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kSourceDialog = "Choose the folder with the wedding's video footage";
constexpr const char* kDestinationDialog = "Choose where to save the project for your editing software";
constexpr const char* kProjectName =
    "Aanya & Siddharth: Sangeet and Cocktail Evening on the Lakeside Lawn, Day 2 film";

// Sets a file's modification time (seconds since 1970, UTC).
void set_modified(const fs::path& p, time_t when) {
  struct timeval times[2] = {{when, 0}, {when, 0}};
  if (::utimes(p.c_str(), times) != 0) throw StepFailed("cannot set the time of " + p.string());
}

time_t utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return timegm(&t);
}

// The long wedding's function starts at 18:00 in India on 21 November 2025,
// 12:30 on the cameras' clock: two cameras and a recorder start at 12:35 on
// the same sound; later a clip under two seconds (set aside), a clip whose
// sound nobody else recorded, and a file that is no video at all.
fs::path make_footage(const fs::path& root) {
  const fs::path dir = folder_of_length(root, "Aanya and Siddharth footage", 300);
  make_clip(dir / "Cam A" / "A001 Baraat procession entering the palace gates at dusk.mp4", 2.0,
            "2025-11-21T12:35:00.000000Z", 7);
  make_clip(dir / "Cam B" / "B001.mp4", 2.0, "2025-11-21T12:35:00.000000Z", 7);
  make_wav(dir / "Recorder" / "ZOOM0001.WAV", 3.0, 7);
  // A recorder's file carries only its date: when recording ended.
  set_modified(dir / "Recorder" / "ZOOM0001.WAV", utc(2025, 11, 21, 12, 35, 3));
  make_clip(dir / "Cam A" / "A002.mp4", 1.0, "2025-11-21T12:50:00.000000Z", 8);
  make_clip(dir / "Cam B" / "B002 Varmala on the lawn.mp4", 2.0, "2025-11-21T14:10:00.000000Z", 9);
  make_clip(dir / "Cam A" / "A003.mp4", 2.0, "2025-11-21T14:10:00.500000Z", 10);
  write_text(dir / "Cam A" / "A004 broken.mp4", "not a video");
  return dir;
}

// Signs in through the page as the crew member of two companies.
void sign_in(Page& p) {
  fake::FakeStudio& fake = *world().fake;
  if (p.invoke("session")["logged_in"] == true) return;
  p.rail("Settings");
  p.wait_text("main h1", "Settings");
  if (p.js("return one('input[name=api]').value;") != fake.http_base()) {
    p.type("input[name=api]", fake.http_base());
    p.click("Save");
  }
  p.rail("Home");
  p.wait_text("main h1", "Tarvix Studio");
  p.click("Sign in", "main");
  p.wait("one('input[name=phone]')", "the phone step");
  p.type("input[name=phone]", "+919876543210");
  p.click("Send code");
  p.wait("one('input[name=code]')", "the code step");
  p.type("input[name=code]", "123456");
  p.click("Verify");
  p.wait_text(".login h2", "Which company?");
  p.js("press(all('.companies .company').find((b) => textOf(b.querySelector('.company-name')) ==="
       " 'Lumbra Weddings'), 'company Lumbra Weddings'); return true;");
  p.wait_text("main h1", "Lumbra Weddings");
}

struct FootagePage {
  Page& p;
  void open() {
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    p.rail("Sort video");
    p.wait_text("main h1", "Sort video footage");
  }
  void choose_footage(const fs::path& dir, const std::string& preview_start) {
    p.click("Choose footage folder");
    p.answer_folder_dialog(kSourceDialog, dir);
    p.wait("textOf(one('.footage [aria-label=Folders] [role=status]')).startsWith(args.s)", "the footage preview", 60s,
           {{"s", preview_start}});
  }
  void choose_destination(const fs::path& dir) {
    p.click("Choose where to save");
    p.answer_folder_dialog(kDestinationDialog, dir);
    p.wait("one('.footage .destination') && one('.footage .destination').title === args.d", "the destination", 20s,
           {{"d", dir.string()}});
  }
};

class FootageFlows : public ::testing::Test {
 protected:
  Page& p() { return *world().page; }
};

TEST_F(FootageFlows, SortRevealAMovedProjectThenStop) {
  steps([&] {
    const LongWeddings long_weddings;
    sign_in(p());
    FootagePage f{p()};
    const fs::path root = world().photos / "footage";
    const fs::path footage = make_footage(root);
    const fs::path projects = root / "projects";
    fs::create_directories(projects);

    f.open();
    EXPECT_FOCUS(p(), "h1 Sort video footage");
    // The install card is not there: Debian's ffmpeg is found.
    p().wait("textOf(one('.footage .actions-bar')) !== ''", "the form");
    EXPECT_EQ(p().texts(".footage [aria-label=FFmpeg]"), std::vector<std::string>{});
    p().select(".footage .dropdown", kLongWeddingId);
    p().wait_text(".footage .card p.small.muted", std::string(kLongFunction) + " 21 Nov 2025, 18:00");
    f.choose_footage(footage, "7 clips · ");
    EXPECT_EQ(p().text(".footage .folder .path-tail"), "/Aanya and Siddharth footage");
    p().at_both_widths([&](int width) {
      EXPECT_EQ(p().cut_path_problems(".footage .path-middle"), std::vector<std::string>{}) << width << " px";
    });
    f.choose_destination(projects);
    p().type(".footage input[name=project-name]", kProjectName);
    p().shot("footage-01-form-long-names", /*bottom=*/true, "", ".footage .actions-bar button");

    p().click_when_enabled("Sort and sync");
    p().wait_text(".footage h2", "Project saved", 120s);
    // The view changed under the focus: it is on the heading, at the top.
    EXPECT_FOCUS(p(), "h1 Sort video footage");
    EXPECT_EQ(p().js("return one('main.content').scrollTop;"), 0);
    const std::string shown = p().js("return one('.footage .project-path').title;").get<std::string>();
    EXPECT_TRUE(fs::exists(shown)) << shown;
    EXPECT_EQ(fs::path(shown).parent_path(), fs::canonical(projects));
    EXPECT_EQ(p().text(".footage [aria-label=Result] [role=status]").substr(0, 8), "6 clips ");
    p().shot("footage-02-result", /*bottom=*/true);

    // "Show in folder": no file manager is on the bus, so the project's
    // folder goes to the folder handler.
    p().click("Show in folder");
    EXPECT_EQ(wait_opened(1), std::vector<std::string>{fs::canonical(projects).string()});
    EXPECT_EQ(p().texts(".footage .error-box"), std::vector<std::string>{});

    // Moved away: the failure, drawn at the foot of the result, comes into
    // view with the focus, and Tab goes on to the action bar.
    fs::rename(shown, projects / "moved.xml");
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p().click("Show in folder");
      p().wait("!!one('.footage .error-box')", "the reveal's failure");
      const std::string failure = p().text(".footage .error-box");
      EXPECT_EQ(failure.rfind("The folder could not be opened: ", 0), 0u) << failure;
      p().wait_in_view(".footage .error-box", "the reveal's failure");
      EXPECT_FOCUS(p(), "div " + failure);
      p().shot_here("footage-03-reveal-failed-in-view");
    });
    p().key(GDK_KEY_Tab);
    EXPECT_FOCUS(p(), "button Back");

    p().click("Sort another wedding");
    p().wait_text(".footage .actions-bar .btn-primary", "Sort and sync");
    EXPECT_FOCUS(p(), "h1 Sort video footage");
    EXPECT_EQ(p().js("return one('main.content').scrollTop;"), 0);

    // A stop: a folder of many clips is still being read when "Stop" is
    // pressed; nothing is written. The clips' reads are held until then, so
    // the run is still reading however long the steps before take (within
    // a probe's own time limit of a minute).
    const fs::path many = root / "Many clips";
    std::vector<fs::path> clips;
    for (int i = 0; i < 120; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "C%04d.mp4", i);
      fs::create_directories(many / "Cam A");
      clips.push_back(many / "Cam A" / name);
      fs::copy_file(footage / "Cam B" / "B001.mp4", clips.back());
    }
    f.choose_footage(many, "120 clips · ");
    p().type(".footage input[name=project-name]", "Stopped run");
    support::ReadGate held(clips);
    if (!holds_reads(held, "the stop of a running sort")) {
      p().rail("Home");
      return;
    }
    p().click_when_enabled("Sort and sync");
    p().wait("!!one('.footage [role=progressbar]')", "the progress view", 30s);
    p().wait_for([&] { return held.reached(); }, "the run to read the clips");
    EXPECT_FOCUS(p(), "h1 Sort video footage");
    p().shot("footage-04-progress");
    // The stop ends the probes that wait at the gate.
    p().click("Stop");
    p().wait_text(".footage .notice", "Stopped. Nothing was written.", 30s);
    held.release();
    EXPECT_EQ(p().js("return one('.footage .notice').getAttribute('role');"), "status");
    EXPECT_FOCUS(p(), "h1 Sort video footage");
    EXPECT_FALSE(fs::exists(projects / "Stopped run.xml"));
    p().shot("footage-05-stopped");
    p().rail("Home");
  });
}

// The wedding list opened with the pointer resting on its button: no
// tooltip stands over the list, neither the page's nor one the web view
// would pop up where the pointer rests; closed, a cut choice shows whole
// while the pointer rests on it. At either width.
TEST_F(FootageFlows, NoTooltipOverTheOpenWeddingList) {
  steps([&] {
    const LongWeddings long_weddings;
    // A wedding without the couple's names goes by its 120-character title.
    uc::Json state = world().fake->control("GET", "/__control/state");
    uc::Json weddings = state["weddings"], assignments = state["assignments"];
    weddings.push_back({{"id", "w-untitled"}, {"company_id", "c1"}, {"title", kLongTitle}, {"couple_names", ""},
                        {"status", "active"},
                        {"functions",
                         {{{"id", "f-untitled"}, {"wedding_id", "w-untitled"}, {"name", "Reception"},
                           {"date", "2025-11-22"}, {"start_time", "19:00"}, {"venue", nullptr}, {"position", 1},
                           {"photo_count", 10}}}}});
    assignments.push_back({{"id", "a-untitled"}, {"company_id", "c1"}, {"function_id", "f-untitled"},
                           {"user_id", "u2"}, {"role_label", "Lead"}});
    world().fake->set_state({{"weddings", weddings}, {"assignments", assignments}});
    sign_in(p());
    FootagePage f{p()};
    f.open();
    p().wait("textOf(one('.footage .actions-bar')) !== ''", "the form");
    const std::string button = ".footage .dropdown-button";
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      // The list opened from "No wedding", its first option, by a press of
      // the pointer that rests on the button.
      p().select(".footage .dropdown", "");
      p().point_at(".footage h1");
      p().point_at(button);
      p().press_pointer();
      p().wait("visible(one('.footage .dropdown-list'))", "the open list");
      EXPECT_EQ(p().texts(".footage .dropdown-tip"), std::vector<std::string>{});
      // Nothing the web view could pop up where the pointer rests.
      EXPECT_FALSE(p().view_offers_tooltip());
      EXPECT_FALSE(p().tooltip_on_screen());
      p().shot_here("footage-06-wedding-list-open");
      p().key(GDK_KEY_Escape);
      p().wait("!visible(document.querySelector('.footage .dropdown-list'))", "the list to close");

      // Closed, a cut title shows whole while the pointer rests on the button.
      p().select(".footage .dropdown", "w-untitled");
      p().point_at(".footage h1");
      p().point_at(button);
      p().wait("visible(one('.footage .dropdown-tip'))", "the whole title under the button");
      EXPECT_EQ(p().text(".footage .dropdown-tip"), kLongTitle);
      p().shot_here("footage-07-wedding-title-whole");
      p().point_at(".footage h1");
      p().wait("!one('.footage .dropdown-tip')", "the title's tooltip to go");
    });
    p().rail("Home");
  });
}

// Dark mode (the dark-mode process): the form and a result, signed out,
// drawn in the dark scheme's colours.
TEST(FootageDark, FormAndResultFollowTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    FootagePage f{p};
    const fs::path root = world().photos / "footage-dark";
    const fs::path footage = make_footage(root);
    fs::create_directories(root / "projects");
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    f.open();
    f.choose_footage(footage, "7 clips · ");
    f.choose_destination(root / "projects");
    EXPECT_EQ(p.colour(".footage [aria-label=Folders]", "backgroundColor"), dark_colour("--paper"));
    p.shot("dark-footage-01-form");
    p.click_when_enabled("Sort and sync");
    p.wait_text(".footage h2", "Project saved", 120s);
    EXPECT_EQ(p.colour(".footage .project-path", "color"), dark_colour("--ink"));
    p.shot("dark-footage-02-result", /*bottom=*/true);
    // The project moved away: "Show in folder" fails, in view at either width.
    const std::string shown = p.js("return one('.footage .project-path').title;").get<std::string>();
    fs::rename(shown, root / "projects" / "moved.xml");
    p.at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p.click("Show in folder");
      p.wait("!!one('.footage .error-box')", "the reveal's failure");
      p.wait_in_view(".footage .error-box", "the reveal's failure");
      EXPECT_FOCUS(p, "div " + p.text(".footage .error-box"));
      p.shot_here("dark-footage-03-reveal-failed-in-view");
    });
    p.click("Sort another wedding");
    p.rail("Home");
  });
}

}  // namespace
}  // namespace page
