#include "core/engine/engine.hpp"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "common/drives.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/pool.hpp"
#include "common/text.hpp"
#include "core/scan/scan.hpp"
#include "log_target.hpp"

namespace uc {
namespace {

using engine_detail::kLogTarget;
constexpr const char* kThreadName = "uploader-engine";

Result<std::thread> start_std_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(os_error_text(e.code().value()));
  }
}

// A failed service call as rows, the last error and warnings show it: the
// error's own text. A network failure carries the client's text again as
// its cause, so the whole chain would say it twice.
const std::string& call_text(const Error& e) { return e.message(); }

}  // namespace

bool is_retryable(const Error& e) {
  if (e.kind() == ErrorKind::Network) return true;
  if (e.kind() == ErrorKind::Http) return e.status() == 429 || (e.status() >= 500 && e.status() <= 599);
  return false;
}

Nanos retry_delay(Nanos base, uint32_t attempt) {
  uint32_t shift = attempt == 0 ? 0 : std::min<uint32_t>(attempt - 1, 20);
  return base * (int64_t{1} << shift);
}

std::string display_name(std::string_view path) {
  // The last component as the path's own parser sees it: empty and "."
  // components do not count; ".." or nothing left means no name.
  std::string_view last;
  fs::PathComponents parts(path);
  for (std::string_view c; parts.next(c);) last = c;
  if (last.empty() || last == "/" || last == "." || last == "..") return lossy_utf8(path);
  return lossy_utf8(last);
}

std::vector<std::optional<size_t>> match_slots(const std::vector<std::string>& names,
                                               const std::vector<UploadSlot>& slots) {
  std::vector<bool> used(slots.size(), false);
  std::vector<std::optional<size_t>> out(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (i < slots.size() && !used[i] && slots[i].filename == names[i]) {
      used[i] = true;
      out[i] = i;
      continue;
    }
    for (size_t j = 0; j < slots.size(); ++j) {
      if (!used[j] && slots[j].filename == names[i]) {
        used[j] = true;
        out[i] = j;
        break;
      }
    }
  }
  return out;
}

double update_speed(std::vector<SpeedSample>& samples, uint64_t bytes_done, EngineClock::time_point now) {
  if (!samples.empty() && samples.back().bytes > bytes_done) samples.clear();
  samples.push_back({now, bytes_done});
  const auto window = std::chrono::seconds(8);
  std::erase_if(samples, [&](const SpeedSample& s) {
    auto age = s.at > now ? EngineClock::duration::zero() : now - s.at;
    return age > window;
  });
  const auto& first = samples.front();
  const auto& last = samples.back();
  if (!(first.at < last.at)) return 0.0;
  double dt = std::chrono::duration<double>(last.at - first.at).count();
  if (dt <= 0) return 0.0;
  uint64_t delta = last.bytes > first.bytes ? last.bytes - first.bytes : 0;
  return static_cast<double>(delta) / dt;
}

UploadEngine::UploadEngine(std::shared_ptr<UploadQueue> queue, std::shared_ptr<UploadApi> api, EngineConfig config)
    : queue_(std::move(queue)), api_(std::move(api)), cfg_(std::move(config)) {
  if (!cfg_.start_thread) cfg_.start_thread = start_std_thread;
  paused_.store(cfg_.start_paused);
  // The next batch is reserved with at most this many reserved files left
  // for the workers, so no more than two batches are ever reserved ahead.
  low_water_ = std::min(std::max(cfg_.reserve_ahead, std::max<size_t>(cfg_.workers, 1)),
                        std::max<size_t>(cfg_.reserve_batch, 1));
  confirm_every_ = std::max<size_t>(cfg_.confirm_every, 1);
  places_ = std::max<size_t>(cfg_.workers, 1);
  if (auto a = api_->abortable(abort_)) api_ = std::move(a);
}

void UploadEngine::hold_new_work() {
  std::lock_guard lk(hold_mu_);
  new_work_held_.store(true);
}

void UploadEngine::release_new_work() {
  {
    std::lock_guard lk(hold_mu_);
    new_work_held_.store(false);
  }
  // A pass waiting for the release, or an idle nap, looks again at once.
  wake();
}

void UploadEngine::request_stop() {
  stopped_.store(true);
  abort_->store(true);
  wake();
}

void UploadEngine::cut_off() {
  // Aborted first: a call in flight ends rather than finishing after the
  // cut with an answer nobody may write down.
  request_stop();
  std::lock_guard lk(cut_mu_);
  cut_ = true;
}

