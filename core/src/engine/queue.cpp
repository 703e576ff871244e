#include "core/engine/queue.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fs.hpp"

namespace uc {

const char* const kSchemaSql =
    "\n"
    "CREATE TABLE IF NOT EXISTS files (\n"
    "    id          INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    path        TEXT    NOT NULL,\n"
    "    size        INTEGER NOT NULL,\n"
    "    mtime       INTEGER NOT NULL,\n"
    "    function_id TEXT    NOT NULL,\n"
    "    wedding_id  TEXT    NOT NULL,\n"
    "    photo_id    TEXT,\n"
    "    key         TEXT,\n"
    "    upload_url  TEXT,\n"
    "    put_completed INTEGER NOT NULL DEFAULT 0,\n"
    "    status      TEXT    NOT NULL DEFAULT 'queued',\n"
    "    attempts    INTEGER NOT NULL DEFAULT 0,\n"
    "    error       TEXT,\n"
    "    created_at  INTEGER NOT NULL,\n"
    "    UNIQUE(path, size, mtime)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS files_status_idx ON files(status);\n";

namespace {

constexpr const char* kStatusTexts[] = {"queued", "reserved", "uploading", "uploaded", "completed", "failed"};

constexpr const char* kSelectColumns =
    "SELECT id, path, size, mtime, function_id, wedding_id, photo_id, key, upload_url,\n"
    "                        status, attempts, error, created_at\n";

constexpr const char* kRecover =
    "UPDATE files SET status='queued', photo_id=NULL, key=NULL, upload_url=NULL, put_completed=0\n"
    "                 WHERE status IN ('reserved','uploading')";
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO files (path, size, mtime, function_id, wedding_id, status, created_at)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5, 'queued', ?6)";
constexpr const char* kDeleteCompleted = "DELETE FROM files WHERE status='completed'";
constexpr const char* kMarkUploading = "UPDATE files SET status='uploading', attempts=attempts+1 WHERE id=?1";
constexpr const char* kMarkUploaded = "UPDATE files SET status='uploaded', error=NULL, put_completed=1 WHERE id=?1";
constexpr const char* kCounts =
    "SELECT status, COUNT(*), COALESCE(SUM(size),0),\n"
    "                        COALESCE(SUM(CASE WHEN put_completed=1 THEN size ELSE 0 END),0)\n"
    "                 FROM files GROUP BY status";
constexpr const char* kMigrateMark =
    "UPDATE files SET put_completed=1 WHERE put_completed=0 AND (\n"
    "                status IN ('uploaded','completed')\n"
    "                OR (status='failed' AND error LIKE 'complete:%' AND photo_id IS NOT NULL));";
constexpr const char* kResetUploaded =
    "UPDATE files SET status='uploaded', error=NULL\n"
    "                 WHERE status='failed' AND put_completed=1 AND photo_id IS NOT NULL";
constexpr const char* kResetQueued =
    "UPDATE files SET status='queued', attempts=0, error=NULL, photo_id=NULL,\n"
    "                        key=NULL, upload_url=NULL, put_completed=0 WHERE status='failed'";

// The counts are kept up to date by temporary triggers of this connection
// (nothing is added to the database file): a count then reads at most six
// rows instead of scanning the table, which the progress ticker does twice a
// second. Changes committed by another connection (a second instance of the
// program) are noticed through data_version and answered by a recount.
constexpr const char* kTallySql =
    "PRAGMA temp_store=MEMORY;\n"
    "CREATE TEMP TABLE IF NOT EXISTS queue_tally (status TEXT PRIMARY KEY, n INTEGER NOT NULL,\n"
    "  bytes INTEGER NOT NULL, bytes_put INTEGER NOT NULL);\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS queue_tally_insert AFTER INSERT ON main.files BEGIN\n"
    "  INSERT INTO queue_tally (status, n, bytes, bytes_put)\n"
    "    VALUES (NEW.status, 1, NEW.size, CASE WHEN NEW.put_completed=1 THEN NEW.size ELSE 0 END)\n"
    "    ON CONFLICT(status) DO UPDATE SET n=n+1, bytes=bytes+excluded.bytes, bytes_put=bytes_put+excluded.bytes_put;\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS queue_tally_delete AFTER DELETE ON main.files BEGIN\n"
    "  UPDATE queue_tally SET n=n-1, bytes=bytes-OLD.size,\n"
    "    bytes_put=bytes_put-(CASE WHEN OLD.put_completed=1 THEN OLD.size ELSE 0 END) WHERE status=OLD.status;\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS queue_tally_update AFTER UPDATE OF status, size, put_completed ON main.files\n"
    "BEGIN\n"
    "  UPDATE queue_tally SET n=n-1, bytes=bytes-OLD.size,\n"
    "    bytes_put=bytes_put-(CASE WHEN OLD.put_completed=1 THEN OLD.size ELSE 0 END) WHERE status=OLD.status;\n"
    "  INSERT INTO queue_tally (status, n, bytes, bytes_put)\n"
    "    VALUES (NEW.status, 1, NEW.size, CASE WHEN NEW.put_completed=1 THEN NEW.size ELSE 0 END)\n"
    "    ON CONFLICT(status) DO UPDATE SET n=n+1, bytes=bytes+excluded.bytes, bytes_put=bytes_put+excluded.bytes_put;\n"
    "END;\n";

int64_t now_unix() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : static_cast<int64_t>(s);
}

