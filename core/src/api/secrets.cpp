#include "core/api/secrets.hpp"

#include <algorithm>
#include <utility>

namespace uc {
namespace {

// A character that runs a word on: a secret joined to one is part of a
// longer word, not itself. Bytes of characters outside ASCII count as
// letters.
bool word_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x80;
}

bool stands_alone(std::string_view text, size_t pos, std::string_view secret) {
  const size_t end = pos + secret.size();
  const bool left = pos == 0 || !(word_byte(text[pos - 1]) && word_byte(secret.front()));
  const bool right = end == text.size() || !(word_byte(text[end]) && word_byte(secret.back()));
  return left && right;
}

// The length of the line-breaking or control character at text[i], 0 when
// there is none: C0 and DEL, C1 (U+0080 to U+009F) and U+2028, U+2029.
size_t control_at(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = b(i);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && b(i + 1) >= 0x80 && b(i + 1) <= 0x9F) return 2;
  if (c == 0xE2 && b(i + 1) == 0x80 && (b(i + 2) == 0xA8 || b(i + 2) == 0xA9)) return 3;
  return 0;
}

}  // namespace

std::vector<std::string> secret_list(std::vector<std::string> forms) {
  std::erase(forms, std::string());
  std::sort(forms.begin(), forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

bool holds_secret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return false;
  for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string_view::npos; ++pos)
    if (stands_alone(text, pos, secret)) return true;
  return false;
}

std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  // Every occurrence first, then the text once: a kHidden put in is never
  // searched again, and two secrets that overlap (one ends where the other
  // begins) leave no piece of either between two placeholders.
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t pos = 0; (pos = text.find(secret, pos)) != std::string_view::npos; ++pos)
      if (stands_alone(text, pos, secret)) spans.emplace_back(pos, pos + secret.size());
  }
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t i = 0; i < spans.size();) {
    auto [from, to] = spans[i];
    for (++i; i < spans.size() && spans[i].first < to; ++i) to = std::max(to, spans[i].second);
    out.append(text.substr(done, from - done));
    out.append(kHidden);
    done = to;
  }
  out.append(text.substr(done));
  return out;
}

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    if (size_t n = control_at(text, i)) {
      gap = !out.empty();
      i += n;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += text[i++];
  }
  return out;
}

}  // namespace uc
