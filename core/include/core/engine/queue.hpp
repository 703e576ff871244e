// The persistent upload queue: one row per photo file in the table `files`
// of "queue.sqlite". Every state change is committed at once, so after a
// crash the table is the truth and the next start repairs rows cut short.
//
// One SQLite connection behind one lock, shared by the commands, the engine
// and its workers, the watcher and the statistics. Each operation holds the
// lock for all of its statements and never while anything else is waited
// on, but for what a start's `before_commit` waits for: this is the
// innermost lock of the program but for the locks that hook takes. It is
// the queue level of the lock order (common/thread_safety.hpp): every
// operation that takes it says so, for the analysis of its callers.
//
// Paths are the file system's bytes: `path` keeps them unchanged (SQLite
// stores the bytes of a TEXT value as given), so a name that is not UTF-8
// can still be opened; display and JSON convert them with lossy_utf8.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/thread_safety.hpp"
#include "core/engine/sqlite.hpp"

namespace uc {

enum class UploadStatus { Queued = 0, Reserved = 1, Uploading = 2, Uploaded = 3, Completed = 4, Failed = 5 };

const char* status_text(UploadStatus s);
// Exact, case-sensitive; anything else fails with "unknown status {}".
Result<UploadStatus> parse_status(std::string_view text);

struct QueuedFile {
  int64_t id = 0;
  std::string path;  // the stored bytes
  uint64_t size = 0;
  int64_t mtime = 0;
  std::string function_id;
  std::string wedding_id;
  std::optional<std::string> photo_id;
  std::optional<std::string> key;
  std::optional<std::string> upload_url;
  UploadStatus status = UploadStatus::Queued;
  int64_t attempts = 0;
  std::optional<std::string> error;
  int64_t created_at = 0;
};

struct QueueCounts {
  uint64_t queued = 0;
  uint64_t reserved = 0;
  uint64_t uploading = 0;
  uint64_t uploaded = 0;
  uint64_t completed = 0;
  uint64_t failed = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  bool operator==(const QueueCounts&) const = default;
};

// One file to insert: the path's bytes, its size and whole-second mtime.
// The row owns its path: a row built from a path made on the spot (a
// temporary string) must not point into memory freed before it is queued.
struct NewRow {
  std::string path;
  uint64_t size = 0;
  int64_t mtime = 0;
};

inline const std::string& path_bytes(const std::string& p) { return p; }
inline const std::string& path_bytes(const std::filesystem::path& p) { return p.native(); }

// The rows of one drive kept out of a look at the queue: those whose path
// lies on `drive` (by its text, as drives::mount_of finds it) and on none of
// the mounts `within` it, which are drives of their own.
struct DriveFilter {
  std::string drive;
  std::vector<std::string> within;
};

// Longest prefix of at most `max` bytes that does not split a UTF-8 sequence.
std::string cut_reason(std::string_view reason, size_t max = 1000);

class UploadQueue {
 public:
  explicit UploadQueue(sql::Db db) : db_(std::move(db)) {}
  UploadQueue(const UploadQueue&) = delete;
  UploadQueue& operator=(const UploadQueue&) = delete;

  // Rows left "reserved" or "uploading" go back to "queued" without their
  // slot; answers how many changed.
  Result<uint64_t> recover_mid_flight() TAKES_QUEUE_LOCK;
  // Copies the write-ahead log into the database as far as no reader holds
  // it back (a passive checkpoint); for quiet moments, as it flushes to the
  // disk under the queue lock.
  Status checkpoint() TAKES_QUEUE_LOCK;
  // The same repair under the name the rest of the program uses for it.
  Result<uint64_t> requeue_in_flight() TAKES_QUEUE_LOCK { return recover_mid_flight(); }

  // A write of a row's progress failed (a full disk, say) since the last
  // repair: rows may sit "reserved" or "uploading" with nobody working on
  // them, and a file the service stored or confirmed may not say so yet.
  bool needs_repair() const { return needs_repair_.load(); }
  // The repair of a running program, for an engine before a pass, while no
  // worker holds a row but those in `keep`: the outcomes whose writes
  // failed are written first (a stored file "uploaded", a confirmed one
  // "completed", so neither is sent again), then the start-up repair, in
  // one transaction. Answers the rows put back to "queued"; on success
  // nothing is left to repair. `keep`: rows that a worker left behind by
  // its pass still works on (its read of a drive that stopped answering
  // has not come back), which stay as they are.
  Result<uint64_t> repair_stranded(const std::vector<int64_t>& keep = {}) TAKES_QUEUE_LOCK;
  // The same, keeping nothing, once an engine has been cut off without
  // waiting for its workers: a worker of it still blocked in a read of a
  // photo writes and sends nothing when the read comes back, so the rows it
  // held are nobody's, as after a killed program. Should the repair's write
  // fail, the queue is left marked for repair, so that the next engine
  // runs it before its first pass.
  Result<uint64_t> hand_back_in_flight() TAKES_QUEUE_LOCK;