uint64_t non_negative(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The paths below a folder by their text, as a range of the column's own
// (byte-wise) order: from "{folder}/" up to "{folder}0" ('0' follows '/').
std::pair<std::string, std::string> below(const std::string& folder) {
  std::string from = folder == "/" ? folder : folder + "/";
  std::string to = from;
  to.back() = '0';
  return {std::move(from), std::move(to)};
}

// The condition that a row lies on a drive (below it, and below none of
// the mounts within it), its parameters numbered from `next`, which it
// moves on; `values` gets what to bind to them, in order.
std::string on_drive(const DriveFilter& f, int& next, std::vector<std::string>& values) {
  auto range = [&](const std::string& folder) {
    auto [from, to] = below(folder);
    values.push_back(std::move(from));
    values.push_back(std::move(to));
    std::string text = "(path >= ?" + std::to_string(next) + " AND path < ?" + std::to_string(next + 1) + ")";
    next += 2;
    return text;
  };
  std::string text = "(" + range(f.drive);
  if (!f.within.empty()) {
    text += " AND NOT (";
    for (size_t i = 0; i < f.within.size(); ++i) text += (i ? " OR " : "") + range(f.within[i]);
    text += ")";
  }
  return text + ")";
}

// " AND NOT (...)" leaving out the rows of the drives of `skip` (nothing
// when it is empty); the texts are bound, never written into the statement.
std::string skip_clause(const std::vector<DriveFilter>& skip, int first, std::vector<std::string>& values) {
  if (skip.empty()) return {};
  std::string text = " AND NOT (";
  for (size_t i = 0; i < skip.size(); ++i) text += (i ? " OR " : "") + on_drive(skip[i], first, values);
  return text + ")";
}

Status bind_texts(sql::Stmt& st, int first, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) TRY_VOID(st.bind(first + static_cast<int>(i), values[i]));
  return {};
}

// "?{first}, ?{first+1}, ..." for `n` values.
std::string numbered(int first, size_t n) {
  std::string text;
  for (size_t i = 0; i < n; ++i) text += (i ? ", ?" : "?") + std::to_string(first + static_cast<int>(i));
  return text;
}

}  // namespace

const char* status_text(UploadStatus s) { return kStatusTexts[static_cast<int>(s)]; }

Result<UploadStatus> parse_status(std::string_view text) {
  for (int i = 0; i < 6; ++i)
    if (text == kStatusTexts[i]) return static_cast<UploadStatus>(i);
  return Error("unknown status " + std::string(text));
}

std::string cut_reason(std::string_view reason, size_t max) {
  if (reason.size() <= max) return std::string(reason);
  size_t end = max;
  // Step back over continuation bytes to the start of the character that
  // would straddle the cut, and leave that character out.
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return std::string(reason.substr(0, end));
}

