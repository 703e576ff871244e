// The card listing: which files of a card a backup copies, in which order.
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

}  // namespace

bool is_skipped_name(std::string_view name) {
  for (auto s : kSkippedNames)
    if (name == s) return true;
  if (name.substr(0, 2) == "._") return true;
  std::string_view suffix = kPartSuffix;
  return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

Result<std::vector<CardFile>> list_card_files(const std::string& card) {
  if (!fs::is_folder(card)) return Error(path_head(card) + " is not a folder that can be read");

  std::vector<CardFile> files;
  // A card folder of a skipped name holds nothing to copy; a root has no name.
  if (is_skipped_name(fs::last_component(card))) return files;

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
          return Error("could not read " + path_head(card)).caused_by(failed.text());
        }
        if (S_ISREG(st.st_mode)) files.push_back({std::string(e.rel), static_cast<uint64_t>(st.st_size)});
        return {};
      },
      [&](const fs::WalkError& e) -> Status {
        return Error("could not read " + path_head(card)).caused_by(e.text());
      }));
  return files;
}

Result<CardPreview> preview_card(const std::string& card) {
  auto files = TRY(list_card_files(card));
  CardPreview p;
  p.files = files.size();
  for (const auto& f : files) p.bytes += f.size;
  return p;
}

}  // namespace uc::backup
