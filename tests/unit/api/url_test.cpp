// The URL parser against Node's WHATWG implementation, and the API origin rule.
#include <gtest/gtest.h>

#include "core/api/url.hpp"

namespace {

using Sv = std::string_view;
// Literals keep their embedded NUL bytes.
#define S(lit) std::string_view(lit, sizeof(lit) - 1)
#define NO_BASE std::string_view()

struct UrlCase {
  Sv input, base;
  bool ok;
  Sv href, protocol, username, password, hostname, port, pathname, search, hash, origin;
};

struct UrlSetterCase {
  Sv url, setter, value, href;
};

#include "url_cases.inc"

std::string show(Sv s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20) out += "\\x" + std::to_string(c);
    else out += static_cast<char>(c);
  }
  return out;
}

TEST(Url, MatchesNodeOnEveryParseCase) {
  for (const auto& c : kUrlCases) {
    bool has_base = c.base.data() != nullptr;
    SCOPED_TRACE("input=" + show(c.input) + " base=" + (has_base ? show(c.base) : "(none)"));
    uc::Result<uc::Url> base = uc::Error("no base");
    if (has_base) {
      base = uc::Url::parse(c.base);
      ASSERT_TRUE(base.ok()) << base.error().text();
    }
    auto u = uc::Url::parse(c.input, has_base ? &*base : nullptr);
    ASSERT_EQ(u.ok(), c.ok) << (u.ok() ? u->href() : u.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->protocol(), c.protocol);
    EXPECT_EQ(u->username(), c.username);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port_text(), c.port);
    EXPECT_EQ(u->pathname(), c.pathname);
    EXPECT_EQ(u->search(), c.search);
    EXPECT_EQ(u->hash(), c.hash);
    EXPECT_EQ(u->origin(), c.origin);
    // A serialised URL parses back to itself.
    auto again = uc::Url::parse(u->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), u->href());
  }
}

TEST(Url, MatchesNodeOnEverySetterCase) {
  for (const auto& c : kUrlSetterCases) {
    SCOPED_TRACE(show(c.url) + " ." + show(c.setter) + " = \"" + show(c.value) + "\"");
    auto u = uc::Url::parse(c.url);
    ASSERT_TRUE(u.ok());
    std::string before = u->href();
    std::string setter(c.setter);
    bool changed;
    if (setter == "host") changed = u->set_host(c.value);
    else if (setter == "hostname") changed = u->set_hostname(c.value);
    else if (setter == "port") changed = u->set_port(c.value);
    else if (setter == "pathname") changed = u->set_pathname(c.value);
    else if (setter == "search") changed = u->set_search(c.value);
    else if (setter == "hash") changed = u->set_hash(c.value);
    else FAIL() << "unknown setter";
    EXPECT_EQ(u->href(), c.href);
    // A refused value leaves the URL exactly as it was.
    if (!changed) {
      EXPECT_EQ(u->href(), before);
    }
  }
}

TEST(Url, ParseErrorsNameTheProblem) {
  EXPECT_EQ(uc::Url::parse("example.com").error().text(), "relative URL without a base");
  EXPECT_EQ(uc::Url::parse("https://").error().text(), "empty host");
  EXPECT_EQ(uc::Url::parse("https://x:99999").error().text(), "invalid port number");
  EXPECT_EQ(uc::Url::parse("http://[::1").error().text(), "invalid IPv6 address");
  EXPECT_EQ(uc::Url::parse("http://1.2.3.256").error().text(), "invalid IPv4 address");
}

TEST(Url, SettingAnEmptyHostOnASpecialUrlIsRefused) {
  auto u = uc::Url::parse("https://api.example.com:8443/");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(u->set_host(""));
  EXPECT_EQ(u->href(), "https://api.example.com:8443/");
  EXPECT_TRUE(u->set_host("example.com"));
  EXPECT_EQ(u->href(), "https://example.com:8443/");
}

struct OriginCase {
  const char* address;
  const char* result;  // nullptr: refused with `error`
  const char* error;
};

constexpr const char* kHttps = "Use an HTTPS API origin. HTTP is allowed only on localhost for development.";

TEST(ApiOrigin, Rule) {
  const OriginCase cases[] = {
      {"https://api.example.com", "https://api.example.com", nullptr},
      {"https://api.example.com/", "https://api.example.com", nullptr},
      {"  HTTPS://API.Example.COM:443/  ", "https://api.example.com", nullptr},
      {"https://api.example.com:8443", "https://api.example.com:8443", nullptr},
      {"https://10.0.0.5", "https://10.0.0.5", nullptr},
      {"http://localhost:8000", "http://localhost:8000", nullptr},
      {"http://LOCALHOST:80/", "http://localhost", nullptr},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8000", nullptr},
      {"http://127.1:8000", "http://127.0.0.1:8000", nullptr},
      {"http://0x7f.0.0.1", "http://127.0.0.1", nullptr},
      {"http://[::1]:8000", "http://[::1]:8000", nullptr},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]", nullptr},
      {"http://api.example.com", nullptr, kHttps},
      {"http://127.0.0.2", nullptr, kHttps},
      {"http://localhost.", nullptr, kHttps},
      {"ftp://api.example.com", nullptr, kHttps},
      {"https://api.example.com/v1", nullptr, kHttps},
      {"https://api.example.com//", nullptr, kHttps},
      {"https://user@api.example.com", nullptr, kHttps},
      {"https://:pw@api.example.com", nullptr, kHttps},
      {"https://@api.example.com", "https://api.example.com", nullptr},
      {"https://api.example.com?", nullptr, kHttps},
      {"https://api.example.com/?a=1", nullptr, kHttps},
      {"https://api.example.com#", nullptr, kHttps},
      {"https://api.example.com/#x", nullptr, kHttps},
      {"mailto:x@example.com", nullptr, kHttps},
      {"api.example.com", nullptr, "invalid API URL: relative URL without a base"},
      {"", nullptr, "invalid API URL: relative URL without a base"},
      {"https://", nullptr, "invalid API URL: empty host"},
      {"https://api.example.com:99999", nullptr, "invalid API URL: invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = uc::normalize_api_origin(c.address);
    if (c.result) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.result);
    } else {
      ASSERT_FALSE(r.ok()) << *r;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(ApiOrigin, InvalidUrlKeepsTheParserMessageAsCause) {
  auto r = uc::normalize_api_origin("no-scheme");
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0], "invalid API URL");
  EXPECT_EQ(r.error().chain()[1], "relative URL without a base");
  // The HTTPS refusal has no cause.
  auto h = uc::normalize_api_origin("http://example.com");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().chain().size(), 1u);
}

}  // namespace
