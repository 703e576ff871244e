// Where the studio window goes and what it may show: the studio address
// (from TARVIX_STUDIO_URL or derived from the API origin), the page it opens
// on, and the verdict on every address the window is asked to load.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/url.hpp"
#include "common/error.hpp"
#include "src/studio/studio_windows.hpp"

namespace app {

struct Settings;

inline constexpr const char* kStudioUrlEnv = "TARVIX_STUDIO_URL";
inline constexpr const char* kStudioPageSignedIn = "dashboard";
inline constexpr const char* kStudioPageSignedOut = "login";
inline constexpr const char* kStudioAddressRefused =
    "Studio can't be opened for this server address. Check the address in Settings.";

// The verdict on one address the studio window is asked to show.
enum class StudioNavigation {
  Stay,            // the window may show it
  OpenExternally,  // hand it to the system's default handler, stay put
  Block,           // refuse it
};

// An https address with any host, or http on exactly "localhost" or
// "127.0.0.1", without credentials; path, query, fragment and port are kept.
std::optional<uc::Url> check_studio_origin(std::string_view text);

// The studio address derived from the API origin: an "api." host loses that
// prefix (port kept); local development hosts on port 8000 move to 3000; the
// path becomes "/" without query or fragment. Nothing for any other origin.
std::optional<uc::Url> derive_studio_address(std::string_view api_base);

// The studio address: TARVIX_STUDIO_URL's value (`env_value`, nothing when
// unset) when it is valid UTF-8 and not blank, checked and used unchanged
// with no fall-back; otherwise the address derived from `api_base`.
std::optional<uc::Url> find_studio_address(const std::optional<std::string>& env_value,
                                           std::string_view api_base);

// TARVIX_STUDIO_URL as the process sees it.
std::optional<std::string> studio_url_env();

StudioNavigation classify_studio_navigation(const uc::Url& target, const uc::Url& studio);
// An address that does not parse is refused.
StudioNavigation classify_studio_navigation(std::string_view target, const uc::Url& studio);

// A request for a new window never opens one: its address goes to the
// system's handler (OpenExternally) or nowhere (Block). Same-origin studio
// pages go to the handler like other web pages; about: and blob: addresses,
// which mean nothing outside this window, and everything the navigation rule
// blocks, go nowhere.
StudioNavigation classify_new_window_request(std::string_view target, const uc::Url& studio);

// Everything needed to build the studio window for these settings: the page
// ("dashboard" with a non-empty token, else "login") resolved against the
// studio address, and the start-up script when a token is handed over.
// Fails with the address message, or with the URL parser's text when the
// page does not resolve.
uc::Result<StudioWindowPlan> studio_window_plan(const Settings& settings,
                                                const std::optional<std::string>& env_value);

}  // namespace app