Result<std::shared_ptr<UploadQueue>> open_queue(const std::string& path) {
  std::string folder = fs::parent_of(path);
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error(os_error_text(ec.value())).context("create " + folder);
  }
  auto opened = sql::Db::open(path, 5000);
  if (!opened.ok()) return std::move(opened).error().context("open " + path);
  sql::Db db = std::move(opened).value();
  TRY_VOID(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  // The log is copied into the database when the uploads pause (the engine
  // asks for it when idle), not every 1,000 pages inside a commit: that copy
  // flushes to the disk under the queue lock and held every upload worker
  // for milliseconds to tens of milliseconds. Past 10,000 pages (40 MB) a
  // commit still copies it; once copied, the log file shrinks to 8 MB.
  TRY_VOID(db.exec("PRAGMA wal_autocheckpoint=10000; PRAGMA journal_size_limit=8388608;"));
  TRY_VOID(db.exec(kSchemaSql));

  bool has_put_completed = false;
  {
    auto st = TRY(sql::Stmt::prepare(db, "PRAGMA table_info(files)"));
    while (TRY(st.step()))
      if (st.text(1) == "put_completed") has_put_completed = true;
  }
  {
    auto tx = TRY(sql::Tx::begin(db));
    if (!has_put_completed)
      TRY_VOID(db.exec("ALTER TABLE files ADD COLUMN put_completed INTEGER NOT NULL DEFAULT 0;"));
    TRY_VOID(db.exec(kMigrateMark));
    TRY_VOID(tx.commit());
  }
  TRY_VOID(db.exec(kTallySql));
  return std::make_shared<UploadQueue>(std::move(db));
}

Result<UploadQueue::Use> UploadQueue::use(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = TRY(sql::Stmt::prepare(db_, sql));
    it = cache_.emplace(sql, std::move(st)).first;
  }
  return Use(&it->second);
}

Result<uint64_t> UploadQueue::recover_mid_flight() {
  std::lock_guard lk(mu_);
  auto st_use = TRY(use(kRecover));
  sql::Stmt& st = *st_use;
  TRY_VOID(st.run());
  return non_negative(db_.changes());
}

Status UploadQueue::checkpoint() {
  std::lock_guard lk(mu_);
  if (sqlite3_wal_checkpoint_v2(db_.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) != SQLITE_OK)
    return db_.error().context("checkpoint");
  return {};
}

Result<uint64_t> UploadQueue::enqueue_rows(const std::vector<NewRow>& rows, const std::string& function_id,
                                           const std::string& wedding_id) {
  return insert_rows(rows, function_id, wedding_id, {}, false);
}

