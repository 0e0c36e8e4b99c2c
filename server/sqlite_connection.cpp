#include "sqlite_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvel::server::sqlite {

// Each Stmt must be gone before this runs, since its destructor would reset a statement already
// finalized here.
Connection::~Connection() {
  for (auto& [_, s] : statements) sqlite3_finalize(s);
  if (db) sqlite3_close_v2(db);
}

// The map's key is a view of `sql`, so the text must outlive the connection. Equal text gives the
// same sqlite3_stmt: two live Stmt objects for one text would disturb each other's bindings and
// rows.
Result<Stmt> Connection::prepare(std::string_view sql) {
  auto it = statements.find(sql);
  if (it == statements.end()) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return fail(label + ": " + sqlite3_errmsg(db));
    }
    it = statements.emplace(sql, s).first;
  }
  return Stmt(it->second, label);
}

Status Connection::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return fail(label + ": " + text);
  }
  return {};
}

Result<std::int64_t> Connection::pragmaInt(const char* name) {
  auto st = prepare(std::string_view(name));
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  // No row counts as 0.
  return *row ? st->columnInt(0) : 0;
}

Result<std::unique_ptr<Connection>> connect(const std::string& path, const std::string& label, bool create) {
  auto c = std::make_unique<Connection>(label);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    // SQLite leaves a handle even when opening fails, except when memory runs out. The message is
    // copied before `c` closes that handle.
    std::string msg = c->db ? sqlite3_errmsg(c->db) : "out of memory";
    return fail(label + ": " + msg);
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  if (auto s = c->exec("PRAGMA foreign_keys = ON"); !s) return fail(s.error());
  return c;
}

Status backup(Connection& source, const std::string& path) {
  const std::string label = "backup " + path;
  // Claimed first, owner-only, and never over an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(label + ": the file exists; name a new one");
    return fail(label + ": " + std::strerror(errno));
  }
  ::close(fd);
  sqlite3* dest = nullptr;
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = dest ? sqlite3_errmsg(dest) : "out of memory";
  } else {
    sqlite3_busy_timeout(dest, kBusyTimeoutMs);
    (void)sqlite3_exec(dest, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    std::lock_guard lock(source.mu);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", source.db, "main");
    if (!b) {
      error = sqlite3_errmsg(dest);
    } else {
      // All pages in one step: one read transaction, so the copy is of one
      // moment; writers in WAL mode go on meanwhile. A busy source (another
      // connection changing the journal mode) is waited for.
      int rc = SQLITE_OK;
      // At most 100 pauses of 50 ms, about 5 seconds, besides the waiting SQLite does itself.
      for (int tries = 0; tries < 100; ++tries) {
        rc = sqlite3_backup_step(b, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(50);
      }
      // Finishing frees the backup object whatever the steps gave; `dest` could not be closed
      // while it was open.
      const int finished = sqlite3_backup_finish(b);
      if (rc != SQLITE_DONE) {
        error = sqlite3_errstr(rc);
      } else if (finished != SQLITE_OK) {
        error = sqlite3_errmsg(dest);
      }
    }
  }
  if (error.empty()) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(dest, "PRAGMA quick_check", -1, &check, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(dest);
    } else {
      // A sound database gives the single row "ok"; otherwise the first row describes a problem.
      if (sqlite3_step(check) != SQLITE_ROW) {
        error = sqlite3_errmsg(dest);
      } else if (const auto* r = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
                 !r || std::string_view(r) != "ok") {
        error = std::string("the copy fails its check: ") + (r ? r : "?");
      }
      sqlite3_finalize(check);
    }
  }
  if (dest && sqlite3_close(dest) != SQLITE_OK && error.empty()) error = "cannot close the copy";
  if (!error.empty()) {
    ::unlink(path.c_str());
    return fail(label + ": " + error);
  }
  return {};
}

}  // namespace quorvel::server::sqlite
