// The reader of the mount table (/proc/self/mountinfo) and the drive a path
// lies on among what it read. The input up to its first NUL is the table;
// what follows, if anything, is one more path to place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/drives.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool lies_on(std::string_view path, std::string_view mount) {
  if (mount == "/") return !path.empty() && path.front() == '/';
  return path.size() >= mount.size() && path.substr(0, mount.size()) == mount &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

void place(const std::string& path, const std::vector<std::string>& mounts) {
  const std::string drive = uc::drives::mount_of(path, mounts);
  const bool listed = std::find(mounts.begin(), mounts.end(), drive) != mounts.end();
  // "/" also stands for no mount at all (a path that is not absolute).
  FUZZ_CHECK(drive == "/" || (listed && lies_on(path, drive)), path + " -> " + drive);
  for (const auto& m : mounts)
    FUZZ_CHECK(!(lies_on(path, m) && m.size() > drive.size()), path + " -> " + drive + ", not " + m);

  const auto within = uc::drives::mounts_within(drive, mounts);
  for (size_t i = 0; i < within.size(); ++i) {
    FUZZ_CHECK(within[i] != drive && lies_on(within[i], drive), drive + " holds " + within[i]);
    FUZZ_CHECK(std::find(mounts.begin(), mounts.end(), within[i]) != mounts.end(), within[i]);
    FUZZ_CHECK(std::find(within.begin() + i + 1, within.end(), within[i]) == within.end(), within[i] + " twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view table = input.substr(0, nul);
  const auto mounts = uc::drives::parse_mountinfo(table);

  const size_t lines = static_cast<size_t>(std::count(table.begin(), table.end(), '\n')) + 1;
  FUZZ_CHECK(mounts.size() <= lines, std::to_string(mounts.size()) + " mounts from " + std::to_string(lines) + " lines");
  for (const auto& m : mounts) {
    FUZZ_CHECK(!m.empty() && m.front() == '/', m);
    FUZZ_CHECK(m.find('\0') == std::string::npos, m);
    // Decoding only ever shortens the field it came from.
    FUZZ_CHECK(m.size() <= table.size(), m);
    place(m, mounts);
    place(m + "/DCIM/IMG_0001.JPG", mounts);
  }
  if (nul != std::string_view::npos) place(std::string(input.substr(nul + 1)), mounts);
  return 0;
}