bool UploadEngine::cut() const {
  std::lock_guard lk(cut_mu_);
  return cut_;
}

void UploadEngine::wake() {
  {
    std::lock_guard lk(wake_mu_);
    ++wake_gen_;
    wake_cv_.notify_all();
  }
  // A pass waiting for room to reserve sees a stop or a resume at once, and
  // a transfer waiting for a place sees a stop.
  std::lock_guard lk(work_mu_);
  feed_cv_.notify_all();
  place_cv_.notify_all();
}

uint64_t UploadEngine::wake_ticket() {
  std::lock_guard lk(wake_mu_);
  return wake_gen_;
}

void UploadEngine::nap(NapKind kind, Nanos d, uint64_t ticket) {
  if (stopped_.load()) return;
  if (cfg_.on_nap) cfg_.on_nap(kind, d);
  std::unique_lock lk(wake_mu_);
  // The flags are read under the wake lock, which every wake and stop
  // takes: one that came after `ticket` was taken ends the nap at once.
  wake_cv_.wait_for(lk, d, [&] { return stopped_.load() || wake_gen_ != ticket; });
}

bool UploadEngine::wait_while_paused() {
  while (true) {
    uint64_t ticket = wake_ticket();
    if (!paused_.load() || stopped_.load()) break;
    nap(NapKind::Pause, cfg_.pause_step, ticket);
  }
  return !stopped_.load();
}

std::optional<std::string> UploadEngine::last_error() const {
  std::lock_guard lk(error_mu_);
  return error_;
}

void UploadEngine::set_last_error(std::optional<std::string> e) {
  std::lock_guard lk(error_mu_);
  error_ = std::move(e);
  store_error_ = false;
}

void UploadEngine::report_store_failure(const Error& e) {
  if (cut()) return;  // refused by the cut-off: nothing failed
  std::string text = e.text();
  LOG_ERROR(kLogTarget, "engine: {}", text);
  set_store_error(std::move(text));
}

void UploadEngine::set_store_error(std::string e) {
  std::lock_guard lk(error_mu_);
  error_ = std::move(e);
  store_error_ = true;
}

void UploadEngine::store_error_cleared() {
  std::lock_guard lk(error_mu_);
  if (store_error_) {
    error_.reset();
    store_error_ = false;
  }
}

void UploadEngine::set_reservation_error(std::optional<std::string> e) {
  std::lock_guard lk(error_mu_);
  held_ = e.has_value();
  error_ = std::move(e);
  store_error_ = false;
}

void UploadEngine::clear_last_error_after_success() {
  std::lock_guard lk(error_mu_);
  if (!held_ || store_error_) {
    error_.reset();
    store_error_ = false;
  }
}

UploadEngine::InflightView UploadEngine::inflight() const {
  InflightView v;
  std::lock_guard lk(inflight_mu_);
  for (const auto& [id, up] : inflight_) {
    v.bytes += up.sent->load();
    if (!up.left && (!v.current_file || up.name < *v.current_file)) v.current_file = up.name;
  }
  return v;
}

double UploadEngine::sample_speed(uint64_t bytes_done, EngineClock::time_point now) {
  std::lock_guard lk(speed_mu_);
  return update_speed(speed_, bytes_done, now);
}

template <class T>
Result<T> UploadEngine::with_retries(const std::function<Result<T>()>& call) {
  for (uint32_t n = 1;; ++n) {
    auto r = call();
    if (r.ok()) return r;
    uint64_t ticket = wake_ticket();
    if (!is_retryable(r.error()) || n >= cfg_.max_attempts || stopped_.load()) return r;
    LOG_WARN(kLogTarget, "api attempt {}: {}", n, call_text(r.error()));
    nap(NapKind::Retry, retry_delay(cfg_.retry_base, n), ticket);
  }
}

