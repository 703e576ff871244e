// Dark mode: the page follows the GTK theme (run with GTK_THEME=Adwaita:dark
// in a process of its own).
#include "tests/page_e2e/world.hpp"

namespace page {
namespace {

TEST(DarkMode, HomeFollowsTheDarkTheme) {
  steps([&] {
    Page& p = *world().page;
    p.wait_text("main h1", "Tarvix Studio", std::chrono::seconds(60));
    EXPECT_EQ(p.js("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    p.shot("dark-01-home-signed-out");
  });
}

}  // namespace
}  // namespace page
