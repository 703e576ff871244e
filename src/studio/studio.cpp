#include "src/studio/studio.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "src/state/settings.hpp"
#include "src/studio/studio_script.hpp"

namespace app {
namespace {

bool is_local_studio_host(const std::optional<std::string>& host) {
  return host && (*host == "localhost" || *host == "127.0.0.1");
}

}  // namespace

std::optional<uc::Url> check_studio_origin(std::string_view text) {
  // Surrounding Unicode whitespace is trimmed first. A parse failure gives nullopt, not an error.
  auto parsed = uc::Url::parse(uc::trim_unicode(text));
  if (!parsed.ok()) return std::nullopt;
  uc::Url url = std::move(parsed).value();
  if (url.scheme() == "https") {
    if (!url.host()) return std::nullopt;
  } else if (url.scheme() != "http" || !is_local_studio_host(url.host())) {
    return std::nullopt;
  }
  if (!url.username().empty() || !url.password().empty()) return std::nullopt;
  return url;
}

std::optional<uc::Url> derive_studio_address(std::string_view api_base) {
  auto checked = check_studio_origin(api_base);
  if (!checked || !checked->host()) return std::nullopt;
  uc::Url url = std::move(*checked);
  url.set_pathname("/");
  url.set_search("");
  url.set_hash("");
  const std::string host = *url.host();
  if (host.rfind("api.", 0) == 0) {
    if (!url.set_hostname(host.substr(4))) return std::nullopt;
    return url;
  }
  if (is_local_studio_host(url.host()) && url.port() == 8000) {
    if (!url.set_port("3000")) return std::nullopt;
    return url;
  }
  return std::nullopt;
}

std::optional<uc::Url> find_studio_address(const std::optional<std::string>& env_value,
                                           std::string_view api_base) {
  // Only an unset, blank or non-UTF-8 value falls back to derivation. A non-blank value that is
  // refused gives nullopt and is not replaced.
  if (env_value && uc::is_valid_utf8(*env_value)) {
    std::string trimmed = uc::trim_unicode(*env_value);
    if (!trimmed.empty()) return check_studio_origin(trimmed);
  }
  return derive_studio_address(api_base);
}

std::optional<std::string> studio_url_env() {
  const char* v = std::getenv(kStudioUrlEnv);
  if (!v) return std::nullopt;
  return std::string(v);
}

StudioNavigation classify_studio_navigation(const uc::Url& target, const uc::Url& studio) {
  // Ports are compared through `port_or_default` rather than as written.
  if (target.scheme() == studio.scheme() && target.host() == studio.host() &&
      target.port_or_default() == studio.port_or_default()) {
    return StudioNavigation::Stay;
  }
  const std::string& scheme = target.scheme();
  if (scheme == "about" || scheme == "blob") return StudioNavigation::Stay;
  if (scheme == "https" || scheme == "mailto" || scheme == "tel") return StudioNavigation::OpenExternally;
  if (scheme == "http" && is_local_studio_host(target.host())) return StudioNavigation::OpenExternally;
  return StudioNavigation::Block;
}

StudioNavigation classify_studio_navigation(std::string_view target, const uc::Url& studio) {
  auto parsed = uc::Url::parse(target);
  if (!parsed.ok()) return StudioNavigation::Block;
  return classify_studio_navigation(*parsed, studio);
}

StudioNavigation classify_new_window_request(std::string_view target, const uc::Url& studio) {
  auto parsed = uc::Url::parse(target);
  if (!parsed.ok()) return StudioNavigation::Block;
  const std::string& scheme = parsed->scheme();
  // A new window never opens inside the studio window. A target that would stay is opened
  // externally when it is http(s), and about:/blob: targets are blocked.
  switch (classify_studio_navigation(*parsed, studio)) {
    case StudioNavigation::OpenExternally:
      return StudioNavigation::OpenExternally;
    case StudioNavigation::Stay:
      // Same origin as the studio (https, or http on a local host), or an
      // about:/blob: address.
      return scheme == "https" || scheme == "http" ? StudioNavigation::OpenExternally : StudioNavigation::Block;
    case StudioNavigation::Block:
      break;
  }
  return StudioNavigation::Block;
}

uc::Result<StudioWindowPlan> studio_window_plan(const Settings& settings,
                                                const std::optional<std::string>& env_value) {
  auto studio = find_studio_address(env_value, settings.api_base);
  if (!studio) return uc::Error(kStudioAddressRefused);
  // An empty token counts as signed out. It picks the signed-out page and adds no startup script.
  const bool signed_in = settings.token && !settings.token->empty();
  auto page = studio->join(signed_in ? kStudioPageSignedIn : kStudioPageSignedOut);
  if (!page.ok()) return std::move(page).error();
  StudioWindowPlan plan;
  plan.page = page->href();
  plan.studio = studio->href();
  plan.origin = studio->origin();
  if (signed_in) plan.startup_script = studio_startup_script(plan.origin, *settings.token);
  return plan;
}

}  // namespace app
