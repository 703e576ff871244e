// What an error text must not do to its reader: say a part of itself twice;
// and the certificates the fake studio service can serve that the client
// refuses, each with the client's whole text of its problem.
//
//   EXPECT_EQ(support::repeated_part(e.text()), "") << e.text();
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace support {

struct RefusedCertificate {
  const char* cert;     // the fake's --tls-cert
  const char* problem;  // the error's text after "network error: "
};
inline constexpr RefusedCertificate kRefusedCertificates[] = {
    {"expired", "The server's certificate has expired"},
    {"other-host", "The server's certificate is for another name"},
    {"unknown-ca", "The server's certificate was issued by an authority this computer does not trust"},
};

// The parts of an error chain's text, as ": " joins them.
inline std::vector<std::string> error_parts(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    size_t sep = text.find(": ", at);
    parts.push_back(text.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
    if (sep == std::string::npos) return parts;
    at = sep + 2;
  }
}

// A part of `text` said again by a later one, in whole or within it (ASCII
// case aside; parts under 8 characters are words rather than statements);
// empty when there is none.
inline std::string repeated_part(const std::string& text) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  auto parts = error_parts(text);
  for (auto& p : parts) p = lower(p);
  for (size_t i = 0; i < parts.size(); ++i)
    for (size_t j = i + 1; j < parts.size(); ++j) {
      const std::string& a = parts[i];
      const std::string& b = parts[j];
      if (a == b) return a;
      const std::string& shorter = a.size() < b.size() ? a : b;
      const std::string& longer = a.size() < b.size() ? b : a;
      if (shorter.size() >= 8 && longer.find(shorter) != std::string::npos) return shorter;
    }
  return "";
}

}  // namespace support
