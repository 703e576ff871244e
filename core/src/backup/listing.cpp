// The card listing and the checks of the destinations, both free of writes.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "common/text.hpp"
#include "core/backup/backup.hpp"
#include "core/scan/scan.hpp"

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

std::string walk_error(const std::string& card, const std::string& entry, int err) {
  (void)card;
  return "IO error for operation on " + lossy_utf8(entry) + ": " + os_error_text(err);
}

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool leading(const std::vector<std::string_view>& head, const std::vector<std::string_view>& whole) {
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

Result<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return Error(os_error_text(errno));
  return std::string(buf);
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
  struct stat st;
  if (::stat(card.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error(lossy_utf8(card) + " is not a folder that can be read");

  std::vector<CardFile> files;
  if (is_skipped_name(entry_name(card))) return files;

  auto fail = [&](const std::string& entry, int err) {
    return Error("could not read " + lossy_utf8(card)).caused_by(walk_error(card, entry, err));
  };

  // Folders still to read, as (path on disk, path relative to the card).
  std::vector<std::pair<std::string, std::string>> pending{{card, ""}};
  while (!pending.empty()) {
    auto [dir, rel_dir] = std::move(pending.back());
    pending.pop_back();
    std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
    if (!d) return fail(dir, errno);
    const int dfd = dirfd(d.get());
    for (;;) {
      errno = 0;
      struct dirent* e = readdir(d.get());
      if (!e) {
        if (errno != 0) return fail(dir, errno);
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (is_skipped_name(name)) continue;
      const std::string path = dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
      const std::string rel = rel_dir.empty() ? std::string(name) : rel_dir + "/" + std::string(name);
      struct stat es;
      if (fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) return fail(path, errno);
      if (S_ISDIR(es.st_mode)) {
        pending.emplace_back(path, rel);
      } else if (S_ISREG(es.st_mode)) {
        // Links are never followed; FIFOs, sockets and devices would block
        // or never end a reader, so only regular files are copied.
        files.push_back({rel, static_cast<uint64_t>(es.st_size)});
      }
    }
  }
  // Code-point order equals byte order for UTF-8; component by component, a
  // component that begins the other first.
  std::sort(files.begin(), files.end(), [](const CardFile& a, const CardFile& b) { return path_less(a.rel, b.rel); });
  return files;
}

Result<std::vector<std::string>> check_backup_destinations(const std::string& card,
                                                           const std::vector<std::string>& destinations) {
  auto card_canon = canonical(card);
  if (!card_canon.ok())
    return Error(lossy_utf8(card) + " is not a folder that can be read").caused_by(card_canon.error().text());
  if (destinations.empty() || destinations.size() > 2) return Error("choose one or two places to copy to");
  const auto card_parts = components(*card_canon);

  std::vector<std::string> accepted;
  std::vector<std::vector<std::string>> accepted_parts;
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
    auto parent_canon = canonical(parent);
    if (!parent_canon.ok())
      return Error(lossy_utf8(parent) + " does not exist").caused_by(parent_canon.error().text());
    std::string joined = *parent_canon == "/" ? "/" + std::string(name) : *parent_canon + "/" + std::string(name);
    auto parts = components(joined);
    if (leading(card_parts, parts))
      return Error(lossy_utf8(dest) + " is on the card itself; choose another drive");
    if (leading(parts, card_parts)) return Error("the card is inside " + lossy_utf8(dest) + "; choose another place");
    std::vector<std::string> owned(parts.begin(), parts.end());
    for (const auto& other : accepted_parts)
      if (other == owned) return Error("both copies would go to the same place; choose two different drives");
    accepted.push_back(std::move(joined));
    accepted_parts.push_back(std::move(owned));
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
