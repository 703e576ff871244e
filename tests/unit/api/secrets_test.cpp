// The client's secrets hidden in what it quotes of an outside text, and a
// refused answer quoted as one bounded line.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/api/client.hpp"
#include "core/api/proxy.hpp"
#include "core/api/secrets.hpp"
#include "core/api/url.hpp"

namespace {

TEST(Secrets, GoAsWholeWordsAndVisibly) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string shown;
  };
  const Case cases[] = {
      {"Authorization: Bearer tok.en-42\r\nAccept: */*", {"tok.en-42"}, "Authorization: Bearer [hidden]\r\nAccept: */*"},
      // Short or long, a secret inside a longer word is another word.
      {"user ab, password cd, scrabble", {"ab", "cd"}, "user [hidden], password [hidden], scrabble"},
      {"x studstudioio y, studio_x, studio9", {"studio"}, "x studstudioio y, studio_x, studio9"},
      {"Could not resolve proxy: username.lan", {"user"}, "Could not resolve proxy: username.lan"},
      {"Geheimnis\xc3\x9f", {"Geheimnis"}, "Geheimnis\xc3\x9f"},
      // A full stop, a colon, a quote or a slash ends a word.
      {"the password is kestrel.", {"kestrel"}, "the password is [hidden]."},
      {"'studio:pw'@host", {"studio:pw", "studio", "pw"}, "'[hidden]'@host"},
      {"https://u:kestrel@h/", {"kestrel"}, "https://u:[hidden]@h/"},
      // A secret that begins or ends with a sign is found beside a letter.
      {"a@@b", {"@@"}, "a[hidden]b"},
      // Overlapping secrets go as one; a secret twice goes twice.
      {"x ab:cd y", {"ab:", ":cd"}, "x [hidden] y"},
      {"kestrel kestrel", {"kestrel"}, "[hidden] [hidden]"},
      // The placeholder is never searched again.
      {"hidden", {"hidden"}, "[hidden]"},
      {"nothing here", {}, "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto secrets = uc::secret_list(c.secrets);
    const std::string shown = uc::hide_secrets(c.text, secrets);
    EXPECT_EQ(shown, c.shown);
    bool held = false;
    for (const auto& s : secrets) {
      held = held || uc::holds_secret(c.text, s);
      if (std::string(uc::kHidden).find(s) == std::string::npos) {
        EXPECT_FALSE(uc::holds_secret(shown, s)) << s;
      }
    }
    EXPECT_EQ(held, shown != c.text);
  }
  EXPECT_EQ(uc::secret_list({"a", "", "abc", "ab", "abc"}), (std::vector<std::string>{"abc", "ab", "a"}));
}

TEST(Secrets, ARefusalIsQuotedAsOneLine) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"Forbidden\r\nHost: a\r\n\r\n", "Forbidden Host: a"},
      {"\r\n\t<h1>Refused</h1>\n", "<h1>Refused</h1>"},
      {"a\x01\x7f" "b", "a b"},
      {"a\xc2\x85" "b\xe2\x80\xa8" "c\xe2\x80\xa9" "d", "a b c d"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok  twice", "caf\xc3\xa9 \xe2\x80\x94 ok  twice"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uc::one_line(c.text), c.line);
  }
}

