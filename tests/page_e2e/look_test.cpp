// The Video look screen through the real page, the real look job and
// Debian's ffmpeg: clips made at test time below a 300-character folder, a
// .cube file that cannot be used and one that can, the strength set from
// the keyboard, the before-and-after stills, graded copies written and
// shown in their folder, then a stop.
#include <gdk/gdkkeysyms.h>

#include "tests/page_e2e/world.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace page {
namespace {

constexpr const char* kClipsDialog = "Choose the folder of clips to apply the look to";
constexpr const char* kDestinationDialog = "Choose where to save the graded copies";
constexpr const char* kCubeDialog = "Choose the look (.cube LUT)";
constexpr const char* kLongClip = "A001 Baraat procession entering the palace gates at dusk, Cam A, Aanya and Siddharth";

// A warm look: reds lifted, blues lowered, on a 2-point table.
constexpr const char* kWarmCube =
    "TITLE \"Warm film\"\nLUT_3D_SIZE 2\n"
    "0.05 0 0\n1 0 0\n0.05 0.95 0\n1 0.95 0\n0.05 0 0.85\n1 0 0.85\n0.05 0.95 0.85\n1 0.95 0.85\n";

struct LookShoot {
  fs::path clips, looks, warm, broken;
  explicit LookShoot(const fs::path& root) {
    clips = folder_of_length(root, "Teaser clips", 300);
    make_clip(clips / "Cam A" / (std::string(kLongClip) + ".mp4"), 1.0, "2025-11-21T12:35:00.000000Z", 3);
    make_clip(clips / "B002.mp4", 1.0, "2025-11-21T12:36:00.000000Z", 4);
    looks = root / "Looks";
    warm = looks / "Warm Film.cube";
    write_text(warm, kWarmCube);
    // Too few rows for its size.
    broken = looks / "Broken.cube";
    write_text(broken, "LUT_3D_SIZE 2\n0 0 0\n1 1 1\n");
  }
  // A folder of forty copies of one clip, long enough to grade to be
  // stopped on its way, and the line its preview reads.
  std::pair<fs::path, std::string> many_clips(const fs::path& root) const {
    const fs::path many = root / "Many clips";
    fs::create_directories(many);
    for (int i = 0; i < 40; ++i)
      fs::copy_file(clips / "B002.mp4", many / ("C" + std::to_string(1000 + i) + ".mp4"));
    return {many, "40 clips · " + size_text(40 * fs::file_size(clips / "B002.mp4"))};
  }
};

struct LookPage {
  Page& p;
  void open() {
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    p.rail("Video look");
    p.wait_text("main h1", "Apply a look to video");
    p.wait("!!one('.look .actions-bar')", "the form");
  }
  void choose_clips(const fs::path& dir, const std::string& preview) {
    p.click("Choose the folder of clips");
    p.answer_folder_dialog(kClipsDialog, dir);
    p.wait_text(".look [aria-label='Clips and look'] [role=status]", preview, 60s);
  }
  void choose_look(const fs::path& cube) {
    p.click("Choose a .cube file");
    p.answer_file_dialog(kCubeDialog, cube);
  }
  void choose_destination(const fs::path& dir) {
    p.click("Choose where to save them");
    p.answer_folder_dialog(kDestinationDialog, dir);
    p.wait("one('.look .destination') && one('.look .destination').title === args.d", "the destination", 20s,
           {{"d", dir.string()}});
  }
};

class LookFlows : public ::testing::Test {
 protected:
  Page& p() { return *world().page; }
};

TEST_F(LookFlows, GradeWithStillsThenRevealThenStop) {
  steps([&] {
    LookPage l{p()};
    const fs::path root = world().photos / "look";
    LookShoot shoot(root);
    const fs::path graded = root / "graded";
    fs::create_directories(graded);

    l.open();
    EXPECT_FOCUS(p(), "h1 Apply a look to video");
    EXPECT_EQ(p().texts(".look [aria-label=FFmpeg]"), std::vector<std::string>{});
    l.choose_clips(shoot.clips, "2 clips · " + size_text(fs::file_size(shoot.clips / "B002.mp4") +
                                                        fs::file_size(shoot.clips / "Cam A" / (std::string(kLongClip) + ".mp4"))));
    EXPECT_EQ(p().text(".look .folder .path-tail"), "/Teaser clips");
    p().at_both_widths([&](int width) {
      EXPECT_EQ(p().cut_path_problems(".look .path-middle"), std::vector<std::string>{}) << width << " px";
    });

    // A table that cannot be used: its reason, below the fold, comes into
    // view with the focus.
    l.choose_look(shoot.broken);
    p().wait("!!one('.look .error-box')", "the look's refusal");
    const std::string refusal = p().text(".look .error-box");
    p().wait_in_view(".look .error-box", "the look's refusal");
    EXPECT_FOCUS(p(), "div " + refusal);
    p().shot_here("look-01-cube-refused-in-view");

    l.choose_look(shoot.warm);
    p().wait_text(".look .look-line", "Warm Film.cube · Warm film · 2 points a side");
    EXPECT_EQ(p().texts(".look .error-box"), std::vector<std::string>{});

    // The strength from the keyboard: Home, then 39 steps right.
    p().js("one('.look input[name=strength]').focus(); return true;");
    p().key(GDK_KEY_Home);
    for (int i = 0; i < 39; ++i) p().key(GDK_KEY_Right);
    p().wait_text(".look .strength .label", "Strength: 40%");
    // The track's fill follows the thumb.
    EXPECT_EQ(p().js("return one('.look input[name=strength]').style.getPropertyValue('--fill');"),
              p().js("return String(39 / 99);"));

    p().click_when_enabled("See it on a frame");
    p().wait("!!one('.look figure.stills img')", "the stills", 60s);
    p().wait("all('.look figure.stills img').every((i) => i.complete && i.naturalWidth > 0)", "the stills drawn");
    p().wait_in_view(".look figure.stills", "the stills");
    EXPECT_FOCUS(p(), "figure " + p().js("return norm(one('.look figure.stills').innerText);").get<std::string>());
    p().shot_here("look-02-stills-in-view");

    l.choose_destination(graded);
    // With the destination beside it, the clips' line keeps its last folder
    // in sight as well as where it parts from the destination.
    p().at_both_widths([&](int width) {
      EXPECT_TRUE(p().shows_whole(".look .folder", 0, "/Teaser clips")) << width << " px";
      EXPECT_EQ(p().cut_path_problems(".look .path-middle"), std::vector<std::string>{}) << width << " px";
    });
    p().shot("look-03-form-ready", /*bottom=*/true, "", ".look .actions-bar button");
    p().click_when_enabled("Write graded copies");
    p().wait_text(".look [aria-label=Result] h2", "Graded copies written", 120s);
    EXPECT_FOCUS(p(), "h1 Apply a look to video");
    EXPECT_EQ(p().text(".look [aria-label=Result] [role=status]"), "2 written");
    EXPECT_TRUE(fs::exists(graded / "B002 graded.mp4"));
    EXPECT_TRUE(fs::exists(graded / "Cam A" / (std::string(kLongClip) + " graded.mp4")) ||
                fs::exists(graded / (std::string(kLongClip) + " graded.mp4")));
    p().shot("look-04-result");

    // "Show in folder" opens the destination through the folder handler.
    const size_t before = opened_addresses().size();
    p().click("Show in folder");
    auto opened = wait_opened(before + 1);
    ASSERT_EQ(opened.size(), before + 1);
    EXPECT_EQ(opened.back(), fs::canonical(graded).string());
    EXPECT_EQ(p().texts(".look .error-box"), std::vector<std::string>{});

    p().click("Apply another look");
    p().wait_text(".look .actions-bar .btn-primary", "Write graded copies");
    EXPECT_FOCUS(p(), "h1 Apply a look to video");

    // A stop while a folder of forty clips is being graded.
    const auto [many, many_preview] = shoot.many_clips(root);
    const fs::path stopped = root / "graded-stopped";
    fs::create_directories(stopped);
    l.choose_clips(many, many_preview);
    l.choose_destination(stopped);
    p().click_when_enabled("Write graded copies");
    p().wait("!!one('.look [role=progressbar]')", "the progress view", 30s);
    EXPECT_FOCUS(p(), "h1 Apply a look to video");
    p().shot("look-05-progress");
    p().click("Stop");
    p().wait_text(".look .notice", "Stopped. Copies finished before that are kept; the unfinished one was removed.",
                  60s);
    EXPECT_FOCUS(p(), "h1 Apply a look to video");
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(stopped)) {
      EXPECT_EQ(e.path().string().find(".tarvix-part"), std::string::npos) << e.path();
      ++kept;
    }
    EXPECT_LT(kept, 40u);
    p().shot("look-06-stopped");
    p().rail("Home");
  });
}

