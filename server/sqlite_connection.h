// The SQLite layer under the server's account store: prepared statements,
// a connection with the settings every one has, transactions, and the copy
// of a whole database. Nothing here knows the schema (sqlite_schema.h) or
// the accounts (sqlite_store.cpp), so another SQLite-backed store or a tool
// can use it as it is.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/result.h"

namespace quorvel::server::sqlite {

// How long a statement waits for another connection's write lock.
inline constexpr int kBusyTimeoutMs = 5000;

// A prepared statement in use: bound, stepped, and reset for its next use
// when this goes.
class Stmt {
 public:
  Stmt(sqlite3_stmt* s, const std::string& label) : s_(s), label_(label) {}
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), label_(o.label_), bindError_(o.bindError_) {}
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  Stmt& text(int i, std::string_view v) {
    note(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& blob(int i, std::string_view v) {
    note(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    note(sqlite3_bind_int64(s_, i, v));
    return *this;
  }

  // True for a row, false when done.
  Result<bool> step() {
    if (bindError_ != SQLITE_OK) return fail(label_ + ": " + sqlite3_errstr(bindError_));
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(label_ + ": " + sqlite3_errmsg(sqlite3_db_handle(s_)));
  }
  // Runs a statement that gives no rows.
  Status run() {
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  std::string columnText(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::int64_t columnInt(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  void note(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }
  sqlite3_stmt* s_;
  const std::string& label_;
  int bindError_ = SQLITE_OK;
};

// One connection to the database, used under its mutex, with the
// statements it has prepared.
struct Connection {
  explicit Connection(std::string label) : label(std::move(label)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string label;  // "database PATH", the prefix of every error
  sqlite3* db = nullptr;
  std::mutex mu;
  // Prepared once, by their SQL text (string literals and static strings of
  // the store, which outlive the connection).
  std::unordered_map<std::string_view, sqlite3_stmt*> statements;

  ~Connection();

  Result<Stmt> prepare(std::string_view sql);

  // Statements without parameters or results (pragmas, transactions,
  // migrations); `sql` never holds outside input.
  Status exec(const std::string& sql);

  Result<std::int64_t> pragmaInt(const char* name);
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Immediate: the
// write lock is taken at the start, so that a read-then-write (a free port
// picked) cannot be overtaken by another process's write.
class Transaction {
 public:
  explicit Transaction(Connection& db) : db_(db) {}
  ~Transaction() {
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    if (auto s = db_.exec("BEGIN IMMEDIATE"); !s) return s;
    open_ = true;
    return {};
  }
  Status commit() {
    if (auto s = db_.exec("COMMIT"); !s) return s;
    open_ = false;
    return {};
  }

 private:
  Connection& db_;
  bool open_ = false;
};

// Opens a connection to `path` with the settings every one has.
Result<std::unique_ptr<Connection>> connect(const std::string& path, const std::string& label, bool create);

// Copies the database of `source` into a new file at `path` (never over an
// existing one) in one read transaction, and checks the copy; a failed copy
// leaves no file. Takes the connection's mutex while it reads.
Status backup(Connection& source, const std::string& path);

}  // namespace quorvel::server::sqlite
