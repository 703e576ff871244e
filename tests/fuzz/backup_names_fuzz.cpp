// Names in the backup's checksum list and card listing: any byte string as
// a file's relative path gives a line that GNU sha256sum reads back as that
// same name; the folder-name rule always gives a usable folder name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/sha256.hpp"
#include "common/text.hpp"
#include "core/backup/backup.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// How GNU coreutils 9.1 reads one line of `sha256sum -c`: an optional
// leading "\" marks an escaped name, then 64 hex digits, a blank, a mode
// character (" " or "*") and the name, whose "\\", "\n" and "\r" are undone.
std::optional<std::pair<std::string, std::string>> read_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') return std::nullopt;
  line.remove_suffix(1);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) line.remove_prefix(1);
  if (line.size() < 66) return std::nullopt;
  std::string hash(line.substr(0, 64));
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  if (line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) return std::nullopt;
  std::string_view raw = line.substr(66);
  std::string name;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (escaped && raw[i] == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      char n = raw[++i];
      if (n == '\\') name += '\\';
      else if (n == 'n') name += '\n';
      else if (n == 'r') name += '\r';
      else return std::nullopt;
    } else {
      name += raw[i];
    }
  }
  return std::make_pair(hash, name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);

  // A relative path holds no NUL and no empty component.
  std::string rel;
  for (char c : bytes) rel += c == '\0' ? 'x' : c;
  if (!rel.empty() && rel.find("//") == std::string::npos && rel.front() != '/' && rel.back() != '/') {
    const std::string hash = uc::sha256_hex(rel);
    const std::string line = uc::backup::manifest_line(hash, rel);
    auto back = read_line(line);
    FUZZ_CHECK(back.has_value(), line);
    FUZZ_CHECK(back->first == hash && back->second == rel, line);
  }

  // The listing's name test and the reason's upper-casing take any bytes.
  (void)uc::backup::is_skipped_name(bytes);
  std::string up = uc::backup::upper_first(bytes);
  FUZZ_CHECK(!uc::is_valid_utf8(bytes) || uc::is_valid_utf8(up), up);

  // The folder name: valid UTF-8, never empty, at most 80 characters, none
  // of the nine characters, no control, no blank to begin with, and never a
  // name of the drive folder itself or of its parent.
  std::string typed = uc::lossy_utf8(bytes);
  std::string folder = uc::backup::backup_folder_name(typed);
  FUZZ_CHECK(!folder.empty() && uc::is_valid_utf8(folder), folder);
  size_t chars = 0;
  for (size_t i = 0; i < folder.size();) {
    uint32_t cp;
    size_t n = uc::decode_utf8(folder, i, cp);
    FUZZ_CHECK(n != 0, folder);
    FUZZ_CHECK(cp >= 32 && !(cp >= 127 && cp <= 159), folder);
    FUZZ_CHECK(cp >= 128 || std::string_view("\"*/:<>?\\|").find(char(cp)) == std::string_view::npos, folder);
    FUZZ_CHECK(i != 0 || cp != ' ', folder);
    i += n;
    ++chars;
  }
  FUZZ_CHECK(chars <= 80, folder);
  FUZZ_CHECK(folder != "." && folder != "..", folder);
  return 0;
}
