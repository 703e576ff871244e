// What a backup leaves for good: each verified copy under its target's name,
// never in place of what is there, and the checksum lists, written once the
// folders that name their files are on the device.
#include "card_backup.hpp"
#include "common/log.hpp"

namespace uc::backup {

namespace {

// Folders whose entries changed are flushed before a checksum list names
// their files; past this many open handles they are flushed at once.
constexpr size_t kTouchedHeld = 64;

}  // namespace

void CardBackup::touch(const fs::Dir& dir) {
  touched_.emplace(dir.path(), dir);
  if (touched_.size() > kTouchedHeld) flush_touched();
}

void CardBackup::flush_touched() {
  for (const auto& [path, dir] : touched_)
    if (auto st = dir.sync(); !st.ok())
      LOG_WARN(kLogTarget, "could not flush the folder {}: {}", show(path), st.error().text());
  touched_.clear();
}

// Moves a verified part file to its target's name without ever replacing
// what is there, on every kind of drive (the shared no-replace publish).
Status CardBackup::publish(Target& t) {
  const fs::Dir& dir = *t.dir;
  auto taken = [&] {
    return Error("A file with this name appeared in " + show(t.folder) + " during the backup. It was left as it is.");
  };
  auto st = dir.stat_nofollow(t.name);
  if (!st.ok()) return Error("could not finish " + show(t.path)).caused_by(st.error().text());
  if (st->has_value()) return taken();
  auto moved = dir.publish_noreplace(t.part_name, t.name);
  if (moved.ok()) return {};
  if (is_os_error(moved.error(), EEXIST)) return taken();
  return Error("could not finish " + show(t.path)).caused_by(moved.error().text());
}

std::vector<ManifestFailure> CardBackup::write_manifests() {
  std::vector<ManifestFailure> failures;
  if (hooks_ && hooks_->before_manifests) hooks_->before_manifests();
  if (entries_.empty()) return failures;
  // Renames and creations in every touched folder reach the device before
  // a list names the files.
  flush_touched();

  std::string text;
  for (const auto& e : entries_) text += manifest_line(e.sha256, e.rel);
  const std::string tmp_name = std::string(kManifestName) + kPartSuffix;
  for (auto& dest : dests_) {
    const std::string list = fs::join(dest.path, kManifestName);
    const std::string tmp = fs::join(dest.path, tmp_name);
    auto fail = [&](Error err) {
      LOG_WARN(kLogTarget, "the checksum list {} could not be written: {}", show(list), err.text());
      failures.push_back({dest.path, err.text()});
    };
    auto root = ensure_root(dest);
    if (!root.ok()) {
      fail(std::move(root).error());
      continue;
    }
    if (auto st = root->unlink(tmp_name); !st.ok()) {
      fail(Error("could not write to " + show(tmp)).caused_by(st.error().text()));
      continue;
    }
    auto fd = root->create_exclusive(tmp_name, 0644);
    if (!fd.ok()) {
      fail(Error("could not write to " + show(tmp)).caused_by(fd.error().text()));
      continue;
    }
    Status st = fs::write_all(fd->get(), text);
    if (st.ok()) st = fs::sync_fd(fd->get());
    if (!st.ok()) {
      (void)root->unlink(tmp_name);
      fail(Error("could not write to " + show(tmp)).caused_by(st.error().text()));
      continue;
    }
    fd->reset();
    if (auto r = root->rename_replace(tmp_name, kManifestName); !r.ok()) {
      (void)root->unlink(tmp_name);
      fail(Error("could not finish " + show(list)).caused_by(r.error().text()));
      continue;
    }
    if (auto ds = root->sync(); !ds.ok())
      LOG_WARN(kLogTarget, "could not flush the folder {}: {}", show(dest.path), ds.error().text());
  }
  return failures;
}

}  // namespace uc::backup