// Whether the action bar draws a rule along its top, and whether the
// screen runs on beneath it.
constexpr const char* kBarRule =
    "const bar = one('.look .actions-bar'), s = getComputedStyle(bar);"
    "const pane = one('main.content').getBoundingClientRect(), screen = bar.parentElement.getBoundingClientRect();"
    "return { rule: s.boxShadow !== 'none' || parseFloat(s.borderTopWidth) > 0, beneath: screen.bottom > pane.bottom + 1 };";

// The form with stills at either width: while it runs on beneath the action
// bar the bar shows a rule; a destination chosen at the foot of the form
// comes into view above the bar; after a started run is stopped, the form
// opens at its top with the focus on its heading, pictures or not.
TEST_F(LookFlows, ChoicesInViewAndAStopBackToTheTop) {
  steps([&] {
    LookPage l{p()};
    const fs::path root = world().photos / "look-stop";
    LookShoot shoot(root);
    const auto [many, preview] = shoot.many_clips(root);
    l.open();
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      l.choose_clips(many, preview);
      l.choose_look(shoot.warm);
      p().wait_text(".look .look-line", "Warm Film.cube · Warm film · 2 points a side");
      p().click_when_enabled("See it on a frame");
      p().wait("all('.look figure.stills img').length === 2 && all('.look figure.stills img').every((i) => i.complete)",
               "the stills", 60s);
      p().wait_in_view(".look figure.stills", "the stills");

      // The form runs on beneath the bar, which says so; at the end it does not.
      auto bar = p().js(kBarRule);
      EXPECT_EQ(bar["beneath"], true);
      EXPECT_EQ(bar["rule"], true);
      p().shot_here("look-07-bar-rule");

      // The destination's line, below its button at the foot of the form.
      const fs::path out = root / ("stopped " + std::to_string(width));
      fs::create_directories(out);
      l.choose_destination(out);
      p().wait_in_view(".look .destination", "the chosen destination");
      p().shot_here("look-08-destination-in-view");
      p().js("const c = one('main.content'); c.scrollTop = c.scrollHeight; return true;");
      p().wait("!(" + std::string("(() => {") + kBarRule + "})()).rule", "the bar's rule to go at the end");

      p().click_when_enabled("Write graded copies");
      p().wait("!!one('.look [role=progressbar]')", "the progress view", 30s);
      p().click("Stop");
      p().wait_text(".look .notice", "Stopped. Copies finished before that are kept; the unfinished one was removed.",
                    60s);
      // The stills are drawn again; once they have loaded the form is still at its top.
      p().wait("all('.look figure.stills img').length === 2 && all('.look figure.stills img').every((i) => i.complete)",
               "the stills drawn again", 30s);
      p().js("await new Promise((r) => setTimeout(r, 0));"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      EXPECT_EQ(p().js("return one('main.content').scrollTop;"), 0);
      EXPECT_FOCUS(p(), "h1 Apply a look to video");
      p().shot_here("look-09-stopped-with-stills");
    });
    p().rail("Home");
  });
}

