/*
 * Checks how the desktop app opens the studio web page. It covers deriving the studio address from
 * the API origin, taking it from an environment value or falling back to the derived one, and
 * building a window plan with a page and an optional startup script. It also covers sorting each
 * navigation or new-window request into Stay, OpenExternally or Block. The classifiers take the
 * studio address as a parsed URL. Each test runs a table of cases in a loop and reports the
 * failing input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/state/settings.hpp"
#include "src/studio/studio.hpp"

namespace {

using app::StudioNavigation;

// Returns the href of the derived address, or nullopt when none can be derived, so the cases can
// compare plain strings.
std::optional<std::string> derived(const char* api_base) {
  auto u = app::derive_studio_address(api_base);
  if (!u) return std::nullopt;
  return u->href();
}

TEST(StudioAddress, DerivedFromApiOrigin) {
  struct Case {
    const char* api_base;
    std::optional<std::string> studio;
  };
  const Case cases[] = {
      {"https://api.tarvix.app", "https://tarvix.app/"},
      {"https://API.Example.COM", "https://example.com/"},
      {"https://api.example.com:8443", "https://example.com:8443/"},
      {"https://api.example.com/v1?x=1#f", "https://example.com/"},
      {"http://localhost:8000", "http://localhost:3000/"},
      {"http://127.0.0.1:8000", "http://127.0.0.1:3000/"},
      {"https://localhost:8000", "https://localhost:3000/"},
      {"http://localhost:9000", std::nullopt},
      {"http://localhost", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://[::1]:8000", std::nullopt},
      {"https://example.com", std::nullopt},
      {"https://studio.api.example.com", std::nullopt},
      {"http://api.example.com", std::nullopt},     // plain http off the local hosts
      {"https://api.", std::nullopt},               // nothing left of the host
      {"https://user@api.example.com", std::nullopt},
      {"https://:pw@api.example.com", std::nullopt},
      {"ftp://api.example.com", std::nullopt},
      {"api.example.com", std::nullopt},
      {"  https://api.example.com  ", "https://example.com/"},
  };
  for (const auto& c : cases) EXPECT_EQ(derived(c.api_base), c.studio) << c.api_base;
}

TEST(StudioAddress, EnvironmentVariableWinsWithoutFallback) {
  struct Case {
    std::optional<std::string> env;
    const char* api_base;
    std::optional<std::string> studio;
  };
  // An unset, empty or whitespace-only value falls back to the derived address. A set value is
  // trimmed and then used whole, keeping its path, query and fragment, even when the API origin
  // itself derives nothing, as in the fifth case.
  const Case cases[] = {
      {std::nullopt, "https://api.example.com", "https://example.com/"},
      {"", "https://api.example.com", "https://example.com/"},
      {" \t\n", "https://api.example.com", "https://example.com/"},
      {"https://studio.test/app/?q=1#top", "https://api.example.com", "https://studio.test/app/?q=1#top"},
      {"  http://127.0.0.1:5173/x  ", "https://example.com", "http://127.0.0.1:5173/x"},
      {"http://localhost", "https://api.example.com", "http://localhost/"},
      // A value that fails the check is refused, never replaced by the derived address.
      {"http://studio.test", "https://api.example.com", std::nullopt},
      {"http://[::1]:3000", "https://api.example.com", std::nullopt},
      {"https://u:p@studio.test", "https://api.example.com", std::nullopt},
      {"not a url", "https://api.example.com", std::nullopt},
      // Not valid UTF-8: as if unset.
      {std::string("https://studio.test/\xff"), "https://api.example.com", "https://example.com/"},
  };
  for (const auto& c : cases) {
    auto u = app::find_studio_address(c.env, c.api_base);
    std::optional<std::string> got;
    if (u) got = u->href();
    EXPECT_EQ(got, c.studio) << (c.env ? *c.env : "<unset>");
  }
}

TEST(StudioAddress, WindowPlanPageAndScript) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> token;
    std::string page;
    bool script;
  };
  // The page is the studio address resolved against "dashboard" when the token is present and
  // non-empty, and against "login" otherwise. Only the signed-in case gets a startup script.
  // Resolution follows relative-URL rules: /app without a trailing slash yields /dashboard, /app/
  // yields /app/dashboard, and the query and fragment are dropped.
  const Case cases[] = {
      {std::nullopt, "tok", "https://example.com/dashboard", true},
      {std::nullopt, std::nullopt, "https://example.com/login", false},
      {std::nullopt, "", "https://example.com/login", false},
      {"https://studio.test/app", "tok", "https://studio.test/dashboard", true},
      {"https://studio.test/app/", "tok", "https://studio.test/app/dashboard", true},
      {"https://studio.test/app/?q=1#f", std::nullopt, "https://studio.test/app/login", false},
      {"http://localhost:5173", "tok", "http://localhost:5173/dashboard", true},
  };
  for (const auto& c : cases) {
    app::Settings s;
    s.api_base = "https://api.example.com";
    s.token = c.token;
    auto plan = app::studio_window_plan(s, c.env);
    ASSERT_TRUE(plan.ok()) << plan.error().text();
    EXPECT_EQ(plan->page, c.page);
    EXPECT_EQ(plan->startup_script.has_value(), c.script) << c.page;
  }

  app::Settings s;
  s.api_base = "http://127.0.0.1:8000";
  s.token = "secret";
  auto plan = app::studio_window_plan(s, std::nullopt);
  ASSERT_TRUE(plan.ok());
  // The plan holds the studio as an href with a trailing slash and the origin without one. The
  // script checks location.origin against that origin and carries the token as a quoted literal.
  EXPECT_EQ(plan->studio, "http://127.0.0.1:3000/");
  EXPECT_EQ(plan->origin, "http://127.0.0.1:3000");
  ASSERT_TRUE(plan->startup_script);
  EXPECT_NE(plan->startup_script->find("location.origin!==\"http://127.0.0.1:3000\""), std::string::npos);
  EXPECT_NE(plan->startup_script->find("\"secret\""), std::string::npos);

  s.api_base = "https://example.com";
  auto refused = app::studio_window_plan(s, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Studio can't be opened for this server address. Check the address in Settings.");
  // With no derivable address, the error points the user to Settings; a refused environment value
  // gives kStudioAddressRefused instead, so the two causes stay distinct.
  auto env_refused = app::studio_window_plan(s, std::string("http://example.com"));
  ASSERT_FALSE(env_refused.ok());
  EXPECT_EQ(env_refused.error().text(), app::kStudioAddressRefused);
}

TEST(StudioNavigationRules, Classify) {
  struct Case {
    const char* target;
    const char* studio;
    StudioNavigation verdict;
  };
  // Stay needs the same scheme, host and port after normalising, ignoring host case and default
  // ports such as 443 and 80. A different port or host opens externally, as do mailto, tel and
  // plain http to localhost or 127.0.0.1. Plain http to any other host is blocked.
  const Case cases[] = {
      {"https://example.com/dashboard", "https://example.com/", StudioNavigation::Stay},
      {"https://EXAMPLE.com:443/x?y#z", "https://example.com/", StudioNavigation::Stay},
      {"http://localhost:3000/a", "http://localhost:3000/", StudioNavigation::Stay},
      {"http://localhost:80/a", "http://localhost/", StudioNavigation::Stay},
      {"https://example.com:8443/", "https://example.com/", StudioNavigation::OpenExternally},
      {"https://other.example/", "https://example.com/", StudioNavigation::OpenExternally},
      {"https://sub.example.com/", "https://example.com/", StudioNavigation::OpenExternally},
      {"http://example.com/", "https://example.com/", StudioNavigation::Block},
      {"http://other.example/", "https://example.com/", StudioNavigation::Block},
      {"http://localhost:3001/", "http://localhost:3000/", StudioNavigation::OpenExternally},
      {"http://127.0.0.1/", "https://example.com/", StudioNavigation::OpenExternally},
      {"http://[::1]/", "https://example.com/", StudioNavigation::Block},
      {"mailto:someone@example.com", "https://example.com/", StudioNavigation::OpenExternally},
      {"tel:+911234567890", "https://example.com/", StudioNavigation::OpenExternally},
      {"about:blank", "https://example.com/", StudioNavigation::Stay},
      {"blob:https://example.com/1234", "https://example.com/", StudioNavigation::Stay},
      {"javascript:alert(1)", "https://example.com/", StudioNavigation::Block},
      {"data:text/html,<b>x</b>", "https://example.com/", StudioNavigation::Block},
      {"file:///etc/passwd", "https://example.com/", StudioNavigation::Block},
      {"tarvix://localhost/index.html", "https://example.com/", StudioNavigation::Block},
      {"ftp://example.com/", "https://example.com/", StudioNavigation::Block},
      {"not an address", "https://example.com/", StudioNavigation::Block},
  };
  for (const auto& c : cases) {
    auto studio = uc::Url::parse(c.studio);
    ASSERT_TRUE(studio.ok()) << c.studio;
    EXPECT_EQ(app::classify_studio_navigation(std::string_view(c.target), *studio), c.verdict) << c.target;
  }
}

}  // namespace

namespace {

TEST(StudioNavigationRules, NewWindowRequests) {
  auto studio = uc::Url::parse("https://example.com/");
  ASSERT_TRUE(studio.ok());
  struct Case {
    const char* target;
    StudioNavigation verdict;
  };
  // A new window never stays: even the studio's own origin opens externally. about:blank and blob,
  // which a navigation may keep, are blocked here, as is the empty string.
  const Case cases[] = {
      {"https://example.com/report", StudioNavigation::OpenExternally},  // even the studio's own origin
      {"https://other.example/", StudioNavigation::OpenExternally},
      {"mailto:a@example.com", StudioNavigation::OpenExternally},
      {"http://localhost:5173/", StudioNavigation::OpenExternally},
      {"about:blank", StudioNavigation::Block},
      {"blob:https://example.com/1", StudioNavigation::Block},
      {"http://other.example/", StudioNavigation::Block},
      {"javascript:alert(1)", StudioNavigation::Block},
      {"data:text/html,x", StudioNavigation::Block},
      {"", StudioNavigation::Block},
  };
  for (const auto& c : cases) EXPECT_EQ(app::classify_new_window_request(c.target, *studio), c.verdict) << c.target;

  auto local = uc::Url::parse("http://127.0.0.1:3000/");
  ASSERT_TRUE(local.ok());
  // A local http studio's own origin likewise opens externally when requested as a new window.
  EXPECT_EQ(app::classify_new_window_request("http://127.0.0.1:3000/x", *local), StudioNavigation::OpenExternally);
}

}  // namespace
