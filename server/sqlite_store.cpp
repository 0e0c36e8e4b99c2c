/*
 * Keeps users, their fixed ports, signed-in sessions and relay tokens in an SQLite database. Open
 * checks that the file is ours, turns on WAL, upgrades the schema under a write lock and then adds
 * a second connection for lookups. A store operation locks one Connection's mutex, gets cached
 * statements from it as Stmt objects, and builds its User results from the row plus a separate
 * read of the ports. Changes that take several statements run in a Transaction, so an early return
 * on an error rolls the whole change back. Sessions and tokens are looked up by digest, joined to
 * their user, and capped per account by rowid order.
 */
#include "sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/strings.h"

namespace quorvel::server {
namespace {

// The schema's history, oldest first: each step brings the schema from the
// version before it to its own. A step that has shipped is never edited;
// a change is a new step at the end.
struct Migration {
  int version;
  const char* sql;
};

// Versions must ascend: Open runs the steps in array order, and kLatestVersion is taken from the
// last one. A file at version 1 skips the first step and runs the second; a new file, at 0, runs
// both.
constexpr Migration kMigrations[] = {
    // Users and their fixed ports, as the users file gave them. E-mail
    // addresses are unique ignoring (ASCII) letter case; a port belongs to
    // one account at most.
    {1, R"sql(
CREATE TABLE users (
  account_id      TEXT PRIMARY KEY,
  email           TEXT NOT NULL UNIQUE COLLATE NOCASE,
  display_name    TEXT NOT NULL,
  password_hash   TEXT NOT NULL,
  plan            TEXT NOT NULL,
  status          TEXT NOT NULL DEFAULT 'active' CHECK (status IN ('active', 'inactive')),
  reason          TEXT NOT NULL DEFAULT '',
  effective_until TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE TABLE fixed_ports (
  port       INTEGER PRIMARY KEY CHECK (port BETWEEN 1 AND 65535),
  account_id TEXT NOT NULL REFERENCES users (account_id) ON DELETE CASCADE,
  position   INTEGER NOT NULL,
  UNIQUE (account_id, position)
) STRICT;
)sql"},
    // Signed-in sessions and relay tokens, so that a restart signs nobody
    // out. Both are kept by the SHA-256 of their value only; the order of
    // their rowids is the order they were made in (the oldest go first).
    {2, R"sql(
CREATE TABLE sessions (
  id_digest  BLOB PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES users (account_id) ON DELETE CASCADE,
  csrf_token TEXT NOT NULL,
  expires_ms INTEGER NOT NULL
) STRICT;
CREATE INDEX sessions_by_account ON sessions (account_id);
CREATE INDEX sessions_by_expiry ON sessions (expires_ms);
CREATE TABLE relay_tokens (
  token_digest BLOB PRIMARY KEY,
  account_id   TEXT NOT NULL REFERENCES users (account_id) ON DELETE CASCADE,
  expires_ms   INTEGER NOT NULL
) STRICT;
CREATE INDEX relay_tokens_by_account ON relay_tokens (account_id);
CREATE INDEX relay_tokens_by_expiry ON relay_tokens (expires_ms);
)sql"},
};

// Taken from the last step, so appending a migration is enough to raise it. A file with a higher
// user_version is refused by Open.
constexpr int kLatestVersion = kMigrations[std::size(kMigrations) - 1].version;

// How long a statement waits for another connection's write lock.
constexpr int kBusyTimeoutMs = 5000;

// readUser reads these by position, so a change of order or number here must be made there as
// well. The query has to name the users table `u`. Columns selected before these shift them:
// FindSession puts two in front and reads the user from column 2, FindToken one and reads from
// column 1.
constexpr const char* kUserColumns =
    "u.account_id, u.email, u.display_name, u.password_hash, u.plan, u.status, u.reason, u.effective_until";

// Expiry times are stored and compared in whole milliseconds since the epoch; a finer part is cut
// off, so 1000.9 ms is stored as 1000.
std::int64_t toMillis(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemClock::time_point fromMillis(std::int64_t ms) {
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(std::chrono::milliseconds(ms)));
}

// A prepared statement in use: bound, stepped, and reset for its next use
// when this goes.
class Stmt {
 public:
  // Keeps a reference to the connection's label, not a copy: the Connection must outlive the Stmt.
  Stmt(sqlite3_stmt* s, const std::string& label) : s_(s), label_(label) {}
  // Empties the source, so that its destructor does not reset the statement the new object is
  // about to use. prepare() depends on this when it hands a Stmt out inside a Result.
  Stmt(Stmt&& o) noexcept : s_(std::exchange(o.s_, nullptr)), label_(o.label_), bindError_(o.bindError_) {}
  // Resets but does not finalize: the handle belongs to the connection's cache. Without the reset,
  // a SELECT left at a row would keep its read transaction open, and the next user of the same SQL
  // could not bind to it. Clearing the bindings keeps old values out of that next use.
  ~Stmt() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }
  }

