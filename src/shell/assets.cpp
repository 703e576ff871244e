/*
 * Looks up, inflates and labels the embedded page files, and builds the content security policy
 * they are served under. Lookup is a linear exact-string search over the table. Decompression
 * relies on the decompressed size stored with each entry. The policy is the directive list joined
 * in its fixed order, with the script hash source taken from the table.
 */
#include "src/shell/assets.hpp"

#include <brotli/decode.h>

namespace app {

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view path) {
  for (const auto& a : table.entries)
    if (a.path == path) return &a;
  return nullptr;
}

uc::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The output buffer is exactly the recorded size. A stream that needs more room does not report
  // success, and one that yields less fails the size check, so either mismatch becomes an error.
  std::string out(asset.served_size, '\0');
  size_t out_size = out.size();
  BrotliDecoderResult r = BrotliDecoderDecompress(asset.data.size(), asset.data.data(), &out_size,
                                                  reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.served_size) {
    return uc::Error("embedded asset " + std::string(asset.path) + " does not decompress to its size");
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".json", "application/json"},
  };
  // Suffixes are tried in table order and the first hit wins. For example, "/assets/app.css" gets
  // text/css, and a path with no listed suffix falls through to the generic byte type.
  for (const auto& [ext, type] : kTypes)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

std::vector<std::string> csp_directives(const AssetTable& table) {
  // The bridge to the native side is a script message handler, not a
  // network request, so connect-src names no loopback origin: the page may
  // fetch nothing beyond its own embedded files.
  return {
      "default-src 'self'",
      "script-src 'self' " + std::string(table.script_hash_source),
      "style-src 'self' 'unsafe-inline'",
      "connect-src 'self'",
      "img-src 'self' data:",
      "object-src 'none'",
      "frame-src 'none'",
      "base-uri 'self'",
  };
}

std::string content_security_policy(const AssetTable& table) {
  std::string out;
  for (const auto& d : csp_directives(table)) {
    // The separator goes only between directives, so the header has no leading or trailing "; ".
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace app
