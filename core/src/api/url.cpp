#include "core/api/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "common/text.hpp"

namespace uc {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-encode sets, as predicates on one byte. Every byte of a non-ASCII
// code point is above 0x7E and so in every set.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool in_fragment_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= ']') || c == '|';
}

template <class Pred>
void percent_encode_byte(std::string& out, unsigned char c, Pred in_set) {
  static const char* kHex = "0123456789ABCDEF";
  if (in_set(c)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else {
    out += static_cast<char>(c);
  }
}

template <class Pred>
std::string percent_encode(std::string_view s, Pred in_set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode_byte(out, static_cast<unsigned char>(c), in_set);
  return out;
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_cp(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_cp(unsigned char c) {
  return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- hosts ----

// Parses one IPv4 number; nullopt on failure. Values are saturated so that
// an oversized part still fails the range checks.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    if (v < (uint64_t{1} << 40)) v = v * radix + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      break;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((ipv4 >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

Result<std::string> parse_ipv6(std::string_view in) {
  const Error bad("invalid IPv6 address");
  std::array<uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  size_t p = 0;
  auto c_at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (c_at(p) == ':') {
    if (c_at(p + 1) != ':') return bad;
    p += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c_at(p) != kEof) {
    if (piece_index == 8) return bad;
    if (c_at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && c_at(p) != kEof && is_hex(c_at(p))) {
      value = value * 16 + hex_value(c_at(p));
      ++p;
      ++length;
    }
    if (c_at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      if (piece_index > 6) return bad;
      int numbers_seen = 0;
      while (c_at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c_at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (c_at(p) == kEof || !is_digit(c_at(p))) return bad;
        while (c_at(p) != kEof && is_digit(c_at(p))) {
          int number = c_at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return bad;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return bad;
          ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (c_at(p) == ':') {
      ++p;
      if (c_at(p) == kEof) return bad;
    } else if (c_at(p) != kEof) {
      return bad;
    }
    address[piece_index] = static_cast<uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return bad;
  }
  // Serialise: the first longest run of two or more zero pieces is compressed.
  int best_start = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best_start == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

Result<std::string> parse_opaque_host(std::string_view s) {
  for (char c : s)
    if (c != '%' && is_forbidden_host_cp(static_cast<unsigned char>(c)))
      return Error("invalid domain character");
  return percent_encode(s, in_c0_control_set);
}

Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool has_xn = false;
  for (auto label : split_dots(domain))
    if (label.size() >= 4 && equals_ignore_ascii_case(label.substr(0, 4), "xn--")) has_xn = true;
  if (ascii && !has_xn) return ascii_lower(domain);
  // libidn2 takes a C string: a NUL would cut the name short and leave a
  // different, valid host. NUL is a forbidden domain code point anyway.
  if (domain.find('\0') != std::string::npos) return Error("invalid domain character");
  // IDNA with UTS #46 mapping, non-transitional. Empty labels (a trailing
  // dot) are kept as they are, as the Standard keeps them.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) {
    // libidn2 refuses names that UTS #46 without STD3 rules lets through
    // only in corner cases; a refusal counts as an invalid name.
    return Error("invalid international domain name");
  }
  std::string result(out);
  idn2_free(out);
  if (result.empty()) return Error("invalid international domain name");
  return ascii_lower(result);
}

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return Error("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  for (char c : *ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(c))) return Error("invalid domain character");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- the basic URL parser ----

enum class State {
  SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
  RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host,
  Hostname, Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  None,
};

class UrlParser {
 public:
  // Runs the parser over `input` into `url`. With `override_state` the run
  // is a setter's: it starts in that state and stops early as the Standard
  // says. Returns an error on failure (the URL may then be half-changed; the
  // setters work on a copy).
  static Status run(std::string_view raw, Url& url, const Url* base, State override_state) {
    bool has_override = override_state != State::None;
    std::string input;
    {
      std::string_view s = raw;
      if (!has_override) {
        while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
        while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
      }
      input.reserve(s.size());
      for (char c : s)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
      if (!is_valid_utf8(input)) input = lossy_utf8(input);
    }
    State state = has_override ? override_state : State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const size_t n = input.size();
    auto c_at = [&](long i) -> int {
      return (i >= 0 && static_cast<size_t>(i) < n) ? static_cast<unsigned char>(input[i]) : kEof;
    };
    auto special = [&]() { return is_special_scheme(url.scheme_); };

    for (long p = 0;; ++p) {
      int c = c_at(p);
      switch (state) {
        case State::SchemeStart:
          if (c != kEof && is_alpha(c)) {
            buffer += ascii_lower(static_cast<char>(c));
            state = State::Scheme;
          } else if (!has_override) {
            state = State::NoScheme;
            --p;
          } else {
            return Error("invalid scheme");
          }
          break;

        case State::Scheme:
          if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
            buffer += ascii_lower(static_cast<char>(c));
          } else if (c == ':') {
            url.scheme_ = buffer;
            buffer.clear();
            if (url.scheme_ == "file") {
              state = State::File;
            } else if (special() && base && base->scheme_ == url.scheme_) {
              state = State::SpecialRelativeOrAuthority;
            } else if (special()) {
              state = State::SpecialAuthoritySlashes;
            } else if (c_at(p + 1) == '/') {
              state = State::PathOrAuthority;
              ++p;
            } else {
              url.opaque_path_ = true;
              url.opaque_.clear();
              state = State::OpaquePath;
            }
          } else if (!has_override) {
            buffer.clear();
            state = State::NoScheme;
            p = -1;
          } else {
            return Error("invalid scheme");
          }
          break;

        case State::NoScheme:
          if (!base) return Error("relative URL without a base");
          if (base->opaque_path_ && c != '#') return Error("relative URL with a cannot-be-a-base base");
          if (base->opaque_path_ && c == '#') {
            url.scheme_ = base->scheme_;
            url.opaque_path_ = true;
            url.opaque_ = base->opaque_;
            url.query_ = base->query_;
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (base->scheme_ != "file") {
            state = State::Relative;
            --p;
          } else {
            state = State::File;
            --p;
          }
          break;

        case State::SpecialRelativeOrAuthority:
          if (c == '/' && c_at(p + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::Relative;
            --p;
          }
          break;

        case State::PathOrAuthority:
          if (c == '/') {
            state = State::Authority;
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::Relative:
          url.scheme_ = base->scheme_;
          if (c == '/') {
            state = State::RelativeSlash;
          } else if (special() && c == '\\') {
            state = State::RelativeSlash;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              url.query_.reset();
              shorten_path(url);
              state = State::Path;
              --p;
            }
          }
          break;

        case State::RelativeSlash:
          if (special() && (c == '/' || c == '\\')) {
            state = State::SpecialAuthorityIgnoreSlashes;
          } else if (c == '/') {
            state = State::Authority;
          } else {
            url.username_ = base->username_;
            url.password_ = base->password_;
            url.host_ = base->host_;
            url.port_ = base->port_;
            state = State::Path;
            --p;
          }
          break;

        case State::SpecialAuthoritySlashes:
          if (c == '/' && c_at(p + 1) == '/') {
            state = State::SpecialAuthorityIgnoreSlashes;
            ++p;
          } else {
            state = State::SpecialAuthorityIgnoreSlashes;
            --p;
          }
          break;

        case State::SpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::Authority;
            --p;
          }
          break;

        case State::Authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char bc : buffer) {
              if (bc == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode_byte(password_token_seen ? url.password_ : url.username_,
                                  static_cast<unsigned char>(bc), in_userinfo_set);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return Error("empty host");
            p -= static_cast<long>(buffer.size()) + 1;
            buffer.clear();
            state = State::Host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Host:
        case State::Hostname:
          if (has_override && url.scheme_ == "file") {
            --p;
            state = State::FileHost;
          } else if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return Error("empty host");
            if (has_override && override_state == State::Hostname) return Error("port in hostname");
            auto host = parse_host(buffer, !special());
            if (!host) return std::move(host).error();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::Port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
            --p;
            if (special() && buffer.empty()) return Error("empty host");
            if (has_override && buffer.empty() &&
                (!url.username_.empty() || !url.password_.empty() || url.port_)) {
              return Error("empty host");
            }
            auto host = parse_host(buffer, !special());
            if (!host) return std::move(host).error();
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::PathStart;
            if (has_override) return {};
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::Port:
          if (c != kEof && is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\') ||
                     has_override) {
            if (!buffer.empty()) {
              uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<uint32_t>(d - '0');
                if (port > 65535) return Error("invalid port number");
              }
              auto dflt = default_port(url.scheme_);
              if (dflt && *dflt == port) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<uint16_t>(port);
              }
              buffer.clear();
            }
            if (has_override) return {};
            state = State::PathStart;
            --p;
          } else {
            return Error("invalid port number");
          }
          break;

        case State::File:
          url.scheme_ = "file";
          url.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::FileSlash;
          } else if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.path_ = base->path_;
            url.query_ = base->query_;
            if (c == '?') {
              url.query_ = std::string();
              state = State::Query;
            } else if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            } else if (c != kEof) {
              url.query_.reset();
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(p))) {
                shorten_path(url);
              } else {
                url.path_.clear();
              }
              state = State::Path;
              --p;
            }
          } else {
            state = State::Path;
            --p;
          }
          break;

        case State::FileSlash:
          if (c == '/' || c == '\\') {
            state = State::FileHost;
          } else {
            if (base && base->scheme_ == "file") {
              url.host_ = base->host_;
              if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)) &&
                  !base->path_.empty() && is_normalized_windows_drive_letter(base->path_[0])) {
                url.path_.push_back(base->path_[0]);
              }
            }
            state = State::Path;
            --p;
          }
          break;

        case State::FileHost:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            if (!has_override && is_windows_drive_letter(buffer)) {
              state = State::Path;
            } else if (buffer.empty()) {
              url.host_ = std::string();
              if (has_override) return {};
              state = State::PathStart;
            } else {
              auto host = parse_host(buffer, !special());
              if (!host) return std::move(host).error();
              if (*host == "localhost") host = std::string();
              url.host_ = std::move(*host);
              if (has_override) return {};
              buffer.clear();
              state = State::PathStart;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::PathStart:
          if (special()) {
            state = State::Path;
            if (c != '/' && c != '\\') --p;
          } else if (!has_override && c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (!has_override && c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            state = State::Path;
            if (c != '/') --p;
          } else if (has_override && !url.host_) {
            url.path_.emplace_back();
          }
          break;

        case State::Path:
          if (c == kEof || c == '/' || (special() && c == '\\') || (!has_override && (c == '?' || c == '#'))) {
            bool slash = c == '/' || (special() && c == '\\');
            if (is_double_dot(buffer)) {
              shorten_path(url);
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url.path_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url.path_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url.query_ = std::string();
              state = State::Query;
            }
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            }
          } else {
            percent_encode_byte(buffer, static_cast<unsigned char>(c), in_path_set);
          }
          break;

        case State::OpaquePath:
          if (c == '?') {
            url.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            percent_encode_byte(url.opaque_, static_cast<unsigned char>(c), in_c0_control_set);
          }
          break;

        case State::Query:
          if ((!has_override && c == '#') || c == kEof) {
            if (!url.query_) url.query_ = std::string();
            if (special()) {
              *url.query_ += percent_encode(buffer, in_special_query_set);
            } else {
              *url.query_ += percent_encode(buffer, in_query_set);
            }
            buffer.clear();
            if (c == '#') {
              url.fragment_ = std::string();
              state = State::Fragment;
            }
          } else if (c != kEof) {
            buffer += static_cast<char>(c);
          }
          break;

        case State::Fragment:
          if (c != kEof) {
            if (!url.fragment_) url.fragment_ = std::string();
            percent_encode_byte(*url.fragment_, static_cast<unsigned char>(c), in_fragment_set);
          }
          break;

        case State::None:
          return Error("invalid parser state");
      }
      if (c == kEof && p >= static_cast<long>(n)) break;
    }
    return {};
  }

  static void shorten_path(Url& url) {
    if (url.scheme_ == "file" && url.path_.size() == 1 && is_normalized_windows_drive_letter(url.path_[0]))
      return;
    if (!url.path_.empty()) url.path_.pop_back();
  }

  static void strip_trailing_spaces_from_opaque_path(Url& url) {
    if (!url.opaque_path_ || url.fragment_ || url.query_) return;
    while (!url.opaque_.empty() && url.opaque_.back() == ' ') url.opaque_.pop_back();
  }

  static bool set(Url& url, std::string_view value, State state) {
    Url copy = url;
    if (!run(value, copy, nullptr, state)) return false;
    url = std::move(copy);
    return true;
  }

  // The query and fragment setters: an empty value removes the part, one
  // leading marker is dropped, and the rest is parsed into a fresh part.
  static bool set_marked_part(Url& url, std::string_view value, char marker,
                              std::optional<std::string> Url::*part, State state) {
    if (value.empty()) {
      (url.*part).reset();
      strip_trailing_spaces_from_opaque_path(url);
      return true;
    }
    if (value.front() == marker) value.remove_prefix(1);
    Url copy = url;
    copy.*part = std::string();
    if (!run(value, copy, nullptr, state)) return false;
    url = std::move(copy);
    return true;
  }

  friend class Url;
};