  // Parameters count from 1. SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns,
  // so a temporary may be passed. A failure is noted and comes out of step(), which lets binds be
  // chained without checks in between.
  Stmt& text(int i, std::string_view v) {
    note(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  // Digests must be bound this way, not with text(): in SQLite a BLOB never equals a TEXT value,
  // even with the same bytes, so a lookup would find nothing.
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
    // A failed bind stops the statement from running at all; otherwise it would run with NULL in
    // place of that parameter.
    if (bindError_ != SQLITE_OK) return fail(label_ + ": " + sqlite3_errstr(bindError_));
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(label_ + ": " + sqlite3_errmsg(sqlite3_db_handle(s_)));
  }
  // Runs a statement that gives no rows.
  Status run() {
    // A row, should one come, counts as success and is dropped.
    auto r = step();
    if (!r) return fail(r.error());
    return {};
  }

  // Copies the value, because SQLite's pointer is good only until the next step or reset. The byte
  // count is asked for after the text, so that it is the length of the text form, and a NUL inside
  // the value does not cut it short. NULL becomes an empty string.
  std::string columnText(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }
  std::int64_t columnInt(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  // Keeps the first failure; later ones in the same chain do not replace it.
  void note(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }
  sqlite3_stmt* s_;
  const std::string& label_;
  int bindError_ = SQLITE_OK;
};

std::string userLabel(std::string_view email) {
  return "user " + std::string(email);
}

// One connection to the database, used under its mutex, with the
// statements it has prepared and the steps the store's operations share.
struct Connection {
  explicit Connection(std::string label) : label(std::move(label)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::string label;  // "database PATH", the prefix of every error
  sqlite3* db = nullptr;
  // Held by the store's operation from its first statement to its last; the methods below do not
  // lock it themselves. SQLite adds no locking of its own here, since connect() opens with
  // SQLITE_OPEN_NOMUTEX.
  std::mutex mu;
  // Prepared once, by their SQL text (string literals of this file).
  std::unordered_map<std::string_view, sqlite3_stmt*> statements;

  ~Connection() {
    // Statements go before the connection: sqlite3_close_v2 puts the real close off for as long as
    // one is left unfinalized.
    for (auto& [_, s] : statements) sqlite3_finalize(s);
    if (db) sqlite3_close_v2(db);
  }

  // The cache compares SQL by content but keeps only a view of it, so the text must outlive the
  // connection: pass a literal or a static string, never a temporary. The same SQL gives the same
  // handle, so one Stmt must be gone before its SQL is prepared again; setPorts does this by
  // letting its INSERT go at the end of each round. SQL that fails to prepare is not cached.
  Result<Stmt> prepare(std::string_view sql) {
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

  // Statements without parameters or results (pragmas, transactions,
  // migrations); `sql` never holds outside input.
  Status exec(const std::string& sql) {
    // SQLite allocates this message and it must go back through sqlite3_free, after the text has
    // been copied. sqlite3_exec runs several statements separated by semicolons, which the
    // migrations need; a prepared statement would take just the first.
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : sqlite3_errmsg(db);
      sqlite3_free(msg);
      return fail(label + ": " + text);
    }
    return {};
  }

  Result<std::int64_t> pragmaInt(const char* name) {
    auto st = prepare(std::string_view(name));
    if (!st) return fail(st.error());
    auto row = st->step();
    if (!row) return fail(row.error());
    return *row ? st->columnInt(0) : 0;
  }

  // --- users

  Result<User> readUser(const Stmt& st, int first) {
    // Builds a user from eight columns starting at `first`, in the order of kUserColumns. The
    // fixed ports are not among them; loadPorts or ListUsers fills those in.
    User u;
    u.AccountID = st.columnText(first);
    u.Email = st.columnText(first + 1);
    u.DisplayName = st.columnText(first + 2);
    u.PasswordHash = st.columnText(first + 3);
    const std::string plan = st.columnText(first + 4);
    u.UserPlan = FindPlan(plan);
    // A plan name that FindPlan does not know makes the read fail, so code that gets a User from
    // here can use UserPlan without a null check. One such row also fails ListUsers as a whole.
    if (!u.UserPlan) return fail(label + ": " + userLabel(u.Email) + " has an unknown plan \"" + plan + "\"");
    u.Status = st.columnText(first + 5);
    u.Reason = st.columnText(first + 6);
    u.EffectiveUntil = st.columnText(first + 7);
    return u;
  }

  // Replaces whatever `u.FixedPorts` held with the stored ports in their `position` order. That
  // order matters: topUpPorts drops ports from the end when a plan has fewer.
  Status loadPorts(User& u) {
    auto st = prepare("SELECT port FROM fixed_ports WHERE account_id = ?1 ORDER BY position");
    if (!st) return fail(st.error());
    st->text(1, u.AccountID);
    u.FixedPorts.clear();
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return {};
      u.FixedPorts.push_back(st->columnInt(0));
    }
  }

  // The user with this e-mail (trimmed, letter case ignored), with its
  // ports; none when there is no such user.
  Result<std::optional<User>> findUser(std::string_view email) {
    User u;
    {
      // Static because the statement cache keeps a view of it. The comparison ignores ASCII letter
      // case through the column's COLLATE NOCASE, so \"Ann@x\" finds \"ann@x\".
      static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users u WHERE u.email = ?1";
      auto st = prepare(sql);
      if (!st) return fail(st.error());
      st->text(1, trimSpace(email));
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return std::optional<User>();
      auto read = readUser(*st, 0);
      if (!read) return fail(read.error());
      u = std::move(*read);
    }
    if (auto s = loadPorts(u); !s) return fail(s.error());
    return std::optional<User>(std::move(u));
  }

  // findUser for operations that need the user to exist: its absence becomes an error.
  Result<User> requireUser(std::string_view email) {
    auto u = findUser(email);
    if (!u) return fail(u.error());
    if (!*u) return fail(userLabel(trimSpace(email)) + ": no such user");
    return std::move(**u);
  }

  // Writes the user's row: a new one, or the existing one of its e-mail.
  // True when it was added.
  Result<bool> writeUser(User& u) {
    // The lookup decides between update and insert, so the caller needs an open transaction, or
    // another process could add the same e-mail in between.
    auto existing = findUser(u.Email);
    if (!existing) return fail(existing.error());
    if (*existing) {
      // The stored account id wins over the one in `u`, because ports, sessions and tokens refer
      // to it. If the entry says \"a2\" and the e-mail belongs to \"a1\", row a1 is updated and
      // `u` leaves with \"a1\", which the port steps that follow rely on.
      u.AccountID = (*existing)->AccountID;
      auto st = prepare(
          "UPDATE users SET email = ?2, display_name = ?3, password_hash = ?4, plan = ?5, status = ?6, reason = ?7, "
          "effective_until = ?8 WHERE account_id = ?1");
      if (!st) return fail(st.error());
      bindUser(*st, u);
      if (auto s = st->run(); !s) return fail(s.error());
      return false;
    }
    auto st = prepare(
        "INSERT INTO users (account_id, email, display_name, password_hash, plan, status, reason, effective_until) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!st) return fail(st.error());
    bindUser(*st, u);
    if (auto s = st->run(); !s) return fail(s.error());
    return true;
  }

  // Parameters 1 to 8 mean the same in writeUser's INSERT and UPDATE, so both share this; keep
  // their numbering in step. `u.UserPlan` must not be null.
  static void bindUser(Stmt& st, const User& u) {
    st.text(1, u.AccountID)
        .text(2, u.Email)
        .text(3, u.DisplayName)
        .text(4, u.PasswordHash)
        .text(5, u.UserPlan->Name)
        .text(6, u.Status)
        .text(7, u.Reason)
        .text(8, u.EffectiveUntil);
  }

  // Every fixed port with the e-mail of its holder.
  Result<std::map<std::int64_t, std::string>> portHolders() {
    auto st = prepare("SELECT f.port, u.email FROM fixed_ports f JOIN users u ON u.account_id = f.account_id");
    if (!st) return fail(st.error());
    std::map<std::int64_t, std::string> out;
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) return out;
      out[st->columnInt(0)] = st->columnText(1);
    }
  }

  // Gives `u` the fixed ports `ports` (in this order), replacing what it
  // held; a port another account holds is refused.
  Status setPorts(const User& u, const std::vector<std::int64_t>& ports) {
    {
      // The user's own ports go first, so that they neither count as held by somebody nor clash on
      // (account_id, position). A refusal further down comes after this delete, so the method
      // needs the caller's transaction to bring the old ports back.
      auto del = prepare("DELETE FROM fixed_ports WHERE account_id = ?1");
      if (!del) return fail(del.error());
      if (auto s = del->text(1, u.AccountID).run(); !s) return s;
    }
    auto holders = portHolders();
    if (!holders) return fail(holders.error());
    for (std::size_t i = 0; i < ports.size(); ++i) {
      // The map also gains the ports given in earlier rounds, so a repeated port is refused too:
      // for {9000, 9000} the second one is reported as held by the user itself. Checking here
      // gives an error with the holder's e-mail instead of a bare constraint failure.
      if (auto h = holders->find(ports[i]); h != holders->end()) {
        return fail(userLabel(u.Email) + ": fixed port " + std::to_string(ports[i]) + " is held by " + h->second);
      }
      auto ins = prepare("INSERT INTO fixed_ports (port, account_id, position) VALUES (?1, ?2, ?3)");
      if (!ins) return fail(ins.error());
      if (auto s = ins->integer(1, ports[i]).text(2, u.AccountID).integer(3, static_cast<std::int64_t>(i)).run(); !s) {
        return s;
      }
      (*holders)[ports[i]] = u.Email;
    }
    return {};
  }

  // The user keeps the fixed ports it holds, as many as its plan has, and
  // gets the rest from `range`.
  Status topUpPorts(const User& u, PortRange range) {
    // Starts from the stored ports, not from `u.FixedPorts`. With 9001 and 9002 held, a plan of
    // three keeps both and gets one more at the end; a plan of one keeps 9001, the first by
    // position.
    User held = u;
    if (auto s = loadPorts(held); !s) return s;
    std::vector<std::int64_t> ports = held.FixedPorts;
    // A negative count is taken as 0; converted straight to size_t it would become a huge number
    // of ports to find.
    const auto want = static_cast<std::size_t>(std::max(u.UserPlan->FixedPortCount, 0));
    if (ports.size() > want) ports.resize(want);
    if (ports.size() < want) {
      auto holders = portHolders();
      if (!holders) return fail(holders.error());
      // Holds the ports of every account, this user's own included, so that a pick repeats none of
      // them.
      std::set<std::int64_t> taken;
      for (const auto& [port, email] : *holders) taken.insert(port);
      auto more = PickFreePorts(taken, range, static_cast<int>(want - ports.size()));
      if (!more) return failWrap(userLabel(u.Email), more.error());
      ports.insert(ports.end(), more->begin(), more->end());
    }
    // Nothing to change, so the delete and the inserts are saved.
    if (ports == held.FixedPorts) return {};
    return setPorts(u, ports);
  }

  // Deletes what `sql` names for one account (its sessions, its tokens).
  Status deleteFor(std::string_view sql, const std::string& accountID) {
    // `sql` takes the account id as ?1. Deleting no rows is a success.
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    return st->text(1, accountID).run();
  }

  // Keeps the newest `keep` rows of an account in `table` (sessions or
  // relay_tokens), deleting older ones. `newest` and `trim` are the two
  // statements for that table.
  Status trimAccount(std::string_view newest, std::string_view trim, std::string_view accountID, std::size_t keep) {
    // `newest` returns the rowid of the keep-th newest row, and `trim` deletes the rows below it.
    // With keep = 3 and rowids 4, 7, 9, 12, offset 2 from the top gives 7, so 4 goes. SQLite gives
    // a new row one above the largest rowid in the table, so a higher rowid means a later row even
    // after deletes. A keep of 0 is treated as 1: the newest row stays.
    std::int64_t oldestKept = 0;
    {
      auto st = prepare(newest);
      if (!st) return fail(st.error());
      st->text(1, accountID).integer(2, static_cast<std::int64_t>(std::max<std::size_t>(keep, 1) - 1));
      auto row = st->step();
      if (!row) return fail(row.error());
      // The account has fewer than `keep` rows, so there is nothing to trim.
      if (!*row) return {};
      oldestKept = st->columnInt(0);
    }
    auto st = prepare(trim);
    if (!st) return fail(st.error());
    return st->text(1, accountID).integer(2, oldestKept).run();
  }
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed. Immediate: the
// write lock is taken at the start, so that a read-then-write (a free port
// picked) cannot be overtaken by another process's write.
class Transaction {
 public:
  // Declare it after the lock on the connection's mutex and before any Stmt: on an early return
  // the statements are then reset first, and the rollback still runs under the lock.
  explicit Transaction(Connection& db) : db_(db) {}
  ~Transaction() {
    // The result is dropped: after some errors SQLite has already rolled back by itself, and
    // ROLLBACK then just reports that no transaction is open.
    if (open_) (void)db_.exec("ROLLBACK");
  }
  Status begin() {
    // Waits up to kBusyTimeoutMs for another connection's write lock. If it fails, open_ stays
    // false and the destructor has nothing to undo.
    if (auto s = db_.exec("BEGIN IMMEDIATE"); !s) return s;
    open_ = true;
    return {};
  }
  Status commit() {
    // A COMMIT that fails can leave the transaction open, so open_ stays true and the destructor
    // rolls back.
    if (auto s = db_.exec("COMMIT"); !s) return s;
    open_ = false;
    return {};
  }

 private:
  Connection& db_;
  bool open_ = false;
};

// Opens a connection to `path` with the settings every one has.
Result<std::unique_ptr<Connection>> connect(const std::string& path, const std::string& label, bool create) {
  // Made before the open call, because sqlite3_open_v2 usually hands out a handle even when it
  // fails; the Connection's destructor then closes it.
  auto c = std::make_unique<Connection>(label);
  // Connection::mu takes the place of SQLite's own mutex. Without `create`, a path that does not
  // exist is an error instead of a new file with default permissions.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    std::string msg = c->db ? sqlite3_errmsg(c->db) : "out of memory";
    return fail(label + ": " + msg);
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, kBusyTimeoutMs);
  // SQLite has foreign keys off by default and sets them per connection. The ON DELETE CASCADE
  // rules, and the refusal of a session or token for an unknown account, depend on this.
  if (auto s = c->exec("PRAGMA foreign_keys = ON"); !s) return fail(s.error());
  return c;
}

}  // namespace

struct SqliteStore::Impl {
  std::string label;
  // The schema version read at open, before a migration; 0 for a new database.
  int foundVersion = 0;
  std::unique_ptr<Connection> writer;
  // A file database has a second connection for reads: in WAL mode a read
  // never waits for a write, so a session or token lookup (on a network
  // thread) never waits behind a write that waits for another process.
  std::unique_ptr<Connection> readOnly;
  // A \":memory:\" database has just the writer, since a second connection to that name would open
  // another, empty database. Reads and writes then share one mutex.
  Connection& reader() { return readOnly ? *readOnly : *writer; }
};

int SqliteStore::SchemaVersion() {
  return kLatestVersion;
}

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as unique_ptr needs to delete it.
SqliteStore::~SqliteStore() = default;

int SqliteStore::foundVersion() const {
  return impl_->foundVersion;
}

// The order of steps matters: the file is identified before anything in it is changed, the journal
// mode is set outside a transaction because SQLite cannot switch to WAL inside one, and the read
// connection comes last, when the schema is in place.
Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path, SqliteOpenOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->label = "database " + path;
  const bool memory = path == ":memory:";
  // SQLite would take an empty path as a request for a temporary database, which is deleted on
  // close.
  if (path.empty()) return fail("database: the path is empty");
  if (!memory) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return fail(impl->label + ": " + std::strerror(errno));
      if (!options.Create) return fail(impl->label + ": no such file");
      // Created here, owner-only: the file holds password hashes. SQLite
      // gives its -wal and -shm files the same mode.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // EEXIST means another process created the file after the stat above; that file is then
      // opened like one found there.
      if (fd < 0 && errno != EEXIST) return fail(impl->label + ": " + std::strerror(errno));
      if (fd >= 0) ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      return fail(impl->label + ": not a regular file");
    }
  }
  auto writer = connect(path, impl->label, memory);
  if (!writer) return fail(writer.error());
  impl->writer = std::move(*writer);
  Connection& d = *impl->writer;

  // Ours, or new and empty: another program's file is never changed.
  auto appID = d.pragmaInt("PRAGMA application_id");
  if (!appID) return fail(appID.error());
  auto version = d.pragmaInt("PRAGMA user_version");
  if (!version) return fail(version.error());
  // A new file has application id 0 and no tables, and passes. Id 0 with tables, or another
  // program's id, is refused before the first write.
  if (*appID != kSqliteApplicationID) {
    auto tables = d.pragmaInt("SELECT count(*) FROM sqlite_schema");
    if (!tables) return fail(tables.error());
    if (*appID != 0 || *tables != 0) return fail(d.label + ": not a quorvel-server database");
  }
  const auto newer = [&](std::int64_t v) {
    return fail(d.label + ": its schema version " + std::to_string(v) + " is newer than this quorvel-server knows (" +
                std::to_string(kLatestVersion) + "); use the quorvel-server that wrote it, or a newer one");
  };
  if (*version > kLatestVersion) return newer(*version);
  impl->foundVersion = static_cast<int>(*version);

  if (!memory) {
    auto mode = d.prepare("PRAGMA journal_mode = WAL");
    if (!mode) return fail(mode.error());
    auto row = mode->step();
    if (!row) return fail(row.error());
    if (!*row || toLowerASCII(mode->columnText(0)) != "wal") {
      return fail(d.label + ": cannot use the WAL journal (" + mode->columnText(0) + ")");
    }
  }
  // In WAL mode FULL syncs the log at every commit. NORMAL leaves that to checkpoints: a power
  // loss can then undo the latest commits but does not damage the database.
  if (auto s = d.exec(options.Durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !s) {
    return fail(s.error());
  }

  // Without Migrate, an older schema is opened as it is, and foundVersion() tells which one it
  // has.
  if (options.Migrate && *version < kLatestVersion) {
    Transaction tx(d);
    if (auto s = tx.begin(); !s) return fail(s.error());
    // Read again under the write lock: another process may have upgraded
    // the file meanwhile.
    auto now = d.pragmaInt("PRAGMA user_version");
    if (!now) return fail(now.error());
    if (*now > kLatestVersion) return newer(*now);
    // The steps run in one transaction, and SQLite's schema changes roll back like data, so a
    // failed step leaves the file at its old version. If another process finished the upgrade
    // first, `now` is already kLatestVersion and each step is skipped.
    for (const auto& m : kMigrations) {
      if (m.version <= *now) continue;
      if (auto s = d.exec(m.sql); !s) {
        return failWrap("upgrade to schema version " + std::to_string(m.version), s.error());
      }
    }
    if (auto s = d.exec("PRAGMA application_id = " + std::to_string(kSqliteApplicationID)); !s) return fail(s.error());
    if (auto s = d.exec("PRAGMA user_version = " + std::to_string(kLatestVersion)); !s) return fail(s.error());
    if (auto s = tx.commit(); !s) return fail(s.error());
  }
  if (!memory) {
    auto reader = connect(path, impl->label, false);
    if (!reader) return fail(reader.error());
    // Makes SQLite refuse writes on this connection, so a change sent through reader() by mistake
    // fails instead of bypassing the writer's mutex.
    if (auto s = (*reader)->exec("PRAGMA query_only = ON"); !s) return fail(s.error());
    impl->readOnly = std::move(*reader);
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

// A null pointer in a successful result means that there is no such user; an error means that the
// database could not be read.
Result<std::shared_ptr<const User>> SqliteStore::FindUser(std::string_view email) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  auto u = d.findUser(email);
  if (!u) return fail(u.error());
  if (!*u) return std::shared_ptr<const User>();
  return std::make_shared<const User>(std::move(**u));
}

Result<std::vector<User>> SqliteStore::ListUsers() {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  std::vector<User> users;
  // Account id to index in `users`. An index stays right when the vector grows, where a pointer
  // would not. With it, two queries serve the whole list instead of one more per user.
  std::map<std::string, std::size_t> byAccount;
  {
    static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users u ORDER BY u.email";
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto u = d.readUser(*st, 0);
      if (!u) return fail(u.error());
      byAccount[u->AccountID] = users.size();
      users.push_back(std::move(*u));
    }
  }
  auto st = d.prepare("SELECT account_id, port FROM fixed_ports ORDER BY account_id, position");
  if (!st) return fail(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The two queries are separate reads, so an account added between them can show up here
    // without a user in the list; its ports are passed over.
    if (auto it = byAccount.find(st->columnText(0)); it != byAccount.end()) {
      users[it->second].FixedPorts.push_back(st->columnInt(1));
    }
  }
  return users;
}

