// A thin owning layer over SQLite's C API: a connection, a prepared
// statement with typed binds and reads, and a transaction guard that rolls
// back unless committed. Values only ever reach SQL through binds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace uc::sql {

class Db {
 public:
  Db() = default;
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;

  // Opens (creating when missing) for reading and writing, without SQLite's
  // own per-connection mutex: callers serialise every use.
  static Result<Db> open(const std::string& path, int busy_timeout_ms);

  // Runs a batch of statements that take no parameters.
  Status exec(const char* sql);
  int64_t changes() const;
  sqlite3* raw() const { return db_; }
  // The connection's current message as an error.
  Error error() const;

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;

  static Result<Stmt> prepare(Db& db, std::string_view sql);

  // 1-based parameter index, as "?1" numbers them.
  Status bind(int idx, int64_t v);
  // The bytes are bound unchanged (file names are not always UTF-8).
  Status bind(int idx, std::string_view v);
  Status bind_null(int idx);

  // true: a row is ready; false: the statement has run to its end.
  Result<bool> step();
  // Steps to the end, for statements that yield no rows.
  Status run();
  // Ready for another run with new binds.
  void reset();

  bool is_null(int col) const;
  int64_t i64(int col) const;
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN DEFERRED on construction; ROLLBACK when destroyed uncommitted.
class Tx {
 public:
  static Result<Tx> begin(Db& db);
  Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  Tx& operator=(Tx&&) = delete;
  ~Tx();
  Status commit();

 private:
  explicit Tx(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace uc::sql