  // Inserts each file unless the same (path, size, mtime) is present, all
  // in one transaction: a failure leaves none of them.
  Result<uint64_t> enqueue_rows(const std::vector<NewRow>& rows, const std::string& function_id,
                                const std::string& wedding_id) TAKES_QUEUE_LOCK;
  // Any list of records with `path` (string or filesystem path), `size`
  // and `mtime`, such as the scan's ScannedFile.
  template <class Files>
  Result<uint64_t> enqueue(const Files& files, const std::string& function_id, const std::string& wedding_id)
      TAKES_QUEUE_LOCK {
    return enqueue_rows(new_rows(files), function_id, wedding_id);
  }
  // The same, with `before_commit` run once the rows are in and before
  // they are committed, under the queue lock: it may take only locks that
  // come after the queue's in the order (the analysis checks it where it is
  // written, as it runs it under that lock); its failure undoes the rows.
  template <class Files, class Hook>
  Result<uint64_t> enqueue(const Files& files, const std::string& function_id, const std::string& wedding_id,
                           Hook&& before_commit) TAKES_QUEUE_LOCK {
    return insert_rows(new_rows(files), function_id, wedding_id, under_queue_lock(before_commit), false);
  }
  // A new job's rows: the same, with the completed rows deleted first (their
  // files may be queued again) in the same transaction, so that a failure
  // leaves them too. Its caller holds `Held`, a level before the queue's
  // (a start holds job change), across the call, and the hook, which runs
  // within it, may rely on that.
  template <class Held, class Files, class Hook>
  Result<uint64_t> enqueue_replacing_completed(const Files& files, const std::string& function_id,
                                               const std::string& wedding_id, Hook&& before_commit)
      TAKES_QUEUE_LOCK REQUIRES(lock_level<Held>) {
    static_assert(order_index<Held>() < order_index<QueueLevel>(), "a level held across a queue operation");
    return insert_rows(new_rows(files), function_id, wedding_id, under_queue_lock<Held>(before_commit), true);
  }

  Status delete_completed() TAKES_QUEUE_LOCK;
  // "DELETE FROM files": every row, whatever its status.
  Status clear() TAKES_QUEUE_LOCK;
  // The counts of the committed rows. While a list is being queued (a large
  // folder's start holds the lock for its whole transaction) the counts from
  // before that transaction are answered at once, which is what the table
  // holds until it commits: the session and the tickers do not wait for it.
  Result<QueueCounts> counts() TAKES_QUEUE_LOCK;
  Result<std::vector<QueuedFile>> list_by_status(UploadStatus status, int64_t limit) TAKES_QUEUE_LOCK;
  // Function ids with queued rows, the one with the oldest queued row first.
  // The rows of the drives in `skip` (those that do not answer) are left
  // out here and in `queued_batch`: they stay queued, in their order, for a
  // look once their drive answers.
  Result<std::vector<std::string>> next_function(const std::vector<DriveFilter>& skip = {}) TAKES_QUEUE_LOCK;
  Result<std::vector<QueuedFile>> queued_batch(const std::string& function_id, int64_t limit,
                                               const std::vector<DriveFilter>& skip = {}) TAKES_QUEUE_LOCK;
  // Whether a row of the drive waits to be sent ("queued", "reserved" or
  // "uploading").
  Result<bool> has_unsent_on(const DriveFilter& drive) TAKES_QUEUE_LOCK;

  Status mark_reserved(int64_t id, const std::string& photo_id, const std::string& key,
                       const std::string& upload_url) TAKES_QUEUE_LOCK;
  struct Reservation {
    int64_t id;
    std::string photo_id, key, upload_url;
  };
  // The slots of one batch in one transaction: all rows or none become
  // "reserved" (none is left reserved without a worker by a failure).
  Status mark_reserved_all(const std::vector<Reservation>& rows) TAKES_QUEUE_LOCK;
  Status mark_uploading(int64_t id) TAKES_QUEUE_LOCK;
  Status mark_uploaded(int64_t id) TAKES_QUEUE_LOCK;
  // `stored` "uploaded" and `next` "uploading" (its attempt counted) in one
  // commit: a worker records its last file as it starts the next. On a
  // failure neither is written and `stored` is kept for the repair.
  Status mark_uploaded_then_uploading(int64_t stored, int64_t next) TAKES_QUEUE_LOCK;
  Status requeue(int64_t id) TAKES_QUEUE_LOCK;
  // All ids under one hold of the lock and one commit; rows updated before
  // a failure stay.
  Status mark_completed(const std::vector<int64_t>& ids) TAKES_QUEUE_LOCK;
  // Keeps the slot and `put_completed`; the reason is cut to 1000 bytes.
  Status mark_failed(int64_t id, std::string_view reason) TAKES_QUEUE_LOCK;
  // Failed rows whose bytes are stored go back to "uploaded", every other
  // failed row to "queued"; one transaction, answers the rows changed.
  Result<uint64_t> reset_failed() TAKES_QUEUE_LOCK;
  // A failed row whose bytes were never stored takes the file's size and
  // modification time as they are now, so its retry sends what is there;
  // where another row already holds the path with those facts, the failed
  // row is dropped instead. Answers false when the row was dropped.
  Result<bool> refresh_failed_file(int64_t id, uint64_t size, int64_t mtime) TAKES_QUEUE_LOCK;