Result<std::size_t> SqliteStore::CountUsers() {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  auto n = d.pragmaInt("SELECT count(*) FROM users");
  if (!n) return fail(n.error());
  return static_cast<std::size_t>(*n);
}

Result<User> SqliteStore::AddUser(const UserEntry& entry, PortRange range) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  auto existing = d.findUser(entry.Record.Email);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(userLabel(entry.Record.Email) + ": already exists");
  User u = entry.Record;
  // An entry without an account id gets one derived from its e-mail.
  if (u.AccountID.empty()) u.AccountID = AccountIDForEmail(u.Email);
  if (auto added = d.writeUser(u); !added) return fail(added.error());
  // Ports that were given are taken exactly, and an empty list then means none. Otherwise the
  // plan's number of ports is picked from `range`.
  if (auto s = entry.PortsGiven ? d.setPorts(u, u.FixedPorts) : d.topUpPorts(u, range); !s) return fail(s.error());
  // Read back before the commit, so that the caller gets the ports that were picked, and a failed
  // read still undoes the addition.
  auto stored = d.requireUser(u.Email);
  if (!stored) return fail(stored.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return stored;
}

// The import is all or nothing: one bad entry rolls back the users already written.
Result<ImportSummary> SqliteStore::PutUsers(const std::vector<UserEntry>& entries, PortRange range) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  ImportSummary summary;
  std::vector<User> written;
  for (const auto& e : entries) {
    User u = e.Record;
    if (u.AccountID.empty()) u.AccountID = AccountIDForEmail(u.Email);
    auto added = d.writeUser(u);
    if (!added) return fail(added.error());
    ++(*added ? summary.Added : summary.Updated);
    // Kept in the order of `entries`, so that written[i] belongs to entries[i] below. It carries
    // the account id writeUser settled on, which may differ from the entry's.
    written.push_back(std::move(u));
  }
  // Ports the entries name first, then the others': a port named for one
  // user is never handed to another one of the same import.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Frees the old ports of these users before any new one is set, so that ports can change hands
    // within an import. If A holds 9000 and B 9001 and the entries swap them, setting A's port
    // first would otherwise be refused because of B.
    if (!entries[i].PortsGiven) continue;
    auto del = d.prepare("DELETE FROM fixed_ports WHERE account_id = ?1");
    if (!del) return fail(del.error());
    if (auto s = del->text(1, written[i].AccountID).run(); !s) return fail(s.error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A port still held by a user outside this group is refused here, and the whole import fails.
    if (!entries[i].PortsGiven) continue;
    if (auto s = d.setPorts(written[i], entries[i].Record.FixedPorts); !s) return fail(s.error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].PortsGiven) continue;
    if (auto s = d.topUpPorts(written[i], range); !s) return fail(s.error());
  }
  if (auto s = tx.commit(); !s) return fail(s.error());
  return summary;
}

