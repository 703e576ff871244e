// The upload engine's part that keeps a drive which stops answering (a
// card reader, a network share) from holding up the rest: the look at a
// batch's files on helper threads, one per drive; the workers left behind
// in a read that has not come back; the drives held back, whose rows a look
// at the queue leaves out, and those that do not answer, for the stats.
// The rest of the engine is engine.cpp; what these rely on of the drives is
// common/drives.hpp.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/drives.hpp"
#include "common/error.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "core/engine/engine.hpp"
#include "log_target.hpp"

namespace uc {
namespace {

using engine_detail::kLogTarget;

// The helpers that look at a batch's files, one per drive.
constexpr const char* kLookThreadName = "uploader-look";

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<UploadEngine::Look> UploadEngine::look_at_files(const std::vector<QueuedFile>& batch) {
  // What the helpers and the engine thread share; a helper left behind keeps
  // it (and its own copy of the paths) until it comes back.
  struct Helper {
    std::string drive;
    std::vector<size_t> rows;                           // positions in the batch
    std::optional<EngineClock::time_point> looking_since;  // at the look under way
    bool ended = false;
  };
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<FileLook> found;
    std::vector<Helper> helpers;
    bool given_up = false;  // the engine went on: the helpers look at nothing more
  };
  auto shared = std::make_shared<Shared>();
  std::vector<Look> out(batch.size());
  shared->found.assign(batch.size(), FileLook::NotYet);
  const auto table = drives::mount_table();
  for (size_t i = 0; i < batch.size(); ++i) {
    out[i].drive = drives::mount_of(batch[i].path, *table);
    auto h = std::find_if(shared->helpers.begin(), shared->helpers.end(),
                          [&](const Helper& x) { return x.drive == out[i].drive; });
    if (h == shared->helpers.end()) h = shared->helpers.insert(shared->helpers.end(), Helper{out[i].drive, {}, {}, false});
    h->rows.push_back(i);
  }

  std::vector<std::thread> threads(shared->helpers.size());
  for (size_t h = 0; h < shared->helpers.size(); ++h) {
    const std::string drive = shared->helpers[h].drive;
    // A drive held back is not looked at: its files stay queued.
    if (drives::is_held_back(drive, cfg_.stall_after)) {
      shared->helpers[h].ended = true;
      continue;
    }
    std::vector<std::string> paths;
    for (size_t i : shared->helpers[h].rows) paths.push_back(batch[i].path);
    auto body = [shared, h, drive, paths = std::move(paths), owner = drives::Owner(abort_)] {
      drives::OwnedBy owned(owner);
      Helper& me = shared->helpers[h];
      for (size_t k = 0; k < paths.size(); ++k) {
        {
          std::lock_guard lk(shared->mu);
          if (shared->given_up) break;
          me.looking_since = EngineClock::now();
        }
        bool regular = false;
        {
          drives::Op op(drive);
          regular = is_regular_file(paths[k]);
        }
        std::lock_guard lk(shared->mu);
        shared->found[me.rows[k]] = regular ? FileLook::Regular : FileLook::Missing;
        me.looking_since.reset();
      }
      std::lock_guard lk(shared->mu);
      me.ended = true;
      shared->cv.notify_all();
    };
    try {
      threads[h] = start_named_thread(kLookThreadName, body);
    } catch (const std::system_error& e) {
      // No thread to spare: looked at here, as before there were helpers.
      LOG_WARN(kLogTarget, "could not start a look at the files of {}: {}", lossy_utf8(drive),
               os_error_text(e.code().value()));
      body();
    }
  }

