// The backup of a card: the files in listing order, each read from the card
// once (copied, or digested when every destination has it) and handed to the
// drives' threads, which flush and read back its copies while the card is
// read for the files after it; then, in listing order on this thread, each
// file's outcome: published or failed, and the progress. At a stop, every
// part file of a file in flight goes, and the checksum lists name the files
// settled before it.
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "card_backup.hpp"

namespace uc::backup {

namespace {

// How often a wait for the drives looks at the stop flag, which is set
// without a word to them.
constexpr std::chrono::milliseconds kStopPoll{50};

}  // namespace

void CardBackup::report(uint64_t done_files, uint64_t done_bytes) {
  last_done_bytes_ = done_bytes;
  if (progress_) call_out([&] { progress_(BackupProgress{done_files, total_files_, done_bytes, total_bytes_}); });
}

std::vector<char*> CardBackup::buffers(size_t first, size_t count) {
  while (bufs_.size() < first + count) bufs_.push_back(std::make_unique<Buffer>());
  std::vector<char*> out;
  for (size_t i = first; i < first + count; ++i) out.push_back(bufs_[i]->data());
  return out;
}

// A chunk of `p` went to the digest and every copy. While files ahead of it
// are unsettled, `done_files` still counts them as not done: the chunk is
// told once they are, so the reports come as a one-by-one backup makes them.
void CardBackup::tell_chunk(InFlight& p, size_t n) {
  if (!p.telling) {
    p.untold_chunks.push_back(n);
    return;
  }
  p.told_bytes = std::min(p.told_bytes + static_cast<uint64_t>(n), total_bytes_);
  report(done_files_, std::max(p.told_bytes, last_done_bytes_));
}

// `p` is now the oldest file in flight: its chunks are told from here on.
void CardBackup::tell_untold(InFlight& p) {
  p.telling = true;
  p.told_bytes = last_done_bytes_;
  std::vector<size_t> chunks = std::move(p.untold_chunks);
  p.untold_chunks.clear();
  for (size_t n : chunks) tell_chunk(p, n);
}

Status CardBackup::start_file(InFlight& p) {
  const CardFile& f = *p.file;
  const std::string source = fs::join(card_, f.rel);
  const std::string rel_folder = fs::parent_of(f.rel);
  const std::string name = fs::file_name(f.rel);
  auto& targets = p.targets;
  for (size_t d = 0; d < dests_.size(); ++d) {
    Target t;
    t.dest = d;
    t.path = fs::join(dests_[d].path, f.rel);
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
    p.any_new |= !t.present;
    targets.push_back(std::move(t));
  }

  // The card file is opened in its folder, and that opened folder is asked
  // again after the copy what its name leads to.
  auto read = [&]() -> Result<std::string> {
    auto card_dir = fs::Dir::open(fs::parent_of(source));
    if (!card_dir.ok()) return Error("could not open " + show(source)).caused_by(card_dir.error().text());
    auto opened = card_dir->open_file_nofollow(name, O_RDONLY, &p.card_st);
    if (!opened.ok()) return Error("could not open " + show(source)).caused_by(opened.error().text());
    fs::Fd src = std::move(opened).value();
    if (!p.any_new) return digest(src.get(), Reach::Cache, buffers(0, kBuffers));
    return copy(p, source, *card_dir, src.get());
  };
  auto card_digest = read();
  p.copying = false;
  if (!card_digest.ok()) {
    if (card_digest.error().kind() == ErrorKind::Stopped) return std::move(card_digest).error();
    p.failed = std::move(card_digest).error();
    return {};
  }
  p.card_digest = std::move(card_digest).value();
  {
    std::lock_guard lock(flight_m_);
    p.unchecked = targets.size();
    for (size_t d = 0; d < targets.size(); ++d) to_check_[d].push_back(&p);
  }
  flight_cv_.notify_all();
  return {};
}

bool CardBackup::ready(const InFlight& p) { return !p.copying && (p.failed || p.unchecked == 0); }

void CardBackup::wait_front() {
  std::unique_lock lock(flight_m_);
  while (!ready(*flight_.front()) && !stopping()) flight_cv_.wait_for(lock, kStopPoll);
}

Status CardBackup::settle(InFlight& p) {
  auto& targets = p.targets;
  // The copies are flushed before any is read back: a flush that failed
  // decides before every read-back.
  for (auto& t : targets) {
    if (t.flush_error) {
      discard(targets);
      return Error("could not finish writing " + show(t.part_path())).caused_by(t.flush_error->text());
    }
  }
  for (auto& t : targets) {
    if (t.read_error) {
      discard(targets);
      return std::move(*t.read_error);
    }
    if (t.digest != p.card_digest) {
      discard(targets);
      if (t.present)
        return Error("A different file with this name is already in " + show(t.folder) + ". It was left as it is.");
      return Error("The copy in " + show(t.folder) +
                   " did not match the card when it was read back, so it was removed.");
    }
  }
  for (auto& t : targets) {
    if (t.present) continue;
    if (hooks_ && hooks_->before_publish) call_out([&] { hooks_->before_publish(t.path); });
    Status st = publish(t);
    if (st.ok()) {
      release_part_name(t);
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

bool CardBackup::settle_front() {
  if (stopping()) return false;
  std::unique_ptr<InFlight> p = std::move(flight_.front());
  flight_.pop_front();
  Status st = p->failed ? Status(std::move(*p->failed)) : settle(*p);
  if (!st.ok() && st.error().kind() == ErrorKind::Stopped) {
    // Its part files go with those of the files behind it.
    flight_.push_front(std::move(p));
    return false;
  }
  if (st.ok()) {
    entries_.push_back({p->card_digest, p->file->rel});
    if (!p->any_new) ++already_there_;
  } else {
    failures_.push_back({p->file->rel, upper_first(st.error().text())});
  }
  settled_bytes_ += p->file->size;
  done_files_ = p->k + 1;
  report(done_files_, std::max(settled_bytes_, std::min(last_done_bytes_, total_bytes_)));
  if (!flight_.empty()) tell_untold(*flight_.front());
  return true;
}

bool CardBackup::settle_ready() {
  for (;;) {
    bool front_ready = false;
    if (!flight_.empty()) {
      std::lock_guard lock(flight_m_);
      front_ready = ready(*flight_.front());
    }
    if (!front_ready) return true;
    if (!settle_front()) return false;
  }
}

void CardBackup::end_checks(bool abort) {
  {
    std::lock_guard lock(flight_m_);
    checks_end_ = true;
    if (abort) abort_checks_ = true;
  }
  flight_cv_.notify_all();
}

Error CardBackup::stop_now(TaskGroup& checks) {
  end_checks(true);
  checks.wait();  // hands on what a drive's thread threw
  to_check_.clear();
  for (auto& p : flight_) discard(p->targets);
  flight_.clear();
  write_manifests();
  return stopped_error();
}

Result<BackupReport> CardBackup::run(const std::vector<CardFile>& files) {
  total_files_ = files.size();
  for (const auto& f : files) total_bytes_ += f.size;
  report(0, 0);

  // However the job ends (a callback that throws included), the drives'
  // threads end first, then no part file of a file in flight is left.
  struct DiscardInFlight {
    CardBackup& job;
    ~DiscardInFlight() {
      job.to_check_.clear();
      for (auto& p : job.flight_) job.discard(p->targets);
      job.flight_.clear();
    }
  } discard_in_flight{*this};
  to_check_.assign(dests_.size(), {});
  // A drive's thread that throws, or a callback of this thread's, cancels
  // the group: the drives' threads are told to end, and the group's end
  // waits for them.
  TaskGroup checks(pool_);
  checks.on_cancel([this] { end_checks(true); });
  for (size_t d = 0; d < dests_.size(); ++d)
    checks.spawn([this, d, bufs = buffers(kBuffers + d * kReadBackBuffers, kReadBackBuffers)] {
      check_copies(d, bufs);
    });

  for (size_t k = 0; k < files.size(); ++k) {
    if (!settle_ready()) return stop_now(checks);
    while (flight_.size() >= kInFlight) {
      wait_front();
      if (!settle_front()) return stop_now(checks);
    }
    if (stopping()) return stop_now(checks);
    auto p = std::make_unique<InFlight>();
    p->k = k;
    p->file = &files[k];
    p->telling = flight_.empty();
    p->told_bytes = last_done_bytes_;
    flight_.push_back(std::move(p));
    if (!start_file(*flight_.back()).ok()) return stop_now(checks);
  }
  while (!flight_.empty()) {
    wait_front();
    if (!settle_front()) return stop_now(checks);
  }
  end_checks(false);
  checks.wait();

  BackupReport rep;
  rep.files = files.size();
  rep.bytes = total_bytes_;
  rep.copies = dests_.size();
  rep.verified = entries_.size();
  rep.already_there = already_there_;
  rep.failures = std::move(failures_);
  for (const auto& d : dests_) rep.destinations.push_back(d.path);
  rep.manifest_failures = write_manifests();
  return rep;
}

Result<BackupReport> back_up_card(const std::string& card, const std::vector<std::string>& destinations,
                                  const std::atomic<bool>& stop, const ProgressFn& progress,
                                  const BackupHooks* hooks) {
  auto dests = TRY(check_backup_destinations(card, destinations));
  auto files = TRY(list_card_files(card));
  if (files.empty()) return Error("there are no files on " + path_head(card));
  CardBackup job(card, destinations, dests, stop, progress, hooks);
  TRY_VOID(job.prepare_destinations());
  TRY_VOID(job.start_workers());
  return job.run(files);
}

}  // namespace uc::backup