Result<User> SqliteStore::SetPlan(std::string_view email, const Plan& plan, PortRange range) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  auto u = d.requireUser(email);
  if (!u) return fail(u.error());
  // Has to come before topUpPorts, which takes the number of ports from this plan. A smaller plan
  // loses its last ports by position, a larger one gains ports from `range`.
  u->UserPlan = &plan;
  {
    auto st = d.prepare("UPDATE users SET plan = ?2 WHERE account_id = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->text(1, u->AccountID).text(2, plan.Name).run(); !s) return fail(s.error());
  }
  if (auto s = d.topUpPorts(*u, range); !s) return fail(s.error());
  auto stored = d.requireUser(email);
  if (!stored) return fail(stored.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return stored;
}

Status SqliteStore::SetPasswordHash(std::string_view email, const std::string& hash) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  auto u = d.requireUser(email);
  if (!u) return fail(u.error());
  {
    auto st = d.prepare("UPDATE users SET password_hash = ?2 WHERE account_id = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->text(1, u->AccountID).text(2, hash).run(); !s) return s;
  }
  // Whoever signed in with the old password is signed out.
  if (auto s = d.deleteFor("DELETE FROM sessions WHERE account_id = ?1", u->AccountID); !s) return s;
  // In the same transaction as the new hash: if a delete fails, the old password stays in force
  // together with its sessions and tokens.
  if (auto s = d.deleteFor("DELETE FROM relay_tokens WHERE account_id = ?1", u->AccountID); !s) return s;
  return tx.commit();
}

Status SqliteStore::RemoveUser(std::string_view email) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  auto u = d.requireUser(email);
  if (!u) return fail(u.error());
  // Its ports, sessions and tokens go with it (ON DELETE CASCADE).
  if (auto s = d.deleteFor("DELETE FROM users WHERE account_id = ?1", u->AccountID); !s) return s;
  return tx.commit();
}

