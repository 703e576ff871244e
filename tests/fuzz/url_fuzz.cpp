// The URL parser and the proxy settings read with it. The first byte picks
// what to do with the rest: parse it alone, resolve it against a fixed base,
// feed it to a setter, check it as the service's origin, read it as a proxy
// setting, or take a proxy setting's credentials out of a message. A parsed
// URL serialises to text that parses to the same URL (the Standard's round
// trip), and as a transfer's address goes from the request lines a refusal
// quotes; a proxy setting's refusal holds nothing of its value; a usable one
// gives an address without credentials, and no message keeps a credential.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/api/proxy.hpp"
#include "core/api/secrets.hpp"
#include "core/api/url.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// An http or https address as a transfer's refusal quotes it, in the
// request line straight to the server and through a proxy: none of its
// forms is left standing in what is shown.
void quoted_transfer(const uc::Url& u) {
  if (u.scheme() != "http" && u.scheme() != "https") return;
  std::string target = u.pathname() + (u.query() ? "?" + *u.query() : "");
  std::string sent = u.href();
  if (u.fragment()) sent.resize(sent.size() - 1 - u.fragment()->size());
  const auto forms = uc::detail::address_forms(u.href(), u);
  const std::string shown = uc::shown_detail(
      "PUT " + target + " HTTP/1.1\r\nPUT " + sent + " HTTP/1.1\r\nHost: " + u.host_and_port(), forms);
  FUZZ_CHECK(shown.rfind(target == "/" || target == "/?" ? "PUT " + target + " " : "PUT [hidden] ", 0) == 0, shown);
  for (const auto& form : forms) FUZZ_CHECK(!uc::holds_secret(shown, form), form + "\n" + shown);
}

void round_trip(const uc::Url& u) {
  const std::string href = u.href();
  auto again = uc::Url::parse(href);
  FUZZ_CHECK(again.ok(), href + "\n" + again.error().text());
  FUZZ_CHECK(again->href() == href, href + "\n" + again->href());
  (void)u.origin();
  (void)u.host_and_port();
  (void)u.port_or_default();
  (void)u.pathname();
  (void)u.search();
  (void)u.hash();
  quoted_transfer(u);
}

void proxy_setting(std::string_view value) {
  auto p = uc::parse_proxy("HTTPS_PROXY", value);
  if (!p.ok()) {
    // One of the two fixed texts, whatever the value.
    const std::string text = p.error().text();
    FUZZ_CHECK(text == uc::parse_proxy("HTTPS_PROXY", "http://[").error().text() ||
                   text == uc::parse_proxy("HTTPS_PROXY", "htps://x").error().text(),
               text);
    return;
  }
  const std::string address = p->address();
  FUZZ_CHECK(address.find('@') == std::string::npos, address);
  FUZZ_CHECK(p->user.find('\0') == std::string::npos && p->password.find('\0') == std::string::npos, address);
  // The address alone reads back as itself, without credentials.
  auto again = uc::parse_proxy("HTTPS_PROXY", address);
  FUZZ_CHECK(again.ok(), address + "\n" + again.error().text());
  FUZZ_CHECK(again->address() == address && !again->has_credentials(), address + "\n" + again->address());
}

// Whether `secret` could be read in the program's own words put into a
// message: the placeholder, or the name the proxy is given, in part.
bool in_own_words(const std::string& secret) {
  for (const std::string own : {std::string(uc::kHidden), std::string("the proxy set by all_proxy")}) {
    if (own.find(secret) != std::string::npos) return true;
    for (size_t k = 1; k < secret.size() && k <= own.size(); ++k)
      if (own.compare(0, k, secret, secret.size() - k, k) == 0 || own.compare(own.size() - k, k, secret, 0, k) == 0)
        return true;
  }
  return false;
}

// A message in which no form of the credentials stands as a word of its
// own, but in the program's own words.
void message_without_proxy(std::string_view input) {
  const size_t nl = input.find('\n');
  if (nl == std::string_view::npos) return;
  auto p = uc::parse_proxy("all_proxy", input.substr(0, nl));
  if (!p.ok()) return;
  const std::string message = std::string(input.substr(nl + 1)) + " " + p->user + " " + p->password;
  const std::string text = uc::without_proxy(message, *p);
  for (const auto& secret : p->secrets)
    FUZZ_CHECK(in_own_words(secret) || !uc::holds_secret(text, secret), secret + "\n" + text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const uc::Url base = *uc::Url::parse("https://user:pw@studio.example:8443/a/b/c?q=1#frag");
  switch (data[0] % 12) {
    case 10:
      proxy_setting(input);
      break;
    case 11:
      message_without_proxy(input);
      break;
    case 0:
    case 1: {
      auto u = uc::Url::parse(input);
      if (u.ok()) round_trip(*u);
      break;
    }
    case 2:
    case 3: {
      auto u = base.join(input);
      if (u.ok()) round_trip(*u);
      break;
    }
    case 4: {
      auto origin = uc::normalize_api_origin(input);
      if (origin.ok()) {
        auto u = uc::Url::parse(*origin);
        FUZZ_CHECK(u.ok(), *origin);
        FUZZ_CHECK(uc::normalize_api_origin(*origin).ok(), *origin);
      }
      break;
    }
    default: {
      uc::Url u = base;
      switch (data[0] % 12) {
        case 5: u.set_host(input); break;
        case 6: u.set_hostname(input); break;
        case 7: u.set_port(input); break;
        case 8: u.set_pathname(input); break;
        default:
          u.set_search(input);
          u.set_hash(input);
          break;
      }
      round_trip(u);
      break;
    }
  }
  return 0;
}
