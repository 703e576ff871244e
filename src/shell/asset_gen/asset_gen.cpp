// Build-time generator of the embedded page assets.
//
//   tarvix-asset-gen assets DIST OUT.cpp FUNCTION
//       Reads the six files of a front-end build, checks that the build has
//       exactly the expected shape, compresses each file as one Brotli stream
//       (quality 11, window 2^22), computes the hash source of the script
//       bundle and writes a C++ file defining `const app::AssetTable&
//       app::FUNCTION()`.
//   tarvix-asset-gen blob FILE OUT.cpp SYMBOL
//       Writes one file's bytes as `app::SYMBOL` (a span of bytes).
//
// Any drift in the front-end build (a seventh file, a missing logo, a tag of
// the wrong shape, a page that does not load the bundle it ships) stops the
// build here instead of showing a blank window at run time.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "tarvix-asset-gen: " << msg << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string brotli(const std::string& in) {
  size_t out_size = BrotliEncoderMaxCompressedSize(in.size());
  if (out_size == 0) out_size = in.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli compression failed");
  }
  out.resize(out_size);
  // Prove the stream before it is embedded.
  std::string back(in.size(), '\0');
  size_t back_size = back.size();
  if (BrotliDecoderDecompress(out.size(), reinterpret_cast<const uint8_t*>(out.data()), &back_size,
                              reinterpret_cast<uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      back_size != in.size() || back != in) {
    die("brotli stream does not decompress to its input");
  }
  return out;
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(b64), n);
}

std::string byte_array(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 5 + bytes.size() / 16 + 8);
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%u,", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  fs::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) die("cannot write " + tmp.string());
    out << text;
    if (!out.flush()) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

struct Kind {
  const char* what;
  std::regex pattern;
};

int gen_assets(const fs::path& dist, const fs::path& out, const std::string& function) {
  if (!fs::is_directory(dist)) {
    die("no front-end build at " + dist.string() + " (run `npm run build` in web/)");
  }
  const std::string tag = "[A-Za-z0-9]{8}";
  // The order of this list is the order of the table.
  std::vector<Kind> kinds = {
      {"page", std::regex("index\\.html")},
      {"script", std::regex("assets/index-" + tag + "\\.js")},
      {"stylesheet", std::regex("assets/index-" + tag + "\\.css")},
      {"font", std::regex("assets/inter-latin-variable-" + tag + "\\.woff2")},
      {"logo", std::regex("assets/tarvix-logo-" + tag + "\\.svg")},
      {"light logo", std::regex("assets/tarvix-logo-light-" + tag + "\\.svg")},
  };

  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dist); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    if (!it->is_regular_file()) die("not a regular file in the front-end build: " + it->path().string());
    files.push_back(fs::relative(it->path(), dist).generic_string());
  }
  std::sort(files.begin(), files.end());

  std::vector<std::string> problems;
  std::vector<std::string> by_kind(kinds.size());
  for (const auto& f : files) {
    int matched = 0;
    for (size_t k = 0; k < kinds.size(); ++k) {
      if (std::regex_match(f, kinds[k].pattern)) {
        ++matched;
        if (!by_kind[k].empty()) problems.push_back(std::string("more than one ") + kinds[k].what + ": " + f);
        by_kind[k] = f;
      }
    }
    if (matched != 1) problems.push_back("unexpected file: " + f);
  }
  for (size_t k = 0; k < kinds.size(); ++k)
    if (by_kind[k].empty()) problems.push_back(std::string("no ") + kinds[k].what + " in the build");
  if (files.size() != kinds.size())
    problems.push_back("expected " + std::to_string(kinds.size()) + " files, found " + std::to_string(files.size()));

  std::vector<std::string> contents(kinds.size());
  if (problems.empty()) {
    for (size_t k = 0; k < kinds.size(); ++k) contents[k] = read_file(dist / by_kind[k]);
    const std::string& html = contents[0];
    // The page must load exactly the bundle and stylesheet that are embedded.
    if (html.find("src=\"/" + by_kind[1] + "\"") == std::string::npos)
      problems.push_back("index.html does not load /" + by_kind[1]);
    if (html.find("href=\"/" + by_kind[2] + "\"") == std::string::npos)
      problems.push_back("index.html does not load /" + by_kind[2]);
    std::smatch m;
    std::regex inline_script("<script(?![^>]*\\ssrc=)[^>]*>", std::regex::icase);
    if (std::regex_search(html, m, inline_script)) problems.push_back("index.html holds an inline script");
    if (contents[2].find("/" + by_kind[3]) == std::string::npos)
      problems.push_back("the stylesheet does not refer to /" + by_kind[3]);
  }
  if (!problems.empty()) {
    for (const auto& p : problems) std::cerr << "tarvix-asset-gen: " << dist.string() << ": " << p << "\n";
    die("the front-end build does not have the six expected assets");
  }

  std::ostringstream cpp;
  cpp << "// Generated by tarvix-asset-gen from " << dist.filename().string() << "/. Do not edit.\n"
      << "#include \"src/shell/assets.hpp\"\n\nnamespace app {\nnamespace {\n";
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::string packed = brotli(contents[k]);
    cpp << "// /" << by_kind[k] << ": " << contents[k].size() << " bytes served, " << packed.size()
        << " stored\nconst unsigned char kData" << k << "[] = {\n"
        << byte_array(packed) << "};\n";
  }
  cpp << "const EmbeddedAsset kEntries[] = {\n";
  for (size_t k = 0; k < kinds.size(); ++k) {
    cpp << "    {\"/" << by_kind[k] << "\", {kData" << k << ", sizeof kData" << k << "}, " << contents[k].size()
        << "},\n";
  }
  cpp << "};\n}  // namespace\n\n";
  const std::string& bundle = contents[1];
  cpp << "const AssetTable& " << function << "() {\n"
      << "  static const AssetTable table{kEntries, \"/" << by_kind[1] << "\", \"'sha256-" << sha256_base64(bundle)
      << "'\"};\n  return table;\n}\n\n}  // namespace app\n";
  write_file(out, cpp.str());
  return 0;
}

int gen_blob(const fs::path& file, const fs::path& out, const std::string& symbol) {
  std::string data = read_file(file);
  std::ostringstream cpp;
  cpp << "// Generated by tarvix-asset-gen from " << file.filename().string() << ". Do not edit.\n"
      << "#include <cstddef>\n#include <span>\n\nnamespace app {\nnamespace {\nconst unsigned char kBlob[] = {\n"
      << byte_array(data) << "};\n}  // namespace\n"
      << "extern const std::span<const unsigned char> " << symbol << ";\n"
      << "const std::span<const unsigned char> " << symbol << "{kBlob, sizeof kBlob};\n}  // namespace app\n";
  write_file(out, cpp.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "assets") return gen_assets(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "blob") return gen_blob(argv[2], argv[3], argv[4]);
  std::cerr << "usage: tarvix-asset-gen assets DIST OUT.cpp FUNCTION | blob FILE OUT.cpp SYMBOL\n";
  return 2;
}