Status SqliteStore::AddSession(std::string_view digest, std::string_view csrf, std::string_view accountID,
                               SystemClock::time_point expires, std::size_t maxPerAccount, std::string_view replaces) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  // `replaces` is the digest of a session that this one takes over from; empty means none. It goes
  // before the trim, so that it takes no place under the cap, and a digest that is not found is no
  // error.
  if (!replaces.empty()) {
    auto st = d.prepare("DELETE FROM sessions WHERE id_digest = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, replaces).run(); !s) return s;
  }
  {
    // An unknown account fails on the foreign key and a repeated digest on the primary key. The
    // rollback then also restores the replaced session.
    auto st = d.prepare("INSERT INTO sessions (id_digest, account_id, csrf_token, expires_ms) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, digest).text(2, accountID).text(3, csrf).integer(4, toMillis(expires)).run(); !s) return s;
  }
  // Runs after the insert, so the new session counts: with a cap of 5 and five stored, the sixth
  // pushes out the oldest.
  if (auto s = d.trimAccount("SELECT rowid FROM sessions WHERE account_id = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2",
                             "DELETE FROM sessions WHERE account_id = ?1 AND rowid < ?2", accountID, maxPerAccount);
      !s) {
    return s;
  }
  return tx.commit();
}

// An expired session is reported as absent, whether or not Prune has deleted it yet. The test is
// strict, so a session ends at its very expiry millisecond, matching the `<=` in Prune.
Result<std::optional<StoredSession>> SqliteStore::FindSession(std::string_view digest, SystemClock::time_point now) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  StoredSession out;
  User u;
  {
    static const std::string sql = std::string("SELECT s.csrf_token, s.expires_ms, ") + kUserColumns +
                                   " FROM sessions s JOIN users u ON u.account_id = s.account_id"
                                   " WHERE s.id_digest = ?1 AND s.expires_ms > ?2";
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    st->blob(1, digest).integer(2, toMillis(now));
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredSession>();
    out.CSRFToken = st->columnText(0);
    out.ExpiresAt = fromMillis(st->columnInt(1));
    auto read = d.readUser(*st, 2);
    if (!read) return fail(read.error());
    u = std::move(*read);
  }
  if (auto s = d.loadPorts(u); !s) return fail(s.error());
  out.Account = std::make_shared<const User>(std::move(u));
  return std::optional<StoredSession>(std::move(out));
}