// A .cube that cannot be used, chosen after a usable look into a form that
// runs on beneath the action bar (the stills shown), its file dialog
// answered as a desktop may order it (the window gets the focus back only
// after the page has drawn the refusal): the refusal comes into view with
// the focus, and keeps both, at either width; the look line still shows
// the look in use.
TEST_F(LookFlows, ABrokenCubeIsRefusedInViewAfterTheDialog) {
  steps([&] {
    LookPage l{p()};
    const fs::path root = world().photos / "look-refused-in-view";
    LookShoot shoot(root);
    const fs::path broken = root / "Looks" / "Sangeet teaser warm film emulation, exported unfinished from Resolve.cube";
    fs::copy_file(shoot.broken, broken);
    const std::string warm_line = "Warm Film.cube · Warm film · 2 points a side";
    l.open();
    l.choose_clips(shoot.clips, "2 clips · " + size_text(fs::file_size(shoot.clips / "B002.mp4") +
                                                        fs::file_size(shoot.clips / "Cam A" / (std::string(kLongClip) + ".mp4"))));
    l.choose_look(shoot.warm);
    p().wait_text(".look .look-line", warm_line);
    p().click_when_enabled("See it on a frame");
    p().wait("all('.look figure.stills img').length === 2 && all('.look figure.stills img').every((i) => i.complete)",
             "the stills", 60s);
    p().at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      p().click("Choose a .cube file");
      p().answer_file_dialog_focus_late(kCubeDialog, broken, "!!one('.look .error-box')");
      const std::string refusal = p().text(".look .error-box");
      EXPECT_EQ(refusal.rfind("This .cube file is incomplete", 0), 0u) << refusal;
      p().wait_in_view(".look .error-box", "the look's refusal");
      EXPECT_FOCUS(p(), "div " + refusal);
      // Where it stays once everything has settled.
      p().js("await new Promise((r) => setTimeout(r, 0));"
             "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return true;");
      EXPECT_EQ(p().js("return inView(one('.look .error-box'));"), true);
      EXPECT_EQ(p().focused(), "div " + refusal);
      EXPECT_EQ(p().text(".look .look-line"), warm_line);
      p().shot_here("look-10-cube-refused-after-dialog");
    });
    p().rail("Home");
  });
}