  // Waits for every drive that may still answer in time; a drive whose look
  // has been under way for `stall_after` does not.
  std::vector<std::string> silent;
  {
    std::unique_lock lk(shared->mu);
    while (!stopped_.load()) {
      const auto now = EngineClock::now();
      auto until = now + std::chrono::milliseconds(50);  // a stop is seen within this
      bool waiting = false;
      for (const Helper& h : shared->helpers) {
        if (h.ended) continue;
        if (h.looking_since && now - *h.looking_since >= cfg_.stall_after) continue;
        waiting = true;
        if (h.looking_since) until = std::min(until, *h.looking_since + cfg_.stall_after);
      }
      if (!waiting) break;
      shared->cv.wait_until(lk, until);
    }
    shared->given_up = true;
    for (size_t i = 0; i < out.size(); ++i) out[i].found = shared->found[i];
    for (size_t h = 0; h < shared->helpers.size(); ++h) {
      if (shared->helpers[h].ended) continue;
      silent.push_back(shared->helpers[h].drive);
      if (threads[h].joinable()) threads[h].detach();  // ends on its own once its look comes back
    }
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  if (!stopped_.load())
    for (const auto& d : silent)
      LOG_WARN(kLogTarget, "engine: {} does not answer: its photos wait, the others go on", lossy_utf8(d));
  return out;
}

std::vector<DriveFilter> UploadEngine::held_back_drives() const {
  std::vector<DriveFilter> out;
  const std::vector<std::string> held = drives::held_back(cfg_.stall_after);
  if (held.empty()) return out;
  const auto table = drives::mount_table();
  for (const auto& d : held) out.push_back(DriveFilter{d, drives::mounts_within(d, *table)});
  return out;
}

Result<std::vector<std::string>> UploadEngine::drives_not_answering() {
  std::vector<std::string> out;
  const std::vector<std::string> silent = drives::not_answering(cfg_.stall_after);
  if (silent.empty()) return out;
  const auto table = drives::mount_table();
  for (const auto& d : silent)
    if (TRY(queue_->has_unsent_on(DriveFilter{d, drives::mounts_within(d, *table)}))) out.push_back(d);
  std::sort(out.begin(), out.end());
  return out;
}

Nanos UploadEngine::stall_tick() const {
  return std::clamp<Nanos>(cfg_.stall_after / 4, std::chrono::milliseconds(1), std::chrono::milliseconds(250));
}

size_t UploadEngine::leave_stalled_workers(std::vector<WorkerThread>& workers) {
  // An engine nobody shares cannot keep itself alive for a worker that
  // outlives the pass: its passes wait for every worker, as they always did.
  if (weak_from_this().expired()) return 0;
  const auto now = EngineClock::now();
  const bool stopped = stopped_.load();
  size_t left = 0;
  for (auto it = workers.begin(); it != workers.end();) {
    const auto since = drives::call_since(it->thread.get_id());
    if (!since || (!stopped && now - *since < cfg_.stall_after)) {
      ++it;
      continue;
    }
    std::vector<int64_t> rows;
    std::string drive;
    {
      std::lock_guard lk(work_mu_);
      if (it->state->ended) {
        ++it;  // returned meanwhile: joined with the others
        continue;
      }
      it->state->left = true;
      it->state->thread = it->thread.get_id();
      if (it->state->has_place) {
        // Its place goes to the worker that replaces it: until its call
        // comes back it sends nothing.
        it->state->has_place = false;
        --sending_;
        place_cv_.notify_all();
      }
      left_workers_.push_back(it->state);
      rows = it->state->rows;
      drive = it->state->drive;
      for (int64_t id : rows) {
        --work_active_;
        left_rows_.insert(id);
      }
      work_cv_.notify_all();  // one waiting for a file goes
    }
    std::string name;
    {
      std::lock_guard lk(inflight_mu_);
      for (int64_t id : rows) {
        if (auto f = inflight_.find(id); f != inflight_.end()) {
          f->second.left = true;
          name = f->second.name;
        }
      }
    }
    if (!stopped)
      LOG_WARN(kLogTarget, "engine: a read of {} has not come back for {} ms: the photos of {} wait, another worker goes on",
               name, std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count(), lossy_utf8(drive));
    it->thread.detach();
    it = workers.erase(it);
    ++left;
  }
  {
    // One left behind earlier that took a place again when its call came
    // back, and is blocked once more: its place goes to another as well.
    std::lock_guard lk(work_mu_);
    std::erase_if(left_workers_, [](const std::shared_ptr<WorkerState>& w) { return w->ended; });
    for (const auto& w : left_workers_) {
      if (!w->has_place) continue;
      const auto since = drives::call_since(w->thread);
      if (!since || (!stopped && now - *since < cfg_.stall_after)) continue;
      w->has_place = false;
      --sending_;
      place_cv_.notify_all();
    }
  }
  return left;
}

void UploadEngine::back_from_drive(WorkerState* me) {
  {
    std::lock_guard lk(work_mu_);
    if (!me->left || me->has_place) return;
  }
  // Its transfer goes on once a place is free; stopped, it goes on at once,
  // to find its transfer aborted before it sends anything.
  take_place(me);
}

}  // namespace uc
