// The application context the window shell is built from: the package
// facts, the one declared window `main`, its security policy and the
// embedded assets its page is served from.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "src/shell/assets.hpp"

namespace app {

inline constexpr std::string_view kProductName = "Tarvix Studio";
inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kDescription = "Tarvix Studio for desktop";
inline constexpr std::string_view kPackageName = "lumbra-uploader";
inline constexpr std::string_view kPublisher = "lumbra";

// The page of `main` is served from memory under this scheme and host.
inline constexpr std::string_view kPageScheme = "tarvix";
inline constexpr std::string_view kPageOrigin = "tarvix://localhost";

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = std::string(kProductName);
  int width = 1040;
  int height = 720;
  int min_width = 520;
  int min_height = 560;
};

struct AppContext {
  std::string product_name = std::string(kProductName);
  std::string version = std::string(kVersion);
  std::string description = std::string(kDescription);
  std::string package_name = std::string(kPackageName);
  std::string publisher = std::string(kPublisher);
  std::string identifier;
  WindowConfig main;
  std::string csp;
  const AssetTable* assets = nullptr;
  // The 32x32 PNG set as the default window icon.
  std::span<const unsigned char> icon_png;
  // Development builds only: the page comes from this server instead of the
  // embedded assets. Empty in shipped builds.
  std::string dev_url;

  // The address the window `main` opens.
  std::string start_uri() const;
  // Whether `uri` is a page of our own (the embedded scheme, or the
  // development server of a development build). Everything else is foreign:
  // it gets no bridge, no events and cannot be navigated to.
  bool is_own_uri(std::string_view uri) const;
};

// Embedded PNG of the window icon (generated at build time).
extern const std::span<const unsigned char> kIconPng;

AppContext build_app_context(const AssetTable& assets, std::span<const unsigned char> icon_png,
                             std::string dev_url = {});

}  // namespace app