void UploadEngine::run() {
  if (stopped_.load()) return;
  // A read this thread makes (when it uploads itself, without workers) is
  // the engine's, as a worker's is: once the engine is stopped its drive
  // is held back until the read comes back. A cut-off lets this thread go
  // without waiting for that read; EngineHandle::stop waits for it.
  drives::OwnedBy owned(abort_);
  // A drive whose photos wait is looked at again as soon as a call that may
  // have held it back comes back, not at the next idle look.
  if (auto self = weak_from_this(); !self.expired()) drives::on_answer(self, [this] { wake(); });
  while (true) {
    if (!wait_while_paused()) break;
    uint64_t ticket = wake_ticket();
    auto st = pass(ticket);
    if (!st.ok() && cut()) break;  // nothing of a cut engine is reported
    if (!st.ok()) {
      std::string text = st.error().text();
      LOG_ERROR(kLogTarget, "engine: {}", text);
      set_store_error(text);
      nap(NapKind::FailedPass, cfg_.failed_pass_wait, wake_ticket());
    }
    if (stopped_.load()) break;
  }
  busy_.store(false);
}

bool UploadEngine::ended_by_stop(const Error& e) const {
  // A stop aborts the transfer, which fails as a network error; a refusal
  // the service gave before the stop stays that file's failure.
  return stopped_.load() && e.kind() == ErrorKind::Network;
}

Status UploadEngine::repair_if_needed() {
  // Set by a write that failed, in this engine or in one stopped before it
  // (a stop whose rows could not go back to "queued" on a full disk).
  if (!queue_->needs_repair()) return {};
  // Every worker of the last pass has ended or been left behind, and every
  // earlier engine has been cut off: no row is legitimately "reserved" or
  // "uploading" now but those a worker left behind still holds.
  std::vector<int64_t> kept;
  {
    std::lock_guard lk(work_mu_);
    kept.assign(left_rows_.begin(), left_rows_.end());
  }
  auto n = write([&] { return queue_->repair_stranded(kept); });
  if (!n.ok()) return std::move(n).error();
  if (*n > 0) LOG_INFO(kLogTarget, "re-queued {} file(s) whose status could not be recorded", *n);
  return {};
}

Status UploadEngine::pass(uint64_t ticket) {
  TRY_VOID(repair_if_needed());
  TRY_VOID(complete_uploaded());
  std::optional<std::vector<std::string>> looked;
  const std::vector<DriveFilter> skip = held_back_drives();
  {
    std::lock_guard lk(hold_mu_);
    if (!new_work_held_.load()) looked = TRY(queue_->next_function(skip));
  }
  if (!looked) {
    // Held: no look at the queued rows until the release wakes it.
    nap(NapKind::Held, cfg_.idle_wait, ticket);
    return {};
  }
  std::vector<std::string> functions = std::move(*looked);
  if (functions.empty()) {
    if (busy_.exchange(false)) {
      // The uploads have gone quiet: the queue's log is copied now rather
      // than inside the commits of the next busy pass.
      if (auto st = write([&] { return queue_->checkpoint(); }); !st.ok() && !cut())
        LOG_WARN(kLogTarget, "queue: {}", st.error().text());
    }
    nap(NapKind::Idle, cfg_.idle_wait, ticket);
    return {};
  }
  busy_.store(true);
  {
    // A refused reservation of an earlier pass no longer outlives the
    // successes that follow.
    std::lock_guard lk(error_mu_);
    held_ = false;
  }
  {
    std::lock_guard lk(work_mu_);
    work_.clear();
    work_active_ = 0;
    work_ended_ = 0;
    work_closed_ = false;
  }
  std::vector<WorkerThread> workers;
  Status fed = feed(functions.front(), workers);
  // Whatever ended the feeding, every file handed out is uploaded, put back
  // to "queued" or held by a worker left behind, and every other worker has
  // ended before the pass goes on: the repair of the next pass relies on it.
  {
    std::lock_guard lk(work_mu_);
    work_closed_ = true;
    work_cv_.notify_all();
  }
  if (workers.empty()) upload_here();
  finish_workers(workers);
  TRY_VOID(fed);
  return complete_uploaded();
}

