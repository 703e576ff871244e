/*
 * Works out the address the window `main` opens and which addresses count as the program's own.
 * The embedded origin always counts, and so does the origin of the development server when one is
 * set. build_app_context computes the security policy once from the asset table, so every response
 * reuses the same string.
 */
#include "src/shell/app_context.hpp"

#include "src/app/setup.hpp"

namespace app {

std::string AppContext::start_uri() const {
  if (!dev_url.empty()) return dev_url;
  // With no development server the page comes from the embedded origin, for example kPageOrigin +
  // "/index.html" for the default page.
  return std::string(kPageOrigin) + "/" + main.page;
}

namespace {
// "scheme://host[:port]/" of an absolute address, or empty.
std::string origin_prefix(std::string_view uri) {
  auto sep = uri.find("://");
  // An address with no "://", or with "://" at the very start, has no scheme and so no origin to
  // compare.
  if (sep == std::string_view::npos || sep == 0) return {};
  auto end = uri.find_first_of("/?#", sep + 3);
  std::string_view authority = uri.substr(sep + 3, end == std::string_view::npos ? end : end - sep - 3);
  // An empty authority, or one holding '@' (user info), yields no prefix, so such an address
  // matches nothing.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  return std::string(uri.substr(0, sep + 3)) + std::string(authority) + "/";
}
}  // namespace

bool AppContext::is_own_uri(std::string_view uri) const {
  // An exact prefix: "tarvix://localhost.example/" or
  // "tarvix://localhost@x/" do not pass.
  std::string own = std::string(kPageOrigin) + "/";
  if (uri.substr(0, own.size()) == own) return true;
  if (!dev_url.empty()) {
    std::string dev = origin_prefix(dev_url);
    if (!dev.empty() && uri.substr(0, dev.size()) == dev) return true;
  }
  return false;
}

AppContext build_app_context(const AssetTable& assets, std::span<const unsigned char> icon_png, std::string dev_url) {
  AppContext ctx;
  ctx.identifier = kAppIdentifier;
  ctx.assets = &assets;
  ctx.csp = content_security_policy(assets);
  ctx.icon_png = icon_png;
  ctx.dev_url = std::move(dev_url);
  return ctx;
}

}  // namespace app
