// A URL parser following the WHATWG URL Standard, for the addresses this
// program handles: the API origin, the studio address and the addresses the
// studio window navigates to, and the upload addresses the service hands out.
//
// It implements the basic URL parser (special and non-special schemes, IPv4
// and IPv6 hosts, opaque hosts and paths, file URLs, relative resolution),
// serialisation, the origin, and the setters for host, hostname, port,
// pathname, search and hash. The character encoding is always UTF-8. Domain
// names outside ASCII go through IDNA (UTS #46, non-transitional) by libidn2.
//
// Node's `URL` class is the reference its unit tests compare against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace uc {

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when given.
  // The error's message names the problem ("relative URL without a base",
  // "empty host", "invalid port number", ...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // Resolves `reference` against this URL (`new URL(reference, this)`).
  Result<Url> join(std::string_view reference) const;

  // The whole URL as text (`href`).
  std::string href() const;
  // ASCII serialisation of the origin: "scheme://host[:port]" for http,
  // https, ws, wss and ftp; blob URLs take the origin of their inner URL when
  // that is http or https; every other URL has the opaque origin "null".
  std::string origin() const;

  const std::string& scheme() const { return scheme_; }  // lower case, no ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (an IPv6 address in brackets); absent for URLs
  // without an authority such as "mailto:x". May be empty (file URLs).
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; absent when missing or equal to the scheme's default.
  std::optional<uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port.
  std::optional<uint16_t> port_or_default() const;
  bool has_opaque_path() const { return opaque_path_; }
  // `pathname`: "/a/b", or the opaque path itself.
  std::string pathname() const;
  // Absent when there is no "?" at all; present and empty for a bare "?".
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  // The JavaScript getters, as Node returns them.
  std::string protocol() const { return scheme_ + ":"; }
  std::string hostname() const { return host_.value_or(""); }
  std::string host_and_port() const;  // `host`
  std::string port_text() const;      // `port`: "" or the number
  std::string search() const;         // "" or "?query" ("" for a bare "?")
  std::string hash() const;           // "" or "#fragment"

  // Setters with the Standard's semantics. Each returns whether the URL was
  // changed by the value; a refused value (for example an empty host on a
  // special URL) leaves the URL as it was and returns false.
  bool set_host(std::string_view value);
  bool set_hostname(std::string_view value);
  bool set_port(std::string_view value);
  bool set_pathname(std::string_view value);
  bool set_search(std::string_view value);
  bool set_hash(std::string_view value);

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;             // the path when opaque_path_
  std::vector<std::string> path_;  // segments otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The Standard's percent-decode: each "%" and two hex digits becomes that
// byte; any other "%" stays as it is.
std::string percent_decode(std::string_view s);

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80,
// "wss" 443, "ftp" 21); absent for any other scheme.
std::optional<uint16_t> default_port(std::string_view scheme);

// The origin rule for the web service's address: an https origin with any
// host, or http on localhost / 127.0.0.1 / [::1]; no credentials, query,
// fragment or path. Gives the origin's serialisation without a trailing "/".
Result<std::string> normalize_api_origin(std::string_view address);

// The texts of the origin rule's refusals.
inline constexpr const char* kInvalidApiUrl = "invalid API URL";
inline constexpr const char* kUseHttpsOrigin =
    "Use an HTTPS API origin. HTTP is allowed only on localhost for development.";

}  // namespace uc