Status UploadEngine::feed(std::optional<std::string> function_id, std::vector<WorkerThread>& workers) {
  const size_t workers_wanted = std::max<size_t>(cfg_.workers, 1);
  bool more = true;  // queued rows may be left
  size_t handed = 0;
  while (true) {
    FeedStep step;
    {
      std::unique_lock lk(work_mu_);
      bool paused = false;
      auto ready = [&] {
        if (stopped_.load()) return true;
        const bool drained = work_.empty() && work_active_ == 0;
        // Paused: no reservation and no confirmation until resumed; the
        // workers finish what they hold and wait before their next file.
        // Once none holds one, the pass ends and the next waits to start.
        paused = paused_.load();
        if (paused) return drained;
        // Held: no reservation until released; the files reserved go on,
        // and the pass stays open while queued rows may be left.
        const bool may_reserve = more && !new_work_held_.load();
        return (may_reserve && work_.size() <= low_water_) || work_ended_ >= confirm_every_ || (drained && !more);
      };
      // Meanwhile a worker blocked in a drive that does not answer is left
      // behind and another takes its place.
      auto next_look = EngineClock::now() + stall_tick();
      while (!ready()) {
        feed_cv_.wait_until(lk, next_look);
        if (EngineClock::now() < next_look) continue;
        next_look = EngineClock::now() + stall_tick();
        if (work_active_ == 0) continue;
        lk.unlock();
        if (leave_stalled_workers(workers) > 0 && !stopped_.load())
          start_workers(workers, std::min(workers_wanted, handed));
        lk.lock();
      }
      if (stopped_.load() || paused) return {};
      if (more && !new_work_held_.load() && work_.size() <= low_water_) {
        step = FeedStep::Reserve;
      } else if (work_ended_ >= confirm_every_) {
        step = FeedStep::Confirm;
        work_ended_ = 0;
      } else if (work_.empty() && work_active_ == 0 && !more) {
        step = FeedStep::Done;  // nothing queued, nothing in flight
      } else {
        continue;  // held since the wait ended
      }
    }
    if (step == FeedStep::Done) return {};
    if (step == FeedStep::Confirm) {
      // One call: the uploads go on meanwhile, and a loop until none is
      // left "uploaded" would keep the next reservation waiting.
      TRY_VOID(complete_uploaded(1));
      continue;
    }
    // The function and its batch are read under the hold lock: a hold that
    // comes after them finds the read done, one before them finds it not
    // begun.
    std::string fn;
    std::optional<std::vector<QueuedFile>> batch;
    {
      std::lock_guard hold(hold_mu_);
      if (new_work_held_.load()) continue;
      const std::vector<DriveFilter> skip = held_back_drives();
      if (function_id) {
        fn = std::move(*function_id);
        function_id.reset();
      } else {
        auto functions = TRY(queue_->next_function(skip));
        if (functions.empty()) {
          more = false;
          continue;
        }
        fn = functions.front();
      }
      batch = TRY(queue_->queued_batch(fn, static_cast<int64_t>(cfg_.reserve_batch), skip));
    }
    handed += TRY(reserve_batch(fn, std::move(*batch)));
    if (workers.size() < std::min(workers_wanted, handed)) start_workers(workers, std::min(workers_wanted, handed));
    // Without any worker the engine thread uploads the batch itself.
    if (workers.empty()) upload_here();
  }
}

Result<size_t> UploadEngine::reserve_batch(const std::string& function_id, std::vector<QueuedFile> batch) {
  std::vector<QueuedFile> kept;
  std::vector<std::string> kept_drives;
  std::unordered_set<std::string> batch_names;
  std::vector<Look> looks = look_at_files(batch);
  for (size_t i = 0; i < batch.size(); ++i) {
    QueuedFile& row = batch[i];
    // Its drive has not answered: it stays queued, untouched, and the
    // next look at the queue leaves it out until the drive answers.
    if (looks[i].found == FileLook::NotYet) continue;
    if (looks[i].found == FileLook::Missing) {
      TRY_VOID(write([&] { return queue_->mark_failed(row.id, "file not found (card removed?)"); }));
      continue;
    }
    // Slots come back matched by file name alone, so two files of one name
    // (two cards' IMG_0001.JPG) in one reservation could each be sent to
    // the slot reserved for the other, whose size and type the storage
    // holds it to. The second stays queued for a later batch.
    if (!batch_names.insert(display_name(row.path)).second) continue;
    kept.push_back(std::move(row));
    kept_drives.push_back(std::move(looks[i].drive));
  }
  if (kept.empty()) return size_t{0};

  std::vector<ReserveItem> items;
  std::vector<std::string> names;
  items.reserve(kept.size());
  for (const auto& row : kept) {
    names.push_back(display_name(row.path));
    items.push_back(ReserveItem{names.back(), std::string(content_type_for(row.path)), row.size});
  }

  auto slots = with_retries<std::vector<UploadSlot>>([&] { return api_->reserve(function_id, items); });
  // A stop ends the call: its rows stay "queued"; any slots it got stay unused.
  if (!slots.ok() && ended_by_stop(slots.error())) return size_t{0};
  if (!slots.ok()) {
    std::string reason = "reserve: " + call_text(slots.error());
    for (const auto& row : kept) TRY_VOID(write([&] { return queue_->mark_failed(row.id, reason); }));
    set_reservation_error(reason);
    return size_t{0};
  }
  set_reservation_error(std::nullopt);

  std::vector<Work> work;
  std::vector<UploadQueue::Reservation> reservations;
  auto matched = match_slots(names, *slots);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!matched[i]) {
      TRY_VOID(write([&] { return queue_->mark_failed(kept[i].id, "API returned no upload slot"); }));
      continue;
    }
    const UploadSlot& slot = (*slots)[*matched[i]];
    reservations.push_back({kept[i].id, slot.photo_id, slot.key, slot.upload_url});
    work.push_back(Work{std::move(kept[i]), slot, std::move(kept_drives[i])});
  }
  // One commit for the whole batch; a failure leaves every row "queued"
  // rather than some "reserved" with no worker to take them.
  if (reservations.empty()) return size_t{0};
  TRY_VOID(write([&] { return queue_->mark_reserved_all(reservations); }));
  std::lock_guard lk(work_mu_);
  for (auto& w : work) work_.push_back(std::move(w));
  work_cv_.notify_all();
  return work.size();
}

