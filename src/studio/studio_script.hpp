// Script texts handed to the studio page. The saved token only ever enters
// them through `js_string_literal`, so no token can end the literal or the
// script early.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Local-storage key under which the studio page keeps the handed-over token.
inline constexpr std::string_view kStudioTokenKey = "lumbra_token";
// Session-storage flag that makes the start-up script run once per window.
inline constexpr std::string_view kStudioSignedInFlag = "tarvix_desktop_signed_in";

// The text as a JavaScript string literal in double quotes, safe to place
// inside a <script> element as well: line breaks, quotes, backslashes, the
// HTML-significant &, < and >, U+2028/U+2029 and every control character are
// escaped. Ill-formed UTF-8 is written as U+FFFD.
std::string js_string_literal(std::string_view text);

// Runs at document start in the studio window's top frame: on the studio
// origin only, once per session storage, it sets the session flag and stores
// the token in local storage.
std::string studio_startup_script(std::string_view studio_origin, std::string_view token);

// Removes the handed-over token from the page's local storage.
std::string studio_removal_script();

}  // namespace app
