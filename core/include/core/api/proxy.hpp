// Proxies from the environment, read by the client itself rather than by the
// HTTP library: the library would take a user name and password from the
// proxy's address and write that address, password and all, into its error
// messages. Here the address the library gets never holds a credential (the
// credentials go through options of their own), a setting that cannot be
// used is refused naming its variable and never its value, and the library's
// messages lose every form the credentials could take (core/api/secrets.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace uc {

struct Proxy {
  std::string variable;  // the variable it came from, as spelt in the environment
  std::string scheme;    // http, https, socks4, socks4a, socks5 or socks5h
  std::string host;      // as serialised: an IPv6 address in brackets
  uint16_t port = 0;     // as written, else the HTTP library's default for the scheme
  // Percent-decoded; both empty when the setting has none.
  std::string user;
  std::string password;
  // Every form in which the setting's credentials could be written, longest
  // first: the whole value, its user information, the user name and the
  // password as written, decoded and percent-encoded, and the Basic form the
  // library sends them in (base64 of "user:password"). Empty without
  // credentials.
  std::vector<std::string> secrets;

  bool has_credentials() const { return !user.empty() || !password.empty(); }
  // "scheme://host:port": what the HTTP library is given, never a credential.
  std::string address() const;
};

// Reads one variable's value the way the HTTP library would: a value without
// "scheme://" is an http proxy; without a port, an https proxy is on 443 and
// any other on 1080. The user name and password may be percent-encoded (a
// space is taken as written). A refusal's message names `variable` and never
// any of `value`.
Result<Proxy> parse_proxy(std::string_view variable, std::string_view value);

// The proxies of this process, read once when a client is built.
struct ProxySettings {
  // For http and for https addresses: absent (a direct connection), or the
  // setting read, or why it cannot be used.
  std::optional<Result<Proxy>> http;
  std::optional<Result<Proxy>> https;
  // Handed to the HTTP library as it is: a list of host names, no secret.
  std::optional<std::string> no_proxy;
};

// http_proxy or HTTP_PROXY for http addresses, https_proxy or HTTPS_PROXY for
// https ones, else all_proxy or ALL_PROXY; no_proxy or NO_PROXY. The lower
// case is looked at first and an empty value counts as unset, as the HTTP
// library does; unlike the library, HTTP_PROXY in upper case is read too.
ProxySettings proxy_settings_from_environment();

// A message of the HTTP library with the proxy's credentials, in any form,
// hidden where they stand as words of their own (hide_secrets), and with the
// proxy's host and port ("Failed to connect to 10.0.0.1 port 3128 ...")
// called "the proxy set by {variable}", which is left as it is whatever the
// user name.
std::string without_proxy(std::string text, const Proxy& proxy);

// What a proxy's refusal of a tunnel (status 407) says: the credentials it
// was given were wrong, or it asks for some.
std::string proxy_auth_refused_text(const Proxy& proxy);

}  // namespace uc
