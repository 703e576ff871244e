// Dark mode: the page follows the GTK theme (this suite runs in a process of
// its own with GTK_THEME=Adwaita:dark). Every screen is drawn once in the
// dark palette, with the long wedding title, function name and folder path.
#include "tests/page_e2e/world.hpp"

namespace page {
namespace {

using namespace std::chrono_literals;

TEST(DarkMode, ScreensFollowTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    fake::FakeStudio& fake = *world().fake;
    p.wait_text("main h1", "Tarvix Studio", 60s);
    EXPECT_EQ(p.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    // The dark palette and the wordmark drawn for a dark background.
    EXPECT_EQ(p.js("return getComputedStyle(document.body).backgroundColor;"), "rgb(21, 21, 21)");
    EXPECT_EQ(p.js("return getComputedStyle(document.body).color;"), "rgb(243, 243, 241)");
    EXPECT_EQ(p.js("return [visible(one('.logo-on-dark')), !!one('.logo-on-light')];"),
              uc::Json::parse("[true, false]"));
    p.shot("dark-01-home-signed-out");

    p.rail("Settings");
    p.wait_text("main h1", "Settings");
    p.shot("dark-02-settings-signed-out");
    p.type("input[name=api]", fake.http_base());
    p.click("Save");
    p.wait_text("main h1", "Tarvix Studio");

    // The crew member of two companies: every step of the sign-in.
    const LongWeddings long_weddings;
    p.click("Sign in", "main");
    p.wait_text("main h1", "Sign in");
    p.shot("dark-03-login-phone");
    p.type("input[name=phone]", "+919876543210");
    p.click("Send code");
    p.wait("one('input[name=code]')", "the code step");
    p.type("input[name=code]", "654321");
    p.click("Verify");
    p.wait_text(".error-box", "400 Bad Request: Invalid or expired code");
    p.shot("dark-04-login-code-refused");
    p.type("input[name=code]", "123456");
    p.click("Verify");
    p.wait_text(".login h2", "Which company?");
    p.shot("dark-05-login-company");
    p.js("press(all('.companies .company').find((b) => textOf(b.querySelector('.company-name')) ==="
         " 'Lumbra Weddings'), 'company Lumbra Weddings'); return true;");
    p.wait_text("main h1", "Lumbra Weddings");
    EXPECT_EQ(p.texts("nav.rail .rail-account span"), std::vector<std::string>{"Ravi Kumar"});
    p.shot("dark-06-home-signed-in");

    // New upload with the long names, its list open, then ready to start.
    p.rail("Upload photos");
    p.wait_text("main h1", "New upload");
    p.wait("all('.dropdown').length === 2", "the wedding list");
    p.select(".dropdown", kLongWeddingId, 0);
    p.wait("all('.dropdown-button')[1].value === args.f", "the long function", 20s, {{"f", kLongFunctionId}});
    const std::filesystem::path dir = long_folder("Card 09 Reception", 21);
    p.click("Choose…");
    p.answer_folder_dialog("Choose the folder or memory card to upload", dir);
    p.wait("one('.preview-line')", "the folder's preview");
    const std::string start = "Start uploading to " + std::string(kLongFunction);
    p.shot("dark-07-pick-long-names", false, "", ".pick .actions-bar button");
    // The cut wedding shown whole while the pointer rests on it, at either width.
    p.at_both_widths([&](int) {
      p.point_at("h1");
      p.point_at(".dropdown-button");
      p.wait("visible(one('.dropdown-tip'))", "the whole wedding under its button");
      p.shot_here("dark-07b-pick-wedding-whole");
    });
    p.point_at("h1");
    p.js("press(one('.dropdown-button'), 'wedding drop-down'); return true;");
    p.wait("visible(one('.dropdown-list'))", "the open list");
    p.shot("dark-08-pick-list-open");
    p.js("press(one('.dropdown-button'), 'wedding drop-down'); return true;");
    p.wait("!visible(document.querySelector('.dropdown-list'))", "the list to close");

    // The start waiting on the folder's listing; progress, and the question
    // before the queue is dropped; held PUTs keep the job uploading until it
    // is stopped.
    fake.hold("put");
    start_while_the_listing_waits(p, start, dir, "dark-08b-pick-reading-folder");
    p.wait_text("main h1", "Uploading", 30s);
    p.click("Pause");
    p.wait_text("main h1", "Paused");
    p.shot("dark-09-progress-paused", false, "", ".progress .actions-bar button");
    p.click("Stop");
    p.wait_text(".modal #confirm-question",
                "Stop uploading and drop the remaining queue? Files on disk are not touched.");
    p.shot("dark-10-progress-stop-question", false, "", ".modal button");
    p.answer_confirm(true);
    p.wait_text("main h1", "New upload", 30s);
    fake.release_holds();

    p.rail("Settings");
    p.wait_text("main h1", "Settings");
    EXPECT_EQ(p.text(".settings .account .small.muted"), "Lumbra Weddings · crew");
    p.shot("dark-11-settings-signed-in");

    // The camera, before and after pairing, and the disconnect question.
    p.rail("Live camera");
    p.wait_text("main h1", "Live camera");
    p.shot("dark-12-camera-not-paired", /*bottom=*/true);
    p.type("input[name=pairing-code]", "PAIR-1234-ABCD-EFGH");
    uc::Json codes = fake.control("GET", "/__control/state")["pairing_codes"];
    codes["PAIR-1234-ABCD-EFGH"] = {{"function_id", kLongFunctionId}, {"label", "Camera B"}};
    fake.set_state({{"pairing_codes", codes}});
    p.click("Pair camera");
    p.wait_text(".camera .card h2", kLongTitle, 30s);
    p.shot("dark-13-camera-paired", /*bottom=*/true);
    p.click("Disconnect this companion");
    p.wait("one('.confirm-card')", "the disconnect question");
    EXPECT_FOCUS(p, "button Keep connected");
    p.shot("dark-14-camera-disconnect-question", false, ".confirm-card");
    p.click("Disconnect", ".confirm-card");
    p.wait_text(".camera form h2", "Pair with a wedding function", 30s);
  });
}

}  // namespace
}  // namespace page
