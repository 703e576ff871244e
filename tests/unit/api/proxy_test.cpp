// Proxy settings as the client reads them, the library's messages without
// their credentials, and the texts of a refused certificate.
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/api/client.hpp"
#include "core/api/proxy.hpp"

namespace {

TEST(Proxy, UsableSettingsGiveAnAddressWithoutCredentialsAndTheCredentialsDecoded) {
  struct Case {
    const char* value;
    const char* address;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://proxy.lan:3128", "http://proxy.lan:3128", "", ""},
      {"proxy.lan:3128", "http://proxy.lan:3128", "", ""},
      // Without a port, the library's defaults; a written default port is kept.
      {"PROXY.lan", "http://proxy.lan:1080", "", ""},
      {"http://proxy.lan:80", "http://proxy.lan:80", "", ""},
      {"http://proxy.lan:080/", "http://proxy.lan:80", "", ""},
      {"https://proxy.lan", "https://proxy.lan:443", "", ""},
      {"https://[::1]:443", "https://[::1]:443", "", ""},
      {"HTTP://Proxy.LAN:3128/some/path?q=1#f", "http://proxy.lan:3128", "", ""},
      {"http://127.1:3128", "http://127.0.0.1:3128", "", ""},
      {"https://proxy.lan:80", "https://proxy.lan:80", "", ""},
      {"socks5://proxy.lan:80", "socks5://proxy.lan:80", "", ""},
      {"socks://10.0.0.1", "socks4://10.0.0.1:1080", "", ""},
      {"socks5h://B\xc3\xbc" "cher.example:1080", "socks5h://xn--bcher-kva.example:1080", "", ""},
      {"socks5h://u:p@[::1]:1080", "socks5h://[::1]:1080", "u", "p"},
      {"http://studio:my secret@127.0.0.1:3128", "http://127.0.0.1:3128", "studio", "my secret"},
      {"http://st%75dio:p%40ss%3Aw%23rd@h.lan:1", "http://h.lan:1", "studio", "p@ss:w#rd"},
      {"http://a@b:c@h.lan:1", "http://h.lan:1", "a@b", "c"},
      {"http://studio@h.lan:1", "http://h.lan:1", "studio", ""},
      {"studio:pw@h.lan:8080", "http://h.lan:8080", "studio", "pw"},
      {" http://h.lan:8080\n", "http://h.lan:8080", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = uc::parse_proxy("HTTPS_PROXY", c.value);
    ASSERT_TRUE(p.ok()) << p.error().text();
    EXPECT_EQ(p->address(), c.address);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
    EXPECT_EQ(p->variable, "HTTPS_PROXY");
    EXPECT_EQ(p->secrets.empty(), !p->has_credentials());
  }
}

TEST(Proxy, AnUnusableSettingIsNamedByItsVariableNeverByItsValue) {
  const std::string syntax =
      "The proxy setting https_proxy is not a usable proxy address; write it as http://host:port, or as "
      "http://user:password@host:port with any : @ / ? # or % in the user name or password percent-encoded";
  const std::string scheme =
      "The proxy setting https_proxy is not a usable proxy address; its scheme must be http, https, socks4, "
      "socks4a, socks5 or socks5h";
  struct Case {
    std::string value;
    const std::string& text;
  };
  const Case cases[] = {
      {"http://studio:pa#ss@127.0.0.1:3128", syntax},
      {"http://studio:pa?ss@127.0.0.1:3128", syntax},
      {"http://studio:kestrel@[::1", syntax},
      {"http://studio:kestrel@proxy.lan:99999", syntax},
      {"http://studio:kestrel@proxy.lan:0", syntax},
      {"http://studio:kes%00trel@proxy.lan:1", syntax},
      {"http://", syntax},
      {"", syntax},
      {"htps://studio:topsecret@proxy.lan:3128", scheme},
      {"ftp://proxy.lan:21", scheme},
      {"file:///etc/passwd", scheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto p = uc::parse_proxy("https_proxy", c.value);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST(Proxy, TheEnvironmentIsReadInEitherCaseTheLowerFirst) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                         "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  auto clear = [&] {
    for (const char* n : names) unsetenv(n);
  };
  auto variable = [](const std::optional<uc::Result<uc::Proxy>>& r) -> std::string {
    if (!r) return "direct";
    if (!r->ok()) return "refused";
    return (*r)->variable + " " + (*r)->address();
  };
  clear();
  auto none = uc::proxy_settings_from_environment();
  EXPECT_EQ(variable(none.http), "direct");
  EXPECT_EQ(variable(none.https), "direct");
  EXPECT_FALSE(none.no_proxy);

  // As the HTTP library reads them: the lower case first.
  setenv("all_proxy", "a.lan:1", 1);
  setenv("ALL_PROXY", "A.lan:1", 1);
  setenv("HTTP_PROXY", "b.lan:2", 1);
  setenv("http_proxy", "c.lan:3", 1);
  setenv("https_proxy", "", 1);  // empty: as if unset
  setenv("no_proxy", "studio.example", 1);
  setenv("NO_PROXY", "other.example", 1);
  auto s = uc::proxy_settings_from_environment();
  EXPECT_EQ(variable(s.http), "http_proxy http://c.lan:3");
  EXPECT_EQ(variable(s.https), "all_proxy http://a.lan:1");
  EXPECT_EQ(s.no_proxy.value_or(""), "studio.example");

  // The upper case when the lower is unset (HTTP_PROXY too, which the
  // library alone would not read).
  unsetenv("http_proxy");
  unsetenv("all_proxy");
  unsetenv("no_proxy");
  s = uc::proxy_settings_from_environment();
  EXPECT_EQ(variable(s.http), "HTTP_PROXY http://b.lan:2");
  EXPECT_EQ(variable(s.https), "ALL_PROXY http://a.lan:1");
  EXPECT_EQ(s.no_proxy.value_or(""), "other.example");

  setenv("HTTPS_PROXY", "htps://x", 1);
  EXPECT_EQ(variable(uc::proxy_settings_from_environment().https), "refused");
  setenv("https_proxy", "d.lan:4", 1);
  EXPECT_EQ(variable(uc::proxy_settings_from_environment().https), "https_proxy http://d.lan:4");
  clear();
}

TEST(Proxy, LibraryMessagesLoseEveryFormOfTheCredentialsAndCallTheProxyByItsVariable) {
  const std::string value = "http://st%75dio:p%40ss%2fword@127.0.0.1:3128";
  auto p = uc::parse_proxy("HTTPS_PROXY", value);
  ASSERT_TRUE(p.ok());
  // The last: base64 of "studio:p@ss/word", the form the library sends.
  const std::vector<std::string> forms = {value,        "st%75dio:p%40ss%2fword", "studio:p@ss/word", "studio",
                                          "st%75dio",   "p@ss/word",              "p%40ss%2fword",    "p%40ss%2Fword",
                                          "c3R1ZGlvOnBAc3Mvd29yZA=="};
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    std::string text = uc::without_proxy("Unsupported proxy syntax in '" + form + "'", *p);
    EXPECT_EQ(text, "Unsupported proxy syntax in '[hidden]'");
  }
  // A credential inside a longer word is another word: it stays, and so do
  // the words around it.
  EXPECT_EQ(uc::without_proxy("x studstudioio y", *p), "x studstudioio y");

  struct Case {
    std::string value;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1:3128", "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server",
       "Failed to connect to the proxy set by HTTPS_PROXY after 0 ms"},
      {"http://[::1]:3128", "Failed to connect to ::1 port 3128 after 2 ms: Couldn't connect to server",
       "Failed to connect to the proxy set by HTTPS_PROXY after 2 ms"},
      {"http://proxy.lan:3128", "Failed to connect to proxy.lan port 3128 after 20001 ms: Timeout was reached",
       "Failed to connect to the proxy set by HTTPS_PROXY after 20001 ms: Timeout was reached"},
      // Another host or port is not the proxy.
      {"127.0.0.1:3128", "Failed to connect to 127.0.0.1 port 31280 after 0 ms: Couldn't connect to server",
       "Failed to connect to 127.0.0.1 port 31280 after 0 ms: Couldn't connect to server"},
      {"127.0.0.1:3128", "Failed to connect to 27.0.0.1 port 3128 after 0 ms: Couldn't connect to server",
       "Failed to connect to 27.0.0.1 port 3128 after 0 ms: Couldn't connect to server"},
      // A credential goes only where it stands alone, and visibly.
      {"http://ab:cd@proxy.lan:1", "user ab, password cd, scrabble", "user [hidden], password [hidden], scrabble"},
      // A user name that is a word of the message: the proxy is still named,
      // and words it is only part of stay whole.
      {"http://proxy:pw@127.0.0.1:3128",
       "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server",
       "Failed to connect to the proxy set by HTTPS_PROXY after 0 ms"},
      {"http://user:pw@proxy.lan:3128", "Could not resolve proxy: username.lan",
       "Could not resolve proxy: username.lan"},
      {"http://host:pw@proxy.lan:3128", "Could not resolve host: hostname.example (proxy host)",
       "Could not resolve [hidden]: hostname.example (proxy [hidden])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " / " + c.message);
    auto proxy = uc::parse_proxy("HTTPS_PROXY", c.value);
    ASSERT_TRUE(proxy.ok());
    EXPECT_EQ(uc::without_proxy(c.message, *proxy), c.text);
  }
}

TEST(CertificateText, TheCommonProblemsInWordsAndOthersLeftToTheLibrary) {
  struct Case {
    long result;
    const char* message;
    bool at_proxy;
    const char* text;
  };
  const Case cases[] = {
      {X509_V_ERR_CERT_HAS_EXPIRED, "SSL certificate problem: certificate has expired", false,
       "The server's certificate has expired"},
      {X509_V_ERR_CERT_NOT_YET_VALID, "SSL certificate problem: certificate is not yet valid", false,
       "The server's certificate is not valid yet; check this computer's date and time"},
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "SSL certificate problem: unable to get local issuer certificate",
       false, "The server's certificate was issued by an authority this computer does not trust"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "SSL certificate problem: self-signed certificate", false,
       "The server's certificate was issued by an authority this computer does not trust"},
      {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, "SSL certificate problem: self-signed certificate in certificate chain",
       true, "The proxy's certificate was issued by an authority this computer does not trust"},
      {X509_V_ERR_UNSPECIFIED, "SSL: no alternative certificate subject name matches target host name 'a.example'",
       false, "The server's certificate is for another name"},
      {X509_V_ERR_UNSPECIFIED, "SSL: certificate subject name 'b' does not match target host name 'a.example'", true,
       "The proxy's certificate is for another name"},
      {X509_V_ERR_CERT_REVOKED, "SSL certificate problem: certificate revoked", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(uc::detail::certificate_problem(c.result, c.message, c.at_proxy), c.text);
  }
}

}  // namespace