Result<uint64_t> UploadQueue::insert_rows(const std::vector<NewRow>& rows, const std::string& function_id,
                                          const std::string& wedding_id, const std::function<Status()>& before_commit,
                                          bool delete_completed_first) {
  int64_t now = now_unix();
  std::lock_guard lk(mu_);
  // One transaction for the whole list: a list cut short by a failure (a
  // full disk) would leave its first rows queued for a function the caller
  // then reports as not started, and a later start of the same folder for
  // another function would find them known and send them to the first one.
  // Unless the caller already opened a transaction of its own.
  std::optional<sql::Tx> tx;
  // Ends before the lock does: a count asked for after the commit waits
  // for the lock and reads the new rows.
  struct ShowCommitted {
    UploadQueue& q;
    explicit ShowCommitted(UploadQueue& queue) : q(queue) {}
    ShowCommitted(const ShowCommitted&) = delete;
    ShowCommitted& operator=(const ShowCommitted&) = delete;
    ~ShowCommitted() {
      std::lock_guard c(q.counts_mu_);
      q.counts_before_insert_.reset();
    }
  };
  std::optional<ShowCommitted> committed_shown;
  if (sqlite3_get_autocommit(db_.raw())) {
    // What the table holds until this transaction commits, for counts
    // asked for meanwhile (a failed count only makes them wait).
    if (auto before = counts_locked(); before.ok()) {
      {
        std::lock_guard c(counts_mu_);
        counts_before_insert_ = *before;
      }
      committed_shown.emplace(*this);
    }
    tx.emplace(TRY(sql::Tx::begin(db_)));
  }
  if (delete_completed_first) {
    auto st_use = TRY(use(kDeleteCompleted));
    TRY_VOID(st_use->run());
  }
  // Rows already queued are found first, all in one read: an insert that is
  // ignored still writes, and the watcher offers every photo of a big
  // folder again once they settle after a start.
  std::vector<bool> present(rows.size(), false);
  {
    auto q_use = TRY(use("SELECT 1 FROM files WHERE path=?1 AND size=?2 AND mtime=?3"));
    sql::Stmt& q = *q_use;
    for (size_t i = 0; i < rows.size(); ++i) {
      q.reset();
      TRY_VOID(q.bind(1, rows[i].path));
      TRY_VOID(q.bind(2, static_cast<int64_t>(rows[i].size)));
      TRY_VOID(q.bind(3, rows[i].mtime));
      present[i] = TRY(q.step());
    }
  }
  uint64_t inserted = 0;
  {
    auto st_use = TRY(use(kInsert));
    sql::Stmt& st = *st_use;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (present[i]) continue;  // the insert would change nothing
      const auto& r = rows[i];
      st.reset();
      TRY_VOID(st.bind(1, r.path));
      TRY_VOID(st.bind(2, static_cast<int64_t>(r.size)));
      TRY_VOID(st.bind(3, r.mtime));
      TRY_VOID(st.bind(4, function_id));
      TRY_VOID(st.bind(5, wedding_id));
      TRY_VOID(st.bind(6, now));
      TRY_VOID(st.run());
      inserted += non_negative(db_.changes());
    }
  }
  if (before_commit) TRY_VOID(before_commit());
  if (tx) TRY_VOID(tx->commit());
  return inserted;
}

Status UploadQueue::delete_completed() {
  std::lock_guard lk(mu_);
  auto st_use = TRY(use(kDeleteCompleted));
  sql::Stmt& st = *st_use;
  return st.run();
}

Status UploadQueue::clear() {
  std::lock_guard lk(mu_);
  auto st_use = TRY(use("DELETE FROM files"));
  sql::Stmt& st = *st_use;
  return st.run();
}

Status UploadQueue::refresh_tally() {
  int64_t version = 0;
  {
    auto st_use = TRY(use("PRAGMA data_version"));
    sql::Stmt& st = *st_use;
    if (TRY(st.step())) version = st.i64(0);
  }
  if (tally_ready_ && version == tally_version_) return {};
  auto tx = TRY(sql::Tx::begin(db_));
  TRY_VOID(db_.exec("DELETE FROM temp.queue_tally"));
  auto st = TRY(sql::Stmt::prepare(db_, std::string("INSERT INTO temp.queue_tally (status, n, bytes, bytes_put)\n") + kCounts));
  TRY_VOID(st.run());
  TRY_VOID(tx.commit());
  tally_ready_ = true;
  tally_version_ = version;
  return {};
}