void UploadEngine::start_workers(std::vector<WorkerThread>& workers, size_t wanted) {
  // A worker left behind by its pass may outlive the engine's thread and
  // handle: it keeps the engine alive until it ends.
  std::shared_ptr<UploadEngine> self = weak_from_this().lock();
  while (workers.size() < wanted) {
    auto state = std::make_shared<WorkerState>();
    auto t = cfg_.start_thread([this, self, state, owner = drives::Owner(abort_)] {
      drives::OwnedBy owned(owner);
      drives::AfterEachCall back([this, me = state.get()] { back_from_drive(me); });
      upload_files(true, state.get());
      std::lock_guard lk(work_mu_);
      state->ended = true;
      feed_cv_.notify_all();
    });
    if (!t.ok()) {
      LOG_WARN(kLogTarget, "could not start an upload worker: {}", t.error().text());
      return;
    }
    // Workers carry the engine's name, named here rather than inherited from
    // whatever this thread was called at the moment it started them.
    name_thread(*t, kThreadName);
    workers.push_back(WorkerThread{std::move(t).value(), std::move(state)});
  }
}

void UploadEngine::finish_workers(std::vector<WorkerThread>& workers) {
  {
    std::unique_lock lk(work_mu_);
    auto all_ended = [&] {
      return std::all_of(workers.begin(), workers.end(), [](const WorkerThread& w) { return w.state->ended; });
    };
    auto next_look = EngineClock::now() + stall_tick();
    while (!all_ended()) {
      feed_cv_.wait_until(lk, next_look);
      if (EngineClock::now() < next_look) continue;
      next_look = EngineClock::now() + stall_tick();
      lk.unlock();
      leave_stalled_workers(workers);
      lk.lock();
    }
  }
  for (auto& w : workers) w.thread.join();
  workers.clear();
  // Every worker was left behind before it could take these: they go back
  // to "queued" for the next pass.
  std::deque<Work> untaken;
  {
    std::lock_guard lk(work_mu_);
    untaken.swap(work_);
  }
  for (const Work& w : untaken)
    if (auto st = write([&] { return queue_->requeue(w.row.id); }); !st.ok()) report_store_failure(st.error());
}

void UploadEngine::take_place(WorkerState* me) {
  std::unique_lock lk(work_mu_);
  if (me && me->has_place) return;
  const bool left = me && me->left;
  if (left) ++left_waiting_;
  place_cv_.wait(lk, [&] { return stopped_.load() || (sending_ < places_ && (left || left_waiting_ == 0)); });
  if (left) {
    --left_waiting_;
    place_cv_.notify_all();  // the others may go once no worker left behind waits
  }
  // Stopped, it waits no more: the attempt is made and ends at once, the
  // engine's transfers being aborted.
  ++sending_;
  if (me) me->has_place = true;
}

void UploadEngine::give_place(WorkerState* me) {
  std::lock_guard lk(work_mu_);
  if (me) {
    if (!me->has_place) return;  // given to another when it was left behind
    me->has_place = false;
  }
  --sending_;
  place_cv_.notify_all();
}

