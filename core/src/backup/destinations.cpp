// Where the copies of a backup go. Before anything is written the job
// refuses, by the folders' identities, what the path checks cannot see (a
// drive or backup folder that is the card under another name, a link); then
// every folder below a backup folder is reached, or made, from the folder
// above through its descriptor, never through a link or a mount point.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include "card_backup.hpp"
#include "common/walk.hpp"

namespace uc::backup {

namespace {

bool contains(const std::vector<fs::Identity>& v, const fs::Identity& id) {
  for (const auto& x : v)
    if (x == id) return true;
  return false;
}

// The identities of the folders below `card`, links not followed. A folder
// of the card bound somewhere else keeps its identity, while the way up from
// where it is bound never meets the card. A folder that cannot be read is
// left out, as the listing left out its files.
std::vector<fs::Identity> card_folders(const std::string& card) {
  std::vector<fs::Identity> out;
  (void)fs::walk_tree(
      card, fs::WalkOptions{},
      [&](const fs::WalkEntry& e) -> Status {
        struct stat st;
        if (e.type == DT_DIR && ::fstatat(e.parent_fd, e.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0)
          out.push_back(fs::identity_of(st));
        return {};
      },
      [](const fs::WalkError&) -> Status { return {}; });
  return out;
}

// "could not create {}" for the folder `name` in `parent`, shown as
// `where`: a link there is told as one, anything else by `error`.
Error not_created(const fs::Dir& parent, std::string_view name, const std::string& where, const Error& error) {
  auto st = parent.stat_nofollow(name);
  if (st.ok() && st->has_value() && S_ISLNK((*st)->st_mode)) return os_failure("could not create " + show(where), ELOOP);
  return Error("could not create " + show(where)).caused_by(error.text());
}

// Where a backup would write on a file system mounted read-only: the
// folder of the drive it is made in, or the backup folder when it is there
// and a mount of its own. Every file would fail there for that one reason,
// so it is said once, before anything starts.
enum class ReadOnly { No, Drive, Folder };
ReadOnly read_only(const std::string& folder, const std::string& parent) {
  struct statvfs sv {};
  if (::statvfs(parent.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY)) return ReadOnly::Drive;
  if (::statvfs(folder.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY)) return ReadOnly::Folder;
  return ReadOnly::No;
}

}  // namespace

Result<std::vector<std::string>> check_backup_destinations(const std::string& card,
                                                           const std::vector<std::string>& destinations) {
  auto card_canon = fs::canonical(card);
  if (!card_canon.ok())
    return Error(path_head(card) + " is not a folder that can be read").caused_by(card_canon.error().text());
  if (destinations.empty() || destinations.size() > 2) return Error("choose one or two places to copy to");

  std::vector<std::string> accepted;
  for (const std::string& dest : destinations) {
    // The last component, trailing slashes and "." components aside (the
    // root has none).
    std::string_view p = fs::trim_trailing_slashes(dest);
    while (p.size() >= 2 && p.substr(p.size() - 2) == "/.") p = fs::trim_trailing_slashes(p.substr(0, p.size() - 1));
    // A bare name's parent is the empty path, which names no folder.
    const auto [parent, name] = fs::split_path(p);
    if (name.empty() || name == "." || name == "..") return Error("the backup folder needs a name");
    auto parent_canon = fs::canonical(parent);
    if (!parent_canon.ok())
      return Error(path_head(parent) + " does not exist").caused_by(parent_canon.error().text());
    std::string joined = fs::join(*parent_canon, name);
    if (fs::path_within(joined, *card_canon))
      return Error(path_head(dest) + " is on the card itself; choose another drive");
    if (fs::path_within(*card_canon, joined))
      return Error("the card is inside " + path_head(dest) + "; choose another place");
    for (const auto& other : accepted)
      if (fs::same_path(other, joined))
        return Error("both copies would go to the same place; choose two different drives");
    switch (read_only(joined, *parent_canon)) {
      case ReadOnly::Folder:
        return Error(path_head(dest) + " cannot be written: it is read-only");
      case ReadOnly::Drive:
        return Error(path_head(parent) + " cannot be written: it is read-only");
      case ReadOnly::No:
        break;
    }
    accepted.push_back(std::move(joined));
  }
  return accepted;
}

Status CardBackup::prepare_destinations() {
  auto card = fs::Dir::open(card_);
  if (!card.ok()) return {};  // the listing read it; every file then fails with its own reason
  const fs::Identity card_id = card->identity();

  const std::vector<fs::Identity> card_line = card->ancestry();
  // Whether one of `chain` is the card or a folder of it. The folders below
  // the card are walked only when a folder on the card's device needs it.
  std::optional<std::vector<fs::Identity>> below_card;
  auto on_card = [&](const std::vector<fs::Identity>& chain) {
    for (const auto& id : chain) {
      if (id == card_id) return true;
      if (id.dev != card_id.dev) continue;
      if (!below_card) below_card = card_folders(card_);
      if (contains(*below_card, id)) return true;
    }
    return false;
  };

  // Where each backup folder is, known before anything is made: an existing
  // folder by its own identity, a missing one by its parent's and its name.
  struct Place {
    bool exists = false;
    fs::Identity id;
  };
  std::vector<Place> places;
  for (size_t i = 0; i < dests_.size(); ++i) {
    Dest& d = dests_[i];
    const std::string name = fs::file_name(d.path);
    Place place;
    auto parent = fs::Dir::open(fs::parent_of(d.path));
    if (!parent.ok()) {
      d.parent_error = parent.error().text();  // every file then fails with the reason
      places.push_back(place);
      continue;
    }
    d.parent = *parent;
    if (on_card(parent->ancestry()))
      return Error(path_head(given_[i]) + " is on the card itself; choose another drive");
    place.id = parent->identity();
    auto st = parent->stat_nofollow(name);
    if (st.ok() && st->has_value()) {
      if (S_ISLNK((*st)->st_mode))
        return Error(path_head(given_[i]) + " is a link, not a folder; choose another name or drive");
      if (S_ISDIR((*st)->st_mode)) {
        auto root = parent->open_nofollow(name);
        if (root.ok()) {
          place.exists = true;
          place.id = root->identity();
          if (on_card({place.id})) return Error(path_head(given_[i]) + " is on the card itself; choose another drive");
          if (contains(card_line, place.id))
            return Error("the card is inside " + path_head(given_[i]) + "; choose another place");
          d.root = *root;
        }
      }
    }
    for (size_t j = 0; j < places.size(); ++j) {
      const bool same = place.exists ? places[j].exists && places[j].id == place.id
                                     : !places[j].exists && dests_[j].parent && places[j].id == place.id &&
                                           fs::file_name(dests_[j].path) == name;
      if (same) return Error("both copies would go to the same place; choose two different drives");
    }
    places.push_back(place);
  }

  // Only now is anything made; a folder that cannot be made fails every
  // file with the reason. A file system that folds letter case can still
  // turn two names into one folder: that shows once both exist.
  std::vector<size_t> made;
  for (size_t i = 0; i < dests_.size(); ++i) {
    const bool existed = dests_[i].root.has_value();
    if (!dests_[i].parent || existed) continue;
    if (ensure_root(dests_[i]).ok()) made.push_back(i);
  }
  for (size_t i = 1; i < dests_.size(); ++i) {
    if (!dests_[i].root || !dests_[0].root || dests_[i].root->identity() != dests_[0].root->identity()) continue;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      (void)dests_[*it].parent->rmdir(fs::file_name(dests_[*it].path));
    return Error("both copies would go to the same place; choose two different drives");
  }
  return {};
}

Result<fs::Dir> CardBackup::ensure_root(Dest& d) {
  if (d.root) return *d.root;
  const std::string name = fs::file_name(d.path);
  if (!d.parent) return Error("could not create " + show(d.path)).caused_by(d.parent_error);
  bool made = false;
  auto root = d.parent->mkdir_nofollow(name, 0755, &made);
  if (!root.ok()) return not_created(*d.parent, name, d.path, root.error());
  if (made) touch(*d.parent);
  d.root = *root;
  return *d.root;
}

bool CardBackup::crossed_mount(Dest& d, const fs::Dir& dir) {
  if (!d.root) return false;
  if (!d.root_mount) {
    auto id = d.root->mount_id();
    if (!id.ok()) return false;  // a kernel that cannot tell
    d.root_mount = *id;
  }
  auto id = dir.mount_id();
  return id.ok() && *id != *d.root_mount;
}

std::optional<fs::Dir> CardBackup::find_folder(Dest& d, const std::string& rel) {
  if (d.last && d.last_rel == rel) return d.last;
  std::optional<fs::Dir> cur = d.root;
  if (!cur) {
    if (!d.parent) return std::nullopt;
    auto root = d.parent->open_nofollow(fs::file_name(d.path));
    if (!root.ok()) return std::nullopt;
    d.root = *root;
    cur = *root;
  }
  auto found = cur->open_path_nofollow(rel);
  if (!found.ok() || crossed_mount(d, *found)) return std::nullopt;
  d.last_rel = rel;
  d.last = *found;
  return d.last;
}

// Makes `rel` below the backup folder one folder at a time, never passing
// through a link or into another mount: a link where a folder should be
// fails as a folder that could not be created, and nothing is made on its
// far side.
Result<fs::Dir> CardBackup::ensure_folder(Dest& d, const std::string& rel) {
  if (d.last && d.last_rel == rel) return *d.last;
  fs::Dir root = TRY(ensure_root(d));
  // The folder a step made in is flushed once that step's folder could be
  // entered: one made and then lost fails the file, its parent untouched.
  std::optional<fs::Dir> made_in;
  fs::MakePathHooks hooks;
  hooks.on_made = [&](const fs::Dir& parent, std::string_view) {
    if (made_in) touch(*made_in);
    made_in = parent;
  };
  hooks.on_failed = [&](const fs::Dir& parent, std::string_view name, Error e) {
    if (made_in && made_in->identity() == parent.identity()) made_in.reset();
    return not_created(parent, name, parent.path_of(name), e);
  };
  auto dir = root.make_path_nofollow(rel, 0755, nullptr, /*stay_on_mount=*/true, &hooks);
  if (made_in) touch(*made_in);
  if (!dir.ok()) return std::move(dir).error();
  d.last_rel = rel;
  d.last = *dir;
  return *d.last;
}

}  // namespace uc::backup