// ---- Url ----

Result<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  Status st = UrlParser::run(input, url, base, State::None);
  if (!st) return std::move(st).error();
  return url;
}

Result<Url> Url::join(std::string_view reference) const { return parse(reference, this); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& seg : path_) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += "@";
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp") {
    std::string out = scheme_ + "://" + host_.value_or("");
    if (port_) out += ":" + std::to_string(*port_);
    return out;
  }
  return "null";
}

std::string Url::host_and_port() const {
  if (!host_) return "";
  if (port_) return *host_ + ":" + std::to_string(*port_);
  return *host_;
}

std::string Url::port_text() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::search() const {
  if (!query_ || query_->empty()) return "";
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return "";
  return "#" + *fragment_;
}

bool Url::set_host(std::string_view value) {
  if (opaque_path_) return false;
  return UrlParser::set(*this, value, State::Host);
}

bool Url::set_hostname(std::string_view value) {
  if (opaque_path_) return false;
  return UrlParser::set(*this, value, State::Hostname);
}

bool Url::set_port(std::string_view value) {
  if (!host_ || host_->empty() || scheme_ == "file") return false;
  if (value.empty()) {
    port_.reset();
    return true;
  }
  return UrlParser::set(*this, value, State::Port);
}

bool Url::set_pathname(std::string_view value) {
  if (opaque_path_) return false;
  Url copy = *this;
  copy.path_.clear();
  if (!UrlParser::run(value, copy, nullptr, State::PathStart)) return false;
  *this = std::move(copy);
  return true;
}

bool Url::set_search(std::string_view value) {
  return UrlParser::set_marked_part(*this, value, '?', &Url::query_, State::Query);
}

bool Url::set_hash(std::string_view value) {
  return UrlParser::set_marked_part(*this, value, '#', &Url::fragment_, State::Fragment);
}

// ---- the API origin rule ----

Result<std::string> normalize_api_origin(std::string_view address) {
  auto parsed = Url::parse(address);
  if (!parsed) return std::move(parsed).error().context(kInvalidApiUrl);
  const Url& url = *parsed;
  std::string host = url.hostname();
  bool local = host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
  bool scheme_ok = url.scheme() == "https" || (url.scheme() == "http" && local);
  std::string path = url.pathname();
  bool clean = url.username().empty() && url.password().empty() && !url.query() && !url.fragment() &&
               (path == "/" || path.empty());
  if (!scheme_ok || !clean) return Error(kUseHttpsOrigin);
  std::string out = url.href();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace uc
