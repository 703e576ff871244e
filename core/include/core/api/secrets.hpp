// The client's own secrets (the bearer token, the proxy's credentials, a
// transfer's signed address) kept out of every text it gives back. A server,
// the storage or a filtering proxy may quote the request it refused, request
// line and headers and all, in its answer; the library may quote a proxy
// setting in its messages. What the client shows of such a
// text has each secret replaced by kHidden where it stands as a word of its
// own: a secret that is also an ordinary word ("proxy", "user") leaves the
// words it is only part of alone, and a removal is seen as one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uc {

inline constexpr std::string_view kHidden = "[hidden]";

// Longest first, each once, none empty: the order hide_secrets wants, so
// that "user:password" goes whole rather than as "[hidden]:[hidden]".
std::vector<std::string> secret_list(std::vector<std::string> forms);

// Whether `secret` occurs in `text` as a word of its own: not run on by a
// letter, a digit, '_' or a byte of a character outside ASCII where its own
// first or last character is one.
bool holds_secret(std::string_view text, std::string_view secret);

// `text` with every occurrence of each of `secrets` that holds_secret would
// find replaced by kHidden; occurrences that overlap go as one.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets);

// Outside text (valid UTF-8) as one line: each run of control characters
// (C0, DEL, C1) and line or paragraph separators becomes one blank, and
// goes at either end.
std::string one_line(std::string_view text);

}  // namespace uc