// A single statement commits by itself, so there is no Transaction. A session that is already gone
// counts as deleted.
Status SqliteStore::DeleteSession(std::string_view digest) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  auto st = d.prepare("DELETE FROM sessions WHERE id_digest = ?1");
  if (!st) return fail(st.error());
  return st->blob(1, digest).run();
}

// Works like AddSession, without a predecessor to replace: insert, then drop the account's oldest
// tokens past the cap, in one transaction.
Status SqliteStore::AddToken(std::string_view digest, std::string_view accountID, SystemClock::time_point expires,
                             std::size_t maxPerAccount) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  {
    auto st = d.prepare("INSERT INTO relay_tokens (token_digest, account_id, expires_ms) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, digest).text(2, accountID).integer(3, toMillis(expires)).run(); !s) return s;
  }
  if (auto s =
          d.trimAccount("SELECT rowid FROM relay_tokens WHERE account_id = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2",
                        "DELETE FROM relay_tokens WHERE account_id = ?1 AND rowid < ?2", accountID, maxPerAccount);
      !s) {
    return s;
  }
  return tx.commit();
}

// Unlike FindSession this does not look at the expiry: an expired token is returned until Prune
// deletes it, and the caller must compare ExpiresAt itself.
Result<std::optional<StoredToken>> SqliteStore::FindToken(std::string_view digest) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  StoredToken out;
  User u;
  {
    static const std::string sql = std::string("SELECT t.expires_ms, ") + kUserColumns +
                                   " FROM relay_tokens t JOIN users u ON u.account_id = t.account_id"
                                   " WHERE t.token_digest = ?1";
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    st->blob(1, digest);
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredToken>();
    out.ExpiresAt = fromMillis(st->columnInt(0));
    auto read = d.readUser(*st, 1);
    if (!read) return fail(read.error());
    u = std::move(*read);
  }
  if (auto s = d.loadPorts(u); !s) return fail(s.error());
  out.Account = std::make_shared<const User>(std::move(u));
  return std::optional<StoredToken>(std::move(out));
}

