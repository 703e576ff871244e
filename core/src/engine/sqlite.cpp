#include "core/engine/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace uc::sql {

namespace {

// Narrows an existing file to its owner; never follows a link, never blocks.
void narrow(const std::string& path, int flags, mode_t create_mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, create_mode);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
  ::close(fd);
}

// The databases here hold private data (every path queued, the upload
// state). SQLite creates files 0644 less the umask and gives its -wal, -shm
// and -journal files the mode of the database: so the database is created
// 0600 before SQLite opens it, and files left wider by an older build are
// narrowed. A failure here is left to SQLite's own open to report.
void make_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  narrow(path, O_RDWR | O_CREAT, 0600);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) narrow(path + suffix, O_RDONLY, 0);
}

}  // namespace

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Result<Db> Db::open(const std::string& path, int busy_timeout_ms) {
  Db d;
  make_private(path);
  int rc = sqlite3_open_v2(path.c_str(), &d.db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = d.db_ ? sqlite3_errmsg(d.db_) : sqlite3_errstr(rc);
    return Error(msg);
  }
  sqlite3_extended_result_codes(d.db_, 1);
  sqlite3_busy_timeout(d.db_, busy_timeout_ms);
  return d;
}

Error Db::error() const { return Error(db_ ? sqlite3_errmsg(db_) : "database is not open"); }

Status Db::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return Error(text);
  }
  return {};
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (st_) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = o.st_;
    o.st_ = nullptr;
  }
  return *this;
}

Result<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
  Stmt s;
  s.db_ = db.raw();
  int rc = sqlite3_prepare_v2(s.db_, sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
  if (rc != SQLITE_OK) return db.error();
  return s;
}

namespace {
Status check_bind(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db));
  return {};
}
}  // namespace

Status Stmt::bind(int idx, int64_t v) { return check_bind(db_, sqlite3_bind_int64(st_, idx, v)); }

Status Stmt::bind(int idx, std::string_view v) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* p = v.data() ? v.data() : "";
  return check_bind(db_, sqlite3_bind_text64(st_, idx, p, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Stmt::bind_null(int idx) { return check_bind(db_, sqlite3_bind_null(st_, idx)); }

Result<bool> Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(db_));
}

Status Stmt::run() {
  while (true) {
    bool row = TRY(step());
    if (!row) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  int n = sqlite3_column_bytes(st_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

Result<Tx> Tx::begin(Db& db) {
  TRY_VOID(db.exec("BEGIN DEFERRED"));
  return Tx(&db);
}

Tx::~Tx() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Status Tx::commit() {
  Db* db = db_;
  db_ = nullptr;
  auto st = db->exec("COMMIT");
  if (!st.ok() && !sqlite3_get_autocommit(db->raw())) (void)db->exec("ROLLBACK");
  return st;
}

}  // namespace uc::sql
