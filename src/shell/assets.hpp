// The page assets embedded in the executable and the security policy they
// are served under. Nothing here needs a display, so unit tests check the
// table and the policy without GTK.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace app {

struct EmbeddedAsset {
  // The address path the page asks for, beginning with "/".
  std::string_view path;
  // The file as one Brotli stream (window 2^22).
  std::span<const unsigned char> data;
  // Size of the decompressed file.
  size_t served_size;
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;
  // Path of the one module script.
  std::string_view bundle_path;
  // "'sha256-<Base64 of the SHA-256 of the served bundle>'".
  std::string_view script_hash_source;
};

// The table of the application's own front-end build (generated at build time).
const AssetTable& embedded_assets();

// Exact path match; nullptr for a path that is not in the table.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path);

// The served bytes of an asset.
uc::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The Content-Type header value for a served path.
std::string_view content_type_for(std::string_view path);

// The eight directives of the page's content security policy, in order.
std::vector<std::string> csp_directives(const AssetTable& table);
// The directives joined by "; ", as sent in the response header.
std::string content_security_policy(const AssetTable& table);

}  // namespace app