std::optional<UploadEngine::Work> UploadEngine::take_work(bool wait, WorkerState* me) {
  std::unique_lock lk(work_mu_);
  // A worker left behind takes nothing more, also one left just as its
  // call came back, while it waits here.
  const auto left = [&] { return me && me->left; };
  if (wait) work_cv_.wait(lk, [&] { return !work_.empty() || work_closed_ || left(); });
  if (work_.empty() || left()) return std::nullopt;
  Work w = std::move(work_.front());
  work_.pop_front();
  ++work_active_;
  if (me) {
    me->rows.push_back(w.row.id);
    me->drive = w.drive;
  }
  if (work_.size() <= low_water_) feed_cv_.notify_all();
  return w;
}

void UploadEngine::end_work(WorkerState* me, int64_t row) {
  std::lock_guard lk(work_mu_);
  if (me) std::erase(me->rows, row);
  if (me && me->left)
    left_rows_.erase(row);  // its pass counts it no more
  else
    --work_active_;
  ++work_ended_;
  if (work_ended_ >= confirm_every_ || (work_.empty() && work_active_ == 0)) feed_cv_.notify_all();
}

bool UploadEngine::is_left(const WorkerState* me) {
  if (!me) return false;
  std::lock_guard lk(work_mu_);
  return me->left;
}

void UploadEngine::upload_here() { upload_files(false, nullptr); }

void UploadEngine::upload_files(bool wait, WorkerState* me) {
  // A file whose PUT succeeded and whose "uploaded" is written together
  // with the start of this worker's next file: one commit per file instead
  // of two, and the record still comes before that next PUT begins.
  std::optional<Work> stored;
  while (true) {
    // Left behind by its pass (blocked in a read of a drive that did not
    // answer): it finishes the file it holds and takes no other, as
    // another worker has taken its place.
    const bool left = is_left(me);
    const bool waited = wait && !stored && !left;
    std::optional<Work> next = left ? std::nullopt : take_work(waited, me);
    bool started = false;
    if (stored) {
      // Paused or stopped: the stored file is recorded alone, and the next
      // one waits or goes back as any other.
      const bool fold = next && !paused_.load() && !stopped_.load();
      started = record_stored(stored->row, fold ? &next->row : nullptr, me);
      stored.reset();
    }
    if (!next) {
      if (wait && !waited && !left) continue;  // now wait for more
      return;
    }
    if (upload_reserved(*next, started, me)) {
      stored = std::move(next);
    } else {
      end_work(me, next->row.id);
    }
  }
}

bool UploadEngine::record_stored(const QueuedFile& row, const QueuedFile* next, WorkerState* me) {
  Status st;
  bool next_started = false;
  if (next) {
    st = write([&] { return queue_->mark_uploaded_then_uploading(row.id, next->id); });
    next_started = st.ok();
  } else {
    st = write([&] { return queue_->mark_uploaded(row.id); });
  }
  if (st.ok()) {
    clear_last_error_after_success();
  } else {
    report_store_failure(st.error());
  }
  {
    std::lock_guard lk(inflight_mu_);
    inflight_.erase(row.id);
  }
  end_work(me, row.id);
  return next_started;
}

bool UploadEngine::upload_reserved(const Work& w, bool started, WorkerState* me) {
  if (!started && !wait_while_paused()) {
    // A failure is not this engine's to report any more: the queue keeps
    // the need for a repair, which the next engine runs before its pass.
    (void)write([&] { return queue_->requeue(w.row.id); });
    return false;
  }
  // Its drive stopped answering since the file was reserved: it waits,
  // queued, rather than hold one more worker in a read that does not come
  // back.
  if (drives::is_held_back(w.drive, cfg_.stall_after)) {
    if (auto st = write([&] { return queue_->requeue(w.row.id); }); !st.ok()) report_store_failure(st.error());
    return false;
  }
  auto outcome = upload_one(w.row, w.slot, started, me);
  if (outcome.ok()) return *outcome;
  report_store_failure(outcome.error());
  return false;
}

