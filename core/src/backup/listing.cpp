// The card listing and the checks of the destinations, both free of writes.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/walk.hpp"
#include "core/backup/backup.hpp"

namespace uc::backup {

namespace {

constexpr std::array<std::string_view, 7> kSkippedNames = {
    ".Trashes", ".DS_Store", "Thumbs.db", ".fseventsd", ".Spotlight-V100", "tarvix-backup.sha256",
    "System Volume Information"};

// The last component of a path, or the whole path when it has none (a root).
std::string_view entry_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  return name.empty() ? path : name;
}

}  // namespace

bool is_skipped_name(std::string_view name) {
  for (auto s : kSkippedNames)
    if (name == s) return true;
  if (name.substr(0, 2) == "._") return true;
  std::string_view suffix = kPartSuffix;
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

Result<std::vector<CardFile>> list_card_files(const std::string& card) {
  if (!fs::is_folder(card)) return Error(lossy_utf8(card) + " is not a folder that can be read");

  std::vector<CardFile> files;
  if (is_skipped_name(entry_name(card))) return files;

  // Sorted, the walk comes in path order: component by component, each by
  // its bytes (code-point order for UTF-8), so every file in the folder
  // DCIM comes before a file DCIM-notes.txt.
  fs::WalkOptions options;
  options.skip = is_skipped_name;
  options.sorted = true;
  TRY_VOID(fs::walk_tree(
      card, options,
      [&](const fs::WalkEntry& e) -> Status {
        // Links are never followed; FIFOs, sockets and devices would block
        // or never end a reader, so only regular files are copied.
        if (e.type != DT_REG) return {};
        struct stat st;
        if (::fstatat(e.parent_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          fs::WalkError failed;
          failed.path = e.path;
          failed.err = errno;
          return Error("could not read " + lossy_utf8(card)).caused_by(failed.text());
        }
        if (S_ISREG(st.st_mode)) files.push_back({std::string(e.rel), static_cast<uint64_t>(st.st_size)});
        return {};
      },
      [&](const fs::WalkError& e) -> Status {
        return Error("could not read " + lossy_utf8(card)).caused_by(e.text());
      }));
  return files;
}

Result<std::vector<std::string>> check_backup_destinations(const std::string& card,
                                                           const std::vector<std::string>& destinations) {
  auto card_canon = fs::canonical(card);
  if (!card_canon.ok())
    return Error(lossy_utf8(card) + " is not a folder that can be read").caused_by(card_canon.error().text());
  if (destinations.empty() || destinations.size() > 2) return Error("choose one or two places to copy to");

  std::vector<std::string> accepted;
  for (const std::string& dest : destinations) {
    // The last component, ignoring trailing slashes and "." components.
    std::string_view p = dest;
    for (;;) {
      while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
      if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
        p.remove_suffix(1);
        continue;
      }
      break;
    }
    size_t slash = p.rfind('/');
    std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || p == "/") return Error("the backup folder needs a name");
    std::string parent;
    if (slash == std::string_view::npos) {
      parent = "";  // a bare name: its parent is the empty path, which names no folder
    } else {
      parent = std::string(p.substr(0, slash == 0 ? 1 : slash));
    }
    auto parent_canon = fs::canonical(parent);
    if (!parent_canon.ok())
      return Error(lossy_utf8(parent) + " does not exist").caused_by(parent_canon.error().text());
    std::string joined = *parent_canon == "/" ? "/" + std::string(name) : *parent_canon + "/" + std::string(name);
    if (fs::path_within(joined, *card_canon))
      return Error(lossy_utf8(dest) + " is on the card itself; choose another drive");
    if (fs::path_within(*card_canon, joined))
      return Error("the card is inside " + lossy_utf8(dest) + "; choose another place");
    for (const auto& other : accepted)
      if (fs::same_path(other, joined))
        return Error("both copies would go to the same place; choose two different drives");
    accepted.push_back(std::move(joined));
  }
  return accepted;
}

Result<CardPreview> preview_card(const std::string& card) {
  auto files = TRY(list_card_files(card));
  CardPreview p;
  p.files = files.size();
  for (const auto& f : files) p.bytes += f.size;
  return p;
}

}  // namespace uc::backup