// Dark mode (the dark-mode process): the form with stills, and a result,
// drawn in the dark scheme's colours.
TEST(LookDark, FormAndResultFollowTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    LookPage l{p};
    const fs::path root = world().photos / "look-dark";
    LookShoot shoot(root);
    fs::create_directories(root / "graded");
    p.wait("all('nav.rail .rail-entry').length > 0", "the rail", 60s);
    l.open();
    l.choose_clips(shoot.clips, "2 clips · " + size_text(fs::file_size(shoot.clips / "B002.mp4") +
                                                        fs::file_size(shoot.clips / "Cam A" / (std::string(kLongClip) + ".mp4"))));
    // A table that cannot be used: its reason in view, at either width.
    p.at_both_widths([&](int width) {
      SCOPED_TRACE(std::to_string(width) + " px");
      l.choose_look(shoot.broken);
      p.wait("!!one('.look .error-box')", "the look's refusal");
      p.wait_in_view(".look .error-box", "the look's refusal");
      EXPECT_FOCUS(p, "div " + p.text(".look .error-box"));
      p.shot_here("dark-look-00-cube-refused-in-view");
    });
    l.choose_look(shoot.warm);
    p.wait_text(".look .look-line", "Warm Film.cube · Warm film · 2 points a side");
    l.choose_destination(root / "graded");
    p.click_when_enabled("See it on a frame");
    p.wait("all('.look figure.stills img').length === 2", "the stills", 60s);
    EXPECT_EQ(p.colour(".look [aria-label='Clips and look']", "backgroundColor"), dark_colour("--paper"));
    p.shot("dark-look-01-form-stills", /*bottom=*/true);
    p.click_when_enabled("Write graded copies");
    p.wait_text(".look [aria-label=Result] h2", "Graded copies written", 120s);
    EXPECT_EQ(p.colour(".look [aria-label=Result] h2", "color"), dark_colour("--ink"));
    p.shot("dark-look-02-result");
    p.click("Apply another look");
    p.rail("Home");
  });
}

}  // namespace
}  // namespace page