Result<QueueCounts> UploadQueue::counts() {
  // Looked at again every millisecond: an insert may take the lock just
  // after a look found none under way. A try_lock between the looks, not a
  // timed lock (see mu_).
  while (!mu_.try_lock()) {
    {
      std::lock_guard c(counts_mu_);
      if (counts_before_insert_) return *counts_before_insert_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard lk(mu_, std::adopt_lock);
  return counts_locked();
}

Result<QueueCounts> UploadQueue::counts_locked() {
  TRY_VOID(refresh_tally());
  auto st_use = TRY(use("SELECT status, n, bytes, bytes_put FROM temp.queue_tally WHERE n <> 0"));
  sql::Stmt& st = *st_use;
  QueueCounts c;
  while (TRY(st.step())) {
    auto status = TRY(parse_status(st.text(0)));
    uint64_t n = non_negative(st.i64(1));
    uint64_t bytes = non_negative(st.i64(2));
    switch (status) {
      case UploadStatus::Queued: c.queued = n; break;
      case UploadStatus::Reserved: c.reserved = n; break;
      case UploadStatus::Uploading: c.uploading = n; break;
      case UploadStatus::Uploaded: c.uploaded = n; c.bytes_done += bytes; break;
      case UploadStatus::Completed: c.completed = n; c.bytes_done += bytes; break;
      case UploadStatus::Failed: c.failed = n; c.bytes_done += non_negative(st.i64(3)); break;
    }
    c.total += n;
    c.bytes_total += bytes;
  }
  return c;
}

Result<std::vector<QueuedFile>> UploadQueue::read_rows(sql::Stmt& st) {
  std::vector<QueuedFile> out;
  while (TRY(st.step())) {
    // NOT NULL columns must hold a value; a NULL means the table was
    // changed behind our back and the row cannot be trusted.
    for (int col : {0, 1, 2, 3, 4, 5, 9, 10, 12})
      if (st.is_null(col)) return Error("unexpected NULL in a NOT NULL column of files");
    QueuedFile f;
    f.id = st.i64(0);
    f.path = st.text(1);
    f.size = non_negative(st.i64(2));
    f.mtime = st.i64(3);
    f.function_id = st.text(4);
    f.wedding_id = st.text(5);
    f.photo_id = st.opt_text(6);
    f.key = st.opt_text(7);
    f.upload_url = st.opt_text(8);
    auto status = parse_status(st.text(9));
    if (!status.ok()) return std::move(status).error().context("read queue row " + std::to_string(f.id));
    f.status = *status;
    f.attempts = st.i64(10);
    f.error = st.opt_text(11);
    f.created_at = st.i64(12);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<QueuedFile>> UploadQueue::list_by_status(UploadStatus status, int64_t limit) {
  std::lock_guard lk(mu_);
  std::string sql = std::string(kSelectColumns) + "                 FROM files WHERE status = ?1 ORDER BY id LIMIT ?2";
  auto st_use = TRY(use(sql));
  sql::Stmt& st = *st_use;
  TRY_VOID(st.bind(1, status_text(status)));
  TRY_VOID(st.bind(2, limit));
  return read_rows(st);
}

Result<std::vector<std::string>> UploadQueue::next_function(const std::vector<DriveFilter>& skip) {
  std::vector<std::string> values;
  const std::string sql = "SELECT function_id FROM files WHERE status='queued'" + skip_clause(skip, 1, values) +
                          " GROUP BY function_id ORDER BY MIN(id)";
  std::lock_guard lk(mu_);
  auto st = TRY(sql::Stmt::prepare(db_, sql));
  TRY_VOID(bind_texts(st, 1, values));
  std::vector<std::string> out;
  while (TRY(st.step())) out.push_back(st.text(0));
  return out;
}

Result<std::vector<QueuedFile>> UploadQueue::queued_batch(const std::string& function_id, int64_t limit,
                                                          const std::vector<DriveFilter>& skip) {
  std::vector<std::string> values;
  const std::string sql = std::string(kSelectColumns) +
                          "                 FROM files WHERE status = ?1 AND function_id = ?2" +
                          skip_clause(skip, 4, values) + " ORDER BY id LIMIT ?3";
  std::lock_guard lk(mu_);
  auto st_use = TRY(use(sql));
  sql::Stmt& st = *st_use;
  TRY_VOID(st.bind(1, "queued"));
  TRY_VOID(st.bind(2, function_id));
  TRY_VOID(st.bind(3, limit));
  TRY_VOID(bind_texts(st, 4, values));
  return read_rows(st);
}

Result<bool> UploadQueue::has_unsent_on(const DriveFilter& drive) {
  std::vector<std::string> values;
  int next = 1;
  const std::string sql = "SELECT 1 FROM files WHERE status IN ('queued','reserved','uploading') AND " +
                          on_drive(drive, next, values) + " LIMIT 1";
  std::lock_guard lk(mu_);
  auto st_use = TRY(use(sql));
  sql::Stmt& st = *st_use;
  TRY_VOID(bind_texts(st, 1, values));
  return st.step();
}

Status UploadQueue::run_id(const std::string& sql, int64_t id) {
  auto st_use = TRY(use(sql));
  sql::Stmt& st = *st_use;
  TRY_VOID(st.bind(1, id));
  return st.run();
}

Status UploadQueue::exec_id(const std::string& sql, int64_t id) {
  std::lock_guard lk(mu_);
  return run_id(sql, id);
}

Status UploadQueue::noted(Status st) {
  if (!st.ok()) needs_repair_.store(true);
  return st;
}

Result<uint64_t> UploadQueue::repair_stranded(const std::vector<int64_t>& keep) {
  std::lock_guard lk(mu_);
  auto tx = TRY(sql::Tx::begin(db_));
  for (const auto& [id, status] : unrecorded_) {
    // Only a row still where the failed write left it.
    if (status == UploadStatus::Uploaded)
      TRY_VOID(run_id("UPDATE files SET status='uploaded', error=NULL, put_completed=1 "
                      "WHERE id=?1 AND status IN ('reserved','uploading')",
                      id));
    else
      TRY_VOID(run_id("UPDATE files SET status='completed' WHERE id=?1 AND status='uploaded'", id));
  }
  if (keep.empty()) {
    auto st_use = TRY(use(kRecover));
    TRY_VOID(st_use->run());
  } else {
    auto st = TRY(sql::Stmt::prepare(db_, std::string(kRecover) + " AND id NOT IN (" + numbered(1, keep.size()) + ")"));
    for (size_t i = 0; i < keep.size(); ++i) TRY_VOID(st.bind(1 + static_cast<int>(i), keep[i]));
    TRY_VOID(st.run());
  }
  const uint64_t requeued = non_negative(db_.changes());
  TRY_VOID(tx.commit());
  unrecorded_.clear();
  needs_repair_.store(false);
  return requeued;
}

Result<uint64_t> UploadQueue::hand_back_in_flight() {
  needs_repair_.store(true);
  return repair_stranded();
}

Status UploadQueue::mark_reserved(int64_t id, const std::string& photo_id, const std::string& key,
                                  const std::string& upload_url) {
  std::lock_guard lk(mu_);
  auto st = TRY(sql::Stmt::prepare(
      db_, "UPDATE files SET status='reserved', photo_id=?2, key=?3, upload_url=?4, error=NULL, put_completed=0 "
           "WHERE id=?1"));
  TRY_VOID(st.bind(1, id));
  TRY_VOID(st.bind(2, photo_id));
  TRY_VOID(st.bind(3, key));
  TRY_VOID(st.bind(4, upload_url));
  return st.run();
}

Status UploadQueue::mark_uploading(int64_t id) { return noted(exec_id(kMarkUploading, id)); }

Status UploadQueue::mark_uploaded_then_uploading(int64_t stored, int64_t next) {
  std::lock_guard lk(mu_);
  Status st = [&]() -> Status {
    auto tx = TRY(sql::Tx::begin(db_));
    TRY_VOID(run_id(kMarkUploaded, stored));
    TRY_VOID(run_id(kMarkUploading, next));
    return tx.commit();
  }();
  if (!st.ok()) unrecorded_[stored] = UploadStatus::Uploaded;
  return noted(std::move(st));
}

Status UploadQueue::mark_uploaded(int64_t id) {
  std::lock_guard lk(mu_);
  auto st = run_id(kMarkUploaded, id);
  // The service holds the file: the repair records it rather than let the
  // row go back to "queued" and the file be sent again.
  if (!st.ok()) unrecorded_[id] = UploadStatus::Uploaded;
  return noted(std::move(st));
}

Status UploadQueue::requeue(int64_t id) {
  return noted(exec_id(
      "UPDATE files SET status='queued', photo_id=NULL, key=NULL, upload_url=NULL, put_completed=0 WHERE id=?1", id));
}

Status UploadQueue::mark_completed(const std::vector<int64_t>& ids) {
  std::lock_guard lk(mu_);
  Status done = [&]() -> Status {
    auto tx = TRY(sql::Tx::begin(db_));
    Status failure;
    {
      auto st_use = TRY(use("UPDATE files SET status='completed' WHERE id=?1"));
      sql::Stmt& st = *st_use;
      for (int64_t id : ids) {
        st.reset();
        failure = st.bind(1, id);
        if (failure.ok()) failure = st.run();
        if (!failure.ok()) break;
      }
    }
    // Rows updated before a failure are kept.
    auto committed = tx.commit();
    if (!failure.ok()) return failure;
    return committed;
  }();
  if (!done.ok()) {
    // The service confirmed them all: the repair records what is missing
    // rather than have them confirmed again.
    for (int64_t id : ids) unrecorded_[id] = UploadStatus::Completed;
    needs_repair_.store(true);
  }
  return done;
}

Status UploadQueue::mark_reserved_all(const std::vector<Reservation>& rows) {
  std::lock_guard lk(mu_);
  auto tx = TRY(sql::Tx::begin(db_));
  {
    auto st_use = TRY(use(
        "UPDATE files SET status='reserved', photo_id=?2, key=?3, upload_url=?4, error=NULL, put_completed=0 "
        "WHERE id=?1"));
    sql::Stmt& st = *st_use;
    for (const auto& r : rows) {
      st.reset();
      TRY_VOID(st.bind(1, r.id));
      TRY_VOID(st.bind(2, r.photo_id));
      TRY_VOID(st.bind(3, r.key));
      TRY_VOID(st.bind(4, r.upload_url));
      TRY_VOID(st.run());
    }
  }
  return tx.commit();
}

Status UploadQueue::mark_failed(int64_t id, std::string_view reason) {
  std::string cut = cut_reason(reason);
  std::lock_guard lk(mu_);
  return noted([&]() -> Status {
    auto st_use = TRY(use("UPDATE files SET status='failed', error=?2 WHERE id=?1"));
    sql::Stmt& st = *st_use;
    TRY_VOID(st.bind(1, id));
    TRY_VOID(st.bind(2, cut));
    return st.run();
  }());
}

Result<uint64_t> UploadQueue::reset_failed() {
  std::lock_guard lk(mu_);
  auto tx = TRY(sql::Tx::begin(db_));
  auto a_use = TRY(use(kResetUploaded));
  sql::Stmt& a = *a_use;
  TRY_VOID(a.run());
  uint64_t changed = non_negative(db_.changes());
  auto b_use = TRY(use(kResetQueued));
  sql::Stmt& b = *b_use;
  TRY_VOID(b.run());
  changed += non_negative(db_.changes());
  TRY_VOID(tx.commit());
  return changed;
}

Result<bool> UploadQueue::refresh_failed_file(int64_t id, uint64_t size, int64_t mtime) {
  std::lock_guard lk(mu_);
  auto tx = TRY(sql::Tx::begin(db_));
  {
    auto st_use = TRY(use("UPDATE OR IGNORE files SET size=?2, mtime=?3 "
                          "WHERE id=?1 AND status='failed' AND put_completed=0"));
    sql::Stmt& st = *st_use;
    TRY_VOID(st.bind(1, id));
    TRY_VOID(st.bind(2, static_cast<int64_t>(size)));
    TRY_VOID(st.bind(3, mtime));
    TRY_VOID(st.run());
  }
  bool kept = true;
  if (db_.changes() == 0) {
    // Either not a failed row any more (left alone), or the path with these
    // facts is queued already under another row: the stale one goes.
    auto del_use = TRY(use("DELETE FROM files WHERE id=?1 AND status='failed' AND put_completed=0 AND EXISTS "
                           "(SELECT 1 FROM files o WHERE o.path=(SELECT path FROM files WHERE id=?1) "
                           "AND o.size=?2 AND o.mtime=?3 AND o.id<>?1)"));
    sql::Stmt& del = *del_use;
    TRY_VOID(del.bind(1, id));
    TRY_VOID(del.bind(2, static_cast<int64_t>(size)));
    TRY_VOID(del.bind(3, mtime));
    TRY_VOID(del.run());
    kept = db_.changes() == 0;
  }
  TRY_VOID(tx.commit());
  return kept;
}

}  // namespace uc