  // For tests and tools that need a statement of their own under the lock.
  template <class F>
  auto with_db(F&& f) TAKES_QUEUE_LOCK {
    std::lock_guard lk(mu_);
    return f(db_);
  }

 private:
  template <class Files>
  static std::vector<NewRow> new_rows(const Files& files) {
    std::vector<NewRow> rows;
    rows.reserve(files.size());
    for (const auto& f : files)
      rows.push_back(NewRow{path_bytes(f.path), static_cast<uint64_t>(f.size), static_cast<int64_t>(f.mtime)});
    return rows;
  }
  // A hook as insert_rows runs it: the analysis sees the call with the
  // queue's level held, whatever the hook's own type, and with `Held` too
  // when the caller holds it across the operation.
  template <class Hook>
  static std::function<Status()> under_queue_lock(Hook& hook) {
    return [&hook]() REQUIRES(lock_level<QueueLevel>) REQUIRES(NOT_FROM_SETTINGS) -> Status { return hook(); };
  }
  template <class Held, class Hook>
  static std::function<Status()> under_queue_lock(Hook& hook) {
    return [&hook]() REQUIRES(lock_level<QueueLevel>, lock_level<Held>) REQUIRES(NOT_FROM_SETTINGS) -> Status {
      return hook();
    };
  }
  Result<uint64_t> insert_rows(const std::vector<NewRow>& rows, const std::string& function_id,
                               const std::string& wedding_id, const std::function<Status()>& before_commit,
                               bool delete_completed_first) TAKES_QUEUE_LOCK;

  // A statement prepared once for this connection, reset (bindings
  // cleared) when the use ends so no read stays open.
  class Use {
   public:
    explicit Use(sql::Stmt* s) : s_(s) {}
    Use(Use&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Use(const Use&) = delete;
    ~Use() {
      if (s_) s_->reset();
    }
    sql::Stmt* operator->() { return s_; }
    sql::Stmt& operator*() { return *s_; }

   private:
    sql::Stmt* s_;
  };
  Result<Use> use(const std::string& sql);

  Status exec_id(const std::string& sql, int64_t id);
  // The same under a lock already held.
  Status run_id(const std::string& sql, int64_t id);
  // A failed write of a row's progress calls for a repair.
  Status noted(Status st);
  // Rebuilds the per-status tally from the table when another connection
  // changed the file since the last count (or on the first count).
  Status refresh_tally();
  Result<QueueCounts> counts_locked();
  Result<std::vector<QueuedFile>> read_rows(sql::Stmt& st);

  // A plain mutex, taken by lock or try_lock only: ThreadSanitizer sees
  // those, not a timed lock (pthread_mutex_clocklock), after which it would
  // report every access under the lock as a race and its unlock as one of
  // a mutex not locked.
  std::mutex mu_;
  // The counts as of the last commit, set while an insert of its own
  // transaction holds mu_ (under counts_mu_, taken inside mu_ or alone).
  std::mutex counts_mu_;
  std::optional<QueueCounts> counts_before_insert_;
  sql::Db db_;
  std::map<std::string, sql::Stmt> cache_;
  bool tally_ready_ = false;
  int64_t tally_version_ = 0;
  std::atomic<bool> needs_repair_{false};
  // What the service holds that the table could not record: row id ->
  // "uploaded" or "completed" (under mu_).
  std::map<int64_t, UploadStatus> unrecorded_;
};

// Opens (creating folder, file, table and index) and migrates the store.
// Errors: "create {folder}", "open {file}", or the SQLite message.
Result<std::shared_ptr<UploadQueue>> open_queue(const std::string& path);

// Convenience forms under the names the other parts use.
inline Result<QueueCounts> queue_counts(UploadQueue& q) TAKES_QUEUE_LOCK { return q.counts(); }
inline Status clear_queue(UploadQueue& q) TAKES_QUEUE_LOCK { return q.clear(); }

// The exact schema batch of the table and its index.
extern const char* const kSchemaSql;

}  // namespace uc
