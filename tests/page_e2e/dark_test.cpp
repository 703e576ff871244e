// Dark mode: the page follows the GTK theme (this suite runs in a process of
// its own with GTK_THEME=Adwaita:dark).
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
    p.type("input[name=api]", fake.http_base());
    p.click("Save");
    p.wait_text("main h1", "Tarvix Studio");

    // The owner of the one company is signed in by the code alone.
    p.click("Sign in", "main");
    p.wait_text("main h1", "Sign in");
    p.type("input[name=phone]", "+911234567890");
    p.click("Send code");
    p.wait("one('input[name=code]')", "the code step");
    p.type("input[name=code]", "123456");
    p.shot("dark-02-login-code");
    p.click("Verify");
    p.wait_text("main h1", "Lumbra Weddings");
    EXPECT_EQ(p.texts("nav.rail .rail-account span"), std::vector<std::string>{"Asha Rao"});
    p.shot("dark-03-home-signed-in");

    p.rail("Settings");
    p.wait_text("main h1", "Settings");
    EXPECT_EQ(p.text(".settings .account .small.muted"), "Lumbra Weddings · owner");
    p.shot("dark-04-settings");

    p.rail("Live camera");
    p.wait_text("main h1", "Live camera");
    p.shot("dark-05-camera-not-paired");
  });
}

}  // namespace
}  // namespace page