Result<bool> UploadEngine::upload_one(const QueuedFile& row, const UploadSlot& slot, bool started,
                                      WorkerState* me) {
  const std::string name = display_name(row.path);
  const std::string content_type(content_type_for(row.path));
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  {
    std::lock_guard lk(inflight_mu_);
    inflight_[row.id] = InflightUpload{name, counter};
  }
  Status outcome;
  for (uint32_t n = 1;; ++n) {
    // The first attempt's "uploading" may have been written already, with
    // the record of the worker's last file.
    if (n > 1 || !started) {
      outcome = write([&] { return queue_->mark_uploading(row.id); });
      if (!outcome.ok()) break;
    }
    counter->store(0);
    take_place(me);
    auto put = api_->put(slot.upload_url, row.path, content_type, row.size, counter);
    give_place(me);
    // Stored: recorded "uploaded" by the caller, its entry in flight kept
    // until then so the progress never counts its bytes out and in again.
    if (put.ok()) return true;
    if (ended_by_stop(put.error())) {
      // Stopped mid-transfer: not the file's failure.
      outcome = write([&] { return queue_->requeue(row.id); });
      break;
    }
    uint64_t ticket = wake_ticket();
    const std::string& text = call_text(put.error());
    LOG_WARN(kLogTarget, "put {} attempt {}: {}", name, n, text);
    if (is_retryable(put.error()) && n < cfg_.max_attempts && !stopped_.load()) {
      nap(NapKind::Retry, retry_delay(cfg_.retry_base, n), ticket);
      continue;
    }
    outcome = write([&] { return queue_->mark_failed(row.id, "upload: " + text); });
    break;
  }
  {
    std::lock_guard lk(inflight_mu_);
    inflight_.erase(row.id);
  }
  if (!outcome.ok()) return std::move(outcome).error();
  return false;
}

Status UploadEngine::complete_uploaded(size_t max_calls) {
  for (size_t calls = 0; calls < max_calls;) {
    auto rows = TRY(queue_->list_by_status(UploadStatus::Uploaded, static_cast<int64_t>(cfg_.complete_batch)));
    if (rows.empty()) return {};
    std::vector<int64_t> ids;
    std::vector<std::string> photo_ids;
    for (const auto& row : rows) {
      if (!row.photo_id) {
        TRY_VOID(write([&] { return queue_->mark_failed(row.id, "uploaded but no photo_id recorded"); }));
        continue;
      }
      ids.push_back(row.id);
      photo_ids.push_back(*row.photo_id);
    }
    if (ids.empty()) continue;
    ++calls;
    auto done = with_retries<CompleteOut>([&] { return api_->complete(photo_ids); });
    // Stopped: the rows stay "uploaded" and the next engine confirms them.
    if (!done.ok() && ended_by_stop(done.error())) return {};
    if (!done.ok()) {
      std::string reason = "complete: " + call_text(done.error());
      for (int64_t id : ids) TRY_VOID(write([&] { return queue_->mark_failed(id, reason); }));
      set_last_error(reason);
      return {};
    }
    if (done->queued < photo_ids.size())
      LOG_WARN(kLogTarget, "the service confirmed {} of {} photo(s)", done->queued, photo_ids.size());
    TRY_VOID(write([&] { return queue_->mark_completed(ids); }));
    clear_last_error_after_success();
  }
  return {};
}

void EngineHandle::stop() {
  engine_->request_stop();
  std::lock_guard lk(join_mu_);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // never joins itself
    else
      thread_.join();
  }
}

Status EngineHandle::cut_off() {
  engine_->cut_off();
  {
    std::lock_guard lk(join_mu_);
    // Its thread keeps the engine alive and ends at once, leaving behind a
    // worker blocked in a read of a photo, which keeps the engine alive in
    // turn and ends when its read comes back, writing and sending nothing.
    if (thread_.joinable()) thread_.detach();
  }
  // The cut engine writes nothing more: what it held "reserved" or
  // "uploading" is nobody's, as after a killed program.
  auto handed = engine_->queue()->hand_back_in_flight();
  if (!handed.ok()) return std::move(handed).error();
  if (*handed > 0) LOG_INFO(kLogTarget, "re-queued {} file(s) of the stopped upload engine", *handed);
  return {};
}

Result<std::shared_ptr<EngineHandle>> spawn_engine(std::shared_ptr<UploadQueue> queue, std::shared_ptr<UploadApi> api,
                                                   EngineConfig config) {
  auto engine = std::make_shared<UploadEngine>(std::move(queue), std::move(api), std::move(config));
  auto t = engine->config().start_thread([engine] { engine->run(); });
  if (!t.ok()) return std::move(t).error().context("could not start the upload engine");
  // Named by its spawner before anyone hears that it runs: a thread that
  // named itself would show its spawner's name until it was first scheduled.
  name_thread(*t, kThreadName);
  return std::make_shared<EngineHandle>(engine, std::move(t).value());
}

}  // namespace uc
