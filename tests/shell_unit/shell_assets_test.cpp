// The embedded asset table, the security policy and the application context,
// checked against the files they were built from.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "src/shell/app_context.hpp"
#include "src/shell/assets.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace app {
// Declared here so the parameterised suite can take its address next to `app::embedded_assets` and
// check both tables with the same cases.
const AssetTable& fixture_assets();
}

namespace fs = std::filesystem;

namespace {

using support::read_file;

// Builds the policy source for a script: the SHA-256 digest of the bytes, base64-encoded and
// wrapped as 'sha256-…' with the single quotes included. The 32 digest bytes encode to 44
// characters ending in one '=', which is why the hash test expects 43 characters and then '='.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // Room for the 44 encoded characters plus the NUL that EVP_EncodeBlock writes after them.
  unsigned char b64[64];
  // `n` counts the encoded characters without the NUL, so the string takes exactly `n` of them.
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// One parameter of the suite: a label used as the test name suffix, the function answering the
// table, and the build folder whose files the table must reproduce.
struct TableCase {
  const char* name;
  const app::AssetTable& (*table)();
  const char* dist;
};

class AssetTableTest : public ::testing::TestWithParam<TableCase> {};

// Entries are checked by position: page, script, stylesheet, font, logo and light logo, each
// against the pattern at the same index. Each must decompress to the byte-identical file of the
// build, with the size the entry declares.
TEST_P(AssetTableTest, SixEntriesThatDecompressToTheFilesOfTheBuild) {
  const auto& table = GetParam().table();
  ASSERT_EQ(table.entries.size(), 6u);
  // The eight-character tag placed in built file names; only ASCII letters and digits match.
  const std::string tag = "[A-Za-z0-9]{8}";
  const std::regex kinds[] = {
      std::regex("/index\\.html"),
      std::regex("/assets/index-" + tag + "\\.js"),
      std::regex("/assets/index-" + tag + "\\.css"),
      std::regex("/assets/inter-latin-variable-" + tag + "\\.woff2"),
      std::regex("/assets/tarvix-logo-" + tag + "\\.svg"),
      std::regex("/assets/tarvix-logo-light-" + tag + "\\.svg"),
  };
  for (size_t i = 0; i < 6; ++i) {
    const auto& e = table.entries[i];
    std::string path(e.path);
    EXPECT_TRUE(std::regex_match(path, kinds[i])) << path;
    auto served = app::decompress_asset(e);
    ASSERT_TRUE(served.ok()) << served.error().text();
    // `substr(1)` drops the leading slash, so the path is joined under `dist` instead of replacing
    // it as an absolute path.
    std::string on_disk = read_file(fs::path(GetParam().dist) / path.substr(1));
    EXPECT_EQ(served->size(), e.served_size) << path;
    EXPECT_EQ(*served, on_disk) << path << " differs from the built file";
    // Lookup must answer a pointer to this very entry, not just an equal one.
    EXPECT_EQ(app::find_asset(table, e.path), &e);
  }
  // The bundle is the script, the entry at index 1.
  EXPECT_EQ(table.bundle_path, table.entries[1].path);
  EXPECT_EQ(app::find_asset(table, "/missing.js"), nullptr);
  // A path without its leading slash is not found.
  EXPECT_EQ(app::find_asset(table, "index.html"), nullptr);  // exact paths only
}

// The hash must be taken over the decompressed bytes that are served, not over the stored
// compressed data.
TEST_P(AssetTableTest, HashSourceIsTheDigestOfTheServedBundle) {
  const auto& table = GetParam().table();
  auto bundle = app::decompress_asset(*app::find_asset(table, table.bundle_path));
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(table.script_hash_source, sha256_source(*bundle));
  EXPECT_TRUE(std::regex_match(std::string(table.script_hash_source),
                               std::regex("'sha256-[A-Za-z0-9+/]{43}='")));
}

// Compared as a vector, so order counts as well as content; the joined policy separates directives
// with "; ", e.g. "default-src 'self'; script-src 'self' 'sha256-…'; …".
TEST_P(AssetTableTest, PolicyHasEightDirectivesInOrder) {
  const auto& table = GetParam().table();
  std::string hash(table.script_hash_source);
  const std::vector<std::string> expected = {
      "default-src 'self'",   "script-src 'self' " + hash, "style-src 'self' 'unsafe-inline'",
      "connect-src 'self'",   "img-src 'self' data:",      "object-src 'none'",
      "frame-src 'none'",     "base-uri 'self'",
  };
  EXPECT_EQ(app::csp_directives(table), expected);
  std::string joined;
  // The separator goes before every directive except the first.
  for (const auto& d : expected) joined += (joined.empty() ? "" : "; ") + d;
  EXPECT_EQ(app::content_security_policy(table), joined);
  // The bridge is not HTTP: no loopback origin may be reachable from the page.
  for (const char* loopback : {"localhost", "127.0.0.1", "[::1]", "http:", "ws:"})
    EXPECT_EQ(joined.find(loopback), std::string::npos) << loopback;
}

// The script entry's compressed stream cut to half its length must be reported as an error, not
// served short.
TEST_P(AssetTableTest, CorruptStreamIsReported) {
  const auto& e = GetParam().table().entries[1];
  std::vector<unsigned char> broken(e.data.begin(), e.data.end());
  broken.resize(broken.size() / 2);
  app::EmbeddedAsset cut{e.path, broken, e.served_size};
  EXPECT_FALSE(app::decompress_asset(cut).ok());
}

// Every TEST_P runs once per table; the lambda names the two instances "fixture" and "app".
INSTANTIATE_TEST_SUITE_P(Tables, AssetTableTest,
                         ::testing::Values(TableCase{"fixture", app::fixture_assets, FIXTURE_DIST},
                                           TableCase{"app", app::embedded_assets, APP_DIST}),
                         [](const auto& info) { return std::string(info.param.name); });

// The type follows the extension; an unknown extension and a path with no dot at all ("/js") both
// fall back to application/octet-stream.
TEST(ContentType, ByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-AAAAAAAA.js", "text/javascript; charset=utf-8"},
      {"/assets/index-AAAAAAAA.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-variable-AAAAAAAA.woff2", "font/woff2"},
      {"/assets/tarvix-logo-AAAAAAAA.svg", "image/svg+xml"},
      {"/x.bin", "application/octet-stream"},
      {"/js", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(app::content_type_for(path), type) << path;
}

// Built from the fixture table with an empty second argument and no development address, so
// `dev_url` stays empty and the start address is the custom scheme's index page.
TEST(AppContext, DeclaresTheMainWindowAndPackageFacts) {
  auto ctx = app::build_app_context(app::fixture_assets(), {});
  EXPECT_EQ(ctx.product_name, "Tarvix Studio");
  EXPECT_EQ(ctx.version, "0.3.0");
  EXPECT_EQ(ctx.description, "Tarvix Studio for desktop");
  EXPECT_EQ(ctx.package_name, "lumbra-uploader");
  EXPECT_EQ(ctx.identifier.size(), 19u);
  EXPECT_EQ(ctx.main.label, "main");
  EXPECT_EQ(ctx.main.title, "Tarvix Studio");
  EXPECT_EQ(std::make_pair(ctx.main.width, ctx.main.height), std::make_pair(1040, 720));
  EXPECT_EQ(std::make_pair(ctx.main.min_width, ctx.main.min_height), std::make_pair(520, 560));
  EXPECT_EQ(ctx.csp, app::content_security_policy(app::fixture_assets()));
  EXPECT_EQ(ctx.start_uri(), "tarvix://localhost/index.html");
  EXPECT_TRUE(ctx.dev_url.empty());
}

// The shipped context accepts only the tarvix scheme with host exactly "localhost" and a path; the
// development context also accepts its given origin, port included. A bare origin, a longer host,
// user info, a port, an upper-case scheme or another scheme are all refused, and port 5174 is not
// 5173.
TEST(AppContext, OnlyOurOwnPagesAreOurs) {
  auto shipped = app::build_app_context(app::fixture_assets(), {});
  auto dev = app::build_app_context(app::fixture_assets(), {}, "http://localhost:5173/");
  const struct {
    const char* uri;
    bool shipped_own, dev_own;
  } cases[] = {
      {"tarvix://localhost/index.html", true, true},
      {"tarvix://localhost/assets/x.js", true, true},
      {"tarvix://localhost", false, false},
      {"tarvix://localhost.example.com/index.html", false, false},
      {"tarvix://localhost@evil.example/index.html", false, false},
      {"tarvix://localhost:8080/index.html", false, false},
      {"TARVIX://localhost/index.html", false, false},
      {"https://localhost/index.html", false, false},
      {"file:///tmp/index.html", false, false},
      {"about:blank", false, false},
      {"http://localhost:5173/index.html", false, true},
      {"http://localhost:5174/index.html", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shipped.is_own_uri(c.uri), c.shipped_own) << c.uri;
    EXPECT_EQ(dev.is_own_uri(c.uri), c.dev_own) << "dev: " << c.uri;
  }
}

// The generator refuses every front-end build that is not the six assets.
TEST(AssetGenerator, RefusesDriftInTheBuild) {
  // Each case changes a fresh copy of the fixture build and runs the generator on it; `ok` says
  // whether it must exit with 0 and write out.cpp.
  const struct {
    const char* what;
    void (*mutate)(const fs::path& dist);
    bool ok;
  } cases[] = {
      {"the fixture as it is", [](const fs::path&) {}, true},
      {"a seventh file", [](const fs::path& d) { std::ofstream(d / "assets/extra-AAAAAAAA.js") << "x"; }, false},
      {"a source map", [](const fs::path& d) { std::ofstream(d / "assets/index-Fx1tUre0.js.map") << "{}"; }, false},
      {"a missing logo", [](const fs::path& d) { fs::remove(d / "assets/tarvix-logo-light-Fx5tUre0.svg"); }, false},
      {"a tag with other characters",
       [](const fs::path& d) {
         // An underscore is outside [A-Za-z0-9], so the tag no longer matches.
         fs::rename(d / "assets/tarvix-logo-Fx4tUre0.svg", d / "assets/tarvix-logo-Fx4t_re0.svg");
       },
       false},
      {"a second script",
       [](const fs::path& d) { std::ofstream(d / "assets/index-Fx9tUre0.js") << "x"; }, false},
      {"a page that loads another bundle",
       [](const fs::path& d) {
         std::string html = read_file(d / "index.html");
         // 11 is the length of "Fx1tUre0.js"; the page now names a bundle that is not in the
         // build.
         html.replace(html.find("Fx1tUre0.js"), 11, "Fx0tUre0.js");
         std::ofstream(d / "index.html") << html;
       },
       false},
      {"an inline script in the page",
       [](const fs::path& d) {
         std::string html = read_file(d / "index.html");
         // 7 is the length of "</head>"; the page gains an inline script element just before it.
         html.replace(html.find("</head>"), 7, "<script>alert(1)</script></head>");
         std::ofstream(d / "index.html") << html;
       },
       false},
  };
  for (const auto& c : cases) {
    // A new folder per case, so one case's changes never reach the next.
    support::TempDir tmp("shell-unit-gen-");
    const fs::path root = tmp.path();
    fs::copy(FIXTURE_DIST, root / "dist", fs::copy_options::recursive);
    c.mutate(root / "dist");
    // Paths are single-quoted for the shell, and stderr goes to err.txt so a failure message can
    // show what the generator printed.
    std::string cmd = std::string("'") + ASSET_GEN + "' assets '" + (root / "dist").string() + "' '" +
                      (root / "out.cpp").string() + "' f 2>" + (root / "err.txt").string();
    int status = std::system(cmd.c_str());
    // Only a normal exit with status 0 counts as success; ending on a signal is a failure.
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(ok, c.ok) << c.what << ": " << read_file(root / "err.txt");
    // A refused build must leave no output file behind.
    EXPECT_EQ(fs::exists(root / "out.cpp"), c.ok) << c.what;
  }
}

}  // namespace