// A refused answer that quotes the request: the token and the proxy's
// credentials, in each form they were sent in, are hidden in the detail,
// which is one line of at most 300 characters, in "{status}: {detail}".
TEST(Secrets, ARefusalQuotingTheRequestShowsNoneOfThem) {
  auto proxy = uc::parse_proxy("http_proxy", "http://studio-proxy:kestrel%20%237@127.0.0.1:3128");
  ASSERT_TRUE(proxy.ok());
  // base64 of "studio-proxy:kestrel #7", as the library sends it.
  const std::string basic = "c3R1ZGlvLXByb3h5Omtlc3RyZWwgIzc=";
  ASSERT_NE(std::find(proxy->secrets.begin(), proxy->secrets.end(), basic), proxy->secrets.end());
  std::vector<std::string> forms = proxy->secrets;
  forms.push_back("test-token");
  auto secrets = std::make_shared<const std::vector<std::string>>(uc::secret_list(forms));

  const std::string head =
      "<h1>Refused</h1><pre>\r\nGET http://127.0.0.1:8000/me HTTP/1.1\r\nHost: 127.0.0.1:8000\r\n"
      "Proxy-Authorization: Basic " + basic + "\r\nAuthorization: Bearer test-token\r\n"
      "X-Seen: http://studio-proxy:kestrel%20%237@127.0.0.1:3128 studio-proxy kestrel #7\r\n</pre>\r\n";
  const std::string policy(700, '.');
  const std::string as_detail = uc::dump_json({{"detail", head}});
  for (const std::string& body : {head + policy, as_detail}) {
    SCOPED_TRACE(body);
    uc::HttpAnswer answer{403, body, true, "", secrets};
    auto me = uc::read_answer<uc::MeOut>(answer);
    ASSERT_FALSE(me.ok());
    const std::string text = me.error().text();
    EXPECT_EQ(me.error().status(), 403);
    EXPECT_EQ(text, "403 Forbidden: " + me.error().detail());
    EXPECT_EQ(text.rfind(
                  "403 Forbidden: <h1>Refused</h1><pre> GET http://127.0.0.1:8000/me HTTP/1.1 Host: 127.0.0.1:8000 "
                  "Proxy-Authorization: Basic [hidden] Authorization: Bearer [hidden] X-Seen: [hidden] [hidden] "
                  "[hidden] </pre>",
                  0),
              0u)
        << text;
    EXPECT_LE(uc::code_points(me.error().detail()).size(), uc::kDetailChars);
    for (char c : text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << text;
    for (const auto& s : forms) EXPECT_EQ(text.find(s), std::string::npos) << s << "\n" << text;
  }
}

// The cut comes after the secrets are hidden: a token that runs past the
// 300th character is not shown in part.
TEST(Secrets, ATokenAtTheCutIsNotShownInPart) {
  const std::string token = "tok0123456789abcdefghij";
  auto secrets = std::make_shared<const std::vector<std::string>>(uc::secret_list({token}));
  const std::string lead(295, 'x');
  uc::HttpAnswer answer{401, lead + " " + token + " and more", true, "", secrets};
  auto me = uc::read_answer<uc::MeOut>(answer);
  ASSERT_FALSE(me.ok());
  EXPECT_EQ(me.error().detail(), lead + " [hid");
  EXPECT_EQ(me.error().text().find("tok0"), std::string::npos) << me.error().text();
}

// A transfer's signed address, as a refusal may quote it: the request line
// straight to the storage (path and query) or through a proxy (the whole
// address as sent, without its fragment), or the address as the page names
// it. The host stays, and a bare "/" is not taken for the address.
TEST(Secrets, ATransfersAddressGoesAsItsRequestQuotesIt) {
  struct Case {
    std::string address;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/bucket/k.jpg?X-Sig=ab12&exp=9",
       "PUT /bucket/k.jpg?X-Sig=ab12&exp=9 HTTP/1.1\r\nHost: 127.0.0.1:9000\r\n/bucket/k.jpg",
       "PUT [hidden] HTTP/1.1 Host: 127.0.0.1:9000 /bucket/k.jpg"},
      {"http://127.0.0.1:9000/bucket/k.jpg?X-Sig=ab12&exp=9",
       "PUT http://127.0.0.1:9000/bucket/k.jpg?X-Sig=ab12&exp=9 HTTP/1.1",
       "PUT [hidden] HTTP/1.1"},
      // As given and as sent: the parser's serialisation, no fragment.
      {"HTTPS://Store.Example:443/a b/k?sig=1#part",
       "PUT /a%20b/k?sig=1 HTTP/1.1 Host: store.example <p>https://store.example/a%20b/k?sig=1</p> "
       "HTTPS://Store.Example:443/a b/k?sig=1#part",
       "PUT [hidden] HTTP/1.1 Host: store.example <p>[hidden]</p> [hidden]"},
      {"https://s.example/?sig=z9", "PUT /?sig=z9 HTTP/1.1 / and /", "PUT [hidden] HTTP/1.1 / and /"},
      {"https://s.example/", "PUT / HTTP/1.1 https://s.example/ a/b", "PUT / HTTP/1.1 [hidden] a/b"},
      {"https://s.example/?", "PUT /? HTTP/1.1 /?", "PUT /? HTTP/1.1 /?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto url = uc::Url::parse(c.address);
    ASSERT_TRUE(url.ok()) << url.error().text();
    const auto forms = uc::detail::address_forms(c.address, *url);
    EXPECT_EQ(forms, uc::secret_list(forms));
    EXPECT_EQ(uc::shown_detail(c.text, forms), c.shown);
  }
}

}  // namespace
