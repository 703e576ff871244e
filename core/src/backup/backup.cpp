// The backup of a card: the files in listing order, each copied (or, when
// every destination has it, digested), verified and published in turn; the
// outcome of each, the progress, and the checksum lists at the end or at a
// stop.
#include <fcntl.h>
#include <sys/stat.h>

#include "card_backup.hpp"

namespace uc::backup {

void CardBackup::report(uint64_t done_files, uint64_t done_bytes) {
  last_done_bytes_ = done_bytes;
  if (progress_) progress_(BackupProgress{done_files, total_files_, done_bytes, total_bytes_});
}

std::vector<char*> CardBackup::buffers(size_t first, size_t count) {
  while (bufs_.size() < first + count) bufs_.push_back(std::make_unique<Buffer>());
  std::vector<char*> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(bufs_[i]->data());
  return out;
}

Status CardBackup::one_file(const CardFile& f, std::vector<Target>& targets, std::string& card_digest) {
  const std::string source = card_.back() == '/' ? card_ + f.rel : card_ + "/" + f.rel;
  const std::string rel_folder = fs::parent_of(f.rel);
  const std::string name = fs::file_name(f.rel);
  targets.clear();
  bool any_new = false;
  for (size_t d = 0; d < dests_.size(); ++d) {
    Target t;
    t.dest = d;
    t.path = dests_[d].path + "/" + f.rel;
    t.folder = fs::parent_of(t.path);
    t.rel_folder = rel_folder;
    t.name = name;
    t.part_name = name + kPartSuffix;
    // Present only when the name is there in the folder reached without a
    // link. A link under the target's name counts as present and is never
    // read through (a link to the card file would otherwise "match"); a
    // link in a folder's place leaves the target new, and the copy then
    // fails to make that folder.
    t.dir = find_folder(dests_[d], rel_folder);
    if (t.dir) {
      auto st = t.dir->stat_nofollow(name);
      t.present = st.ok() && st->has_value();
      t.present_regular = t.present && S_ISREG((*st)->st_mode);
    }
    any_new |= !t.present;
    targets.push_back(std::move(t));
  }

  // The card file is opened in its folder, and that opened folder is asked
  // again after the copy what its name leads to.
  struct stat card_st;
  auto card_dir = fs::Dir::open(fs::parent_of(source));
  if (!card_dir.ok()) return Error("could not open " + show(source)).caused_by(card_dir.error().text());
  auto opened = card_dir->open_file_nofollow(name, O_RDONLY, &card_st);
  if (!opened.ok()) return Error("could not open " + show(source)).caused_by(opened.error().text());
  fs::Fd src = std::move(opened).value();
  if (!any_new) {
    card_digest = TRY(digest(src.get(), false, buffers(0, kBuffers)));
  } else {
    card_digest = TRY(copy(f, source, *card_dir, src.get(), targets));
  }
  src.reset();
  TRY_VOID(verify(targets, card_st, card_digest));

  for (auto& t : targets) {
    if (t.present) continue;
    if (hooks_ && hooks_->before_publish) hooks_->before_publish(t.path);
    Status st = publish(t);
    if (st.ok()) {
      t.part_made = false;
      touch(*t.dir);
      continue;
    }
    // Neither this part file nor the verified ones after it are left behind.
    discard(targets);
    return st;
  }
  return {};
}

Result<BackupReport> CardBackup::run(const std::vector<CardFile>& files) {
  total_files_ = files.size();
  for (const auto& f : files) total_bytes_ += f.size;
  report(0, 0);

  BackupReport rep;
  std::vector<Target> targets;
  uint64_t listed = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    const CardFile& f = files[k];
    if (stopping()) {
      write_manifests();
      return stopped_error();
    }
    std::string card_digest;
    Status st = one_file(f, targets, card_digest);
    if (!st.ok() && st.error().kind() == ErrorKind::Stopped) {
      discard(targets);
      write_manifests();
      return std::move(st).error();
    }
    bool any_new = false;
    for (const auto& t : targets) any_new |= !t.present;
    if (st.ok()) {
      entries_.push_back({card_digest, f.rel});
      if (!any_new) ++rep.already_there;
    } else {
      rep.failures.push_back({f.rel, upper_first(st.error().text())});
    }
    listed += f.size;
    done_files_ = k + 1;
    report(done_files_, std::max(listed, std::min(last_done_bytes_, total_bytes_)));
  }
  rep.files = files.size();
  rep.bytes = total_bytes_;
  rep.copies = dests_.size();
  rep.verified = entries_.size();
  for (const auto& d : dests_) rep.destinations.push_back(d.path);
  rep.manifest_failures = write_manifests();
  return rep;
}

Result<BackupReport> back_up_card(const std::string& card, const std::vector<std::string>& destinations,
                                  const std::atomic<bool>& stop, const ProgressFn& progress,
                                  const BackupHooks* hooks) {
  auto dests = TRY(check_backup_destinations(card, destinations));
  auto files = TRY(list_card_files(card));
  if (files.empty()) return Error("there are no files on " + lossy_utf8(card));
  CardBackup job(card, destinations, dests, stop, progress, hooks);
  TRY_VOID(job.prepare_destinations());
  TRY_VOID(job.start_workers());
  return job.run(files);
}

}  // namespace uc::backup