// Sessions go by `now`, tokens by a time of their own, so tokens can be kept past their expiry.
// With now at 1000000 ms and tokensBefore at 880000, an expiry of 900000 removes a session but
// leaves a token. The deletes commit separately; the first stands even if the second fails.
Status SqliteStore::Prune(SystemClock::time_point now, SystemClock::time_point tokensBefore) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  {
    auto st = d.prepare("DELETE FROM sessions WHERE expires_ms <= ?1");
    if (!st) return fail(st.error());
    if (auto s = st->integer(1, toMillis(now)).run(); !s) return s;
  }
  auto st = d.prepare("DELETE FROM relay_tokens WHERE expires_ms <= ?1");
  if (!st) return fail(st.error());
  return st->integer(1, toMillis(tokensBefore)).run();
}

Status SqliteStore::Backup(const std::string& path) {
  const std::string label = "backup " + path;
  // Claimed first, owner-only, and never over an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return fail(label + ": the file exists; name a new one");
    return fail(label + ": " + std::strerror(errno));
  }
  ::close(fd);
  sqlite3* dest = nullptr;
  // Failures from here on are collected instead of returned, so that each path reaches the close
  // and the unlink at the end.
  std::string error;
  if (sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    error = dest ? sqlite3_errmsg(dest) : "out of memory";
  } else {
    sqlite3_busy_timeout(dest, kBusyTimeoutMs);
    (void)sqlite3_exec(dest, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr);
    // The lock is held for the whole copy, so lookups through this connection wait until it is
    // done. For an in-memory database this is the writer, and changes wait too.
    Connection& source = impl_->reader();
    std::lock_guard lock(source.mu);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", source.db, "main");
    if (!b) {
      error = sqlite3_errmsg(dest);
    } else {
      // All pages in one step: one read transaction, so the copy is of one
      // moment; writers in WAL mode go on meanwhile. A busy source (another
      // connection changing the journal mode) is waited for.
      int rc = SQLITE_OK;
      // At most 100 tries with 50 ms between them, about 5 s of sleep beside SQLite's own busy
      // waits. Any result but busy or locked ends the loop, success included.
      for (int tries = 0; tries < 100; ++tries) {
        rc = sqlite3_backup_step(b, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        sqlite3_sleep(50);
      }
      // Called whatever the steps returned, as it frees the backup object and ends its hold on
      // both connections. The copy counts as complete only if the last step gave SQLITE_DONE and
      // this call gave SQLITE_OK.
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
      // quick_check answers with a single row \"ok\" for a sound database, and otherwise with rows
      // that describe the damage; the first of them goes into the error.
      if (sqlite3_step(check) != SQLITE_ROW) {
        error = sqlite3_errmsg(dest);
      } else if (const auto* r = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
                 !r || std::string_view(r) != "ok") {
        error = std::string("the copy fails its check: ") + (r ? r : "?");
      }
      // Must come before the close below: sqlite3_close refuses while a statement is unfinalized.
      sqlite3_finalize(check);
    }
  }
  // Closes after a failure as well, but a close error does not replace an earlier one.
  if (dest && sqlite3_close(dest) != SQLITE_OK && error.empty()) error = "cannot close the copy";
  // The file was created by this call (O_EXCL), so removing it cannot hit somebody's older backup,
  // and the same path can be used for another try.
  if (!error.empty()) {
    ::unlink(path.c_str());
    return fail(label + ": " + error);
  }
  return {};
}

}  // namespace quorvel::server
