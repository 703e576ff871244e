#include "core/api/proxy.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>

#include "common/text.hpp"
#include "core/api/secrets.hpp"
#include "core/api/url.hpp"

namespace uc {
namespace {

Error unusable(std::string_view variable) {
  return Error("The proxy setting " + std::string(variable) +
               " is not a usable proxy address; write it as http://host:port, or as "
               "http://user:password@host:port with any : @ / ? # or % in the user name or password "
               "percent-encoded");
}

Error unusable_scheme(std::string_view variable) {
  return Error("The proxy setting " + std::string(variable) +
               " is not a usable proxy address; its scheme must be http, https, socks4, socks4a, socks5 or "
               "socks5h");
}

// The schemes the HTTP library speaks to a proxy ("socks" is its old name
// for socks4).
std::optional<std::string> proxy_scheme(std::string_view written) {
  std::string s = ascii_lower(written);
  if (s == "socks") return "socks4";
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (s == known) return s;
  return std::nullopt;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "%2f" and "%2F": the two spellings of the same encoding.
std::string hex_case(std::string s, bool upper) {
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%')
      for (size_t k = i + 1; k <= i + 2; ++k)
        s[k] = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[k]))) : ascii_lower(s[k]);
  return s;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' ||
         c == ':' || c == '[' || c == ']' || static_cast<unsigned char>(c) >= 0x80;
}

// The Basic form the library sends the credentials in: "user:password",
// base64.
std::string basic_form(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

struct Found {
  std::string name;
  std::string value;
};

std::optional<Found> first_set(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v && *v) return Found{name, v};
  }
  return std::nullopt;
}

}  // namespace

std::string Proxy::address() const { return scheme + "://" + host + ":" + std::to_string(port); }

Result<Proxy> parse_proxy(std::string_view variable, std::string_view value) {
  // A value without a scheme is an http proxy, as the HTTP library takes it.
  std::string text(trim_ascii(value));
  size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) {
    text = "http://" + text;
    scheme_end = 4;
  }
  auto scheme = proxy_scheme(text.substr(0, scheme_end));
  if (!scheme) return unusable_scheme(variable);
  // Every proxy's authority is read as an http address's, so that a socks
  // proxy's host name too is a host name (international names in their
  // ASCII form) rather than a URL's opaque host.
  text = "http" + text.substr(scheme_end);
  scheme_end = 4;
  auto url = Url::parse(text);
  if (!url || !url->host() || url->host()->empty()) return unusable(variable);

  Proxy p;
  p.variable = std::string(variable);
  p.scheme = *scheme;
  p.host = *url->host();
  p.user = percent_decode(url->username());
  p.password = percent_decode(url->password());
  // The library's options take C strings: a NUL would cut a credential short.
  if (p.user.find('\0') != std::string::npos || p.password.find('\0') != std::string::npos) return unusable(variable);

  // The authority as written: "user:password@host:port", up to the path.
  const size_t authority_start = scheme_end + 3;
  size_t authority_end = authority_start;
  while (authority_end < text.size() && text[authority_end] != '/' && text[authority_end] != '?' &&
         text[authority_end] != '#' && text[authority_end] != '\\')
    ++authority_end;
  const std::string authority = text.substr(authority_start, authority_end - authority_start);
  const size_t at = authority.rfind('@');
  const std::string host_port = at == std::string::npos ? authority : authority.substr(at + 1);

  // The parser drops a port equal to the scheme's default; the library,
  // given none, would use its own default instead.
  size_t close = host_port.empty() || host_port.front() != '[' ? 0 : host_port.find(']');
  size_t colon = close == std::string::npos ? std::string::npos : host_port.find(':', close);
  bool port_written = colon != std::string::npos && all_digits(trim_ascii(host_port.substr(colon + 1)));
  if (url->port()) p.port = *url->port();
  else if (port_written) p.port = url->port_or_default().value_or(0);
  else p.port = p.scheme == "https" ? 443 : 1080;
  if (p.port == 0) return unusable(variable);

  if (p.has_credentials()) {
    std::vector<std::string> forms = {std::string(value), p.user + ":" + p.password, p.user, p.password,
                                      basic_form(p.user, p.password)};
    std::vector<std::string> encoded = {url->username(), url->password()};
    if (at != std::string::npos) {
      const std::string userinfo = authority.substr(0, at);
      const size_t colon_in = userinfo.find(':');
      encoded.push_back(userinfo);
      encoded.push_back(userinfo.substr(0, colon_in));
      if (colon_in != std::string::npos) encoded.push_back(userinfo.substr(colon_in + 1));
    }
    for (const auto& e : encoded) {
      forms.push_back(e);
      forms.push_back(hex_case(e, false));
      forms.push_back(hex_case(e, true));
    }
    p.secrets = secret_list(std::move(forms));
  }
  return p;
}

ProxySettings proxy_settings_from_environment() {
  ProxySettings out;
  // The lower case first, as the library and the tools beside it read them.
  const auto all = first_set({"all_proxy", "ALL_PROXY"});
  auto pick = [&](std::optional<Found> own) -> std::optional<Result<Proxy>> {
    if (!own) own = all;
    if (!own) return std::nullopt;
    return parse_proxy(own->name, own->value);
  };
  out.http = pick(first_set({"http_proxy", "HTTP_PROXY"}));
  out.https = pick(first_set({"https_proxy", "HTTPS_PROXY"}));
  if (auto no = first_set({"no_proxy", "NO_PROXY"})) out.no_proxy = no->value;
  return out;
}

std::string without_proxy(std::string text, const Proxy& proxy) {
  // First, so that the credentials go from the library's words only and
  // whole: the name put in below is the program's own, whatever word the
  // user name happens to be.
  text = hide_secrets(text, proxy.secrets);

  const std::string name = "the proxy set by " + proxy.variable;
  std::vector<std::string> hosts = {proxy.host};
  if (proxy.host.size() > 2 && proxy.host.front() == '[') hosts.push_back(proxy.host.substr(1, proxy.host.size() - 2));
  bool named = false;
  for (const auto& host : hosts) {
    const std::string needle = host + " port " + std::to_string(proxy.port);
    for (size_t pos = 0; (pos = text.find(needle, pos)) != std::string::npos;) {
      size_t end = pos + needle.size();
      bool whole = (pos == 0 || !name_char(text[pos - 1])) &&
                   (end == text.size() || !std::isdigit(static_cast<unsigned char>(text[end])));
      if (!whole) {
        pos = end;
        continue;
      }
      text.replace(pos, needle.size(), name);
      pos += name.size();
      named = true;
    }
  }
  // The library ends a failed connection with its code's text, which would
  // call the proxy a server.
  const std::string server = std::string(": ") + curl_easy_strerror(CURLE_COULDNT_CONNECT);
  if (named && text.size() >= server.size() && text.compare(text.size() - server.size(), server.size(), server) == 0)
    text.erase(text.size() - server.size());
  return text;
}

std::string proxy_auth_refused_text(const Proxy& proxy) {
  if (proxy.has_credentials())
    return "The proxy set by " + proxy.variable + " refused the user name and password it was given";
  return "The proxy set by " + proxy.variable +
         " asks for a user name and password; write them into the setting as http://user:password@host:port";
}

}  // namespace uc
