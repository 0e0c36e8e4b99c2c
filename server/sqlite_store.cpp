// The account store's operations on SQLite. The connection, statement and
// transaction helpers are in sqlite_connection.h, the schema and its
// migrations in sqlite_schema.h.
#include "sqlite_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/strings.h"
#include "sqlite_connection.h"
#include "sqlite_schema.h"

namespace quorvel::server {
namespace {

using sqlite::Connection;
using sqlite::Stmt;
using sqlite::Transaction;

// readUser relies on this order, and a query using the list must name the users table `u`.
constexpr const char* kUserColumns =
    "u.account_id, u.email, u.display_name, u.password_hash, u.plan, u.status, u.reason, u.effective_until";

// Drops the part below a millisecond, so a stored expiry can be slightly earlier than the one
// given.
std::int64_t toMillis(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

SystemClock::time_point fromMillis(std::int64_t ms) {
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(std::chrono::milliseconds(ms)));
}

std::string userLabel(std::string_view email) {
  return "user " + std::string(email);
}

// The steps the store's operations share, each on the connection it is
// given and under that connection's mutex.

Result<User> readUser(const Connection& d, const Stmt& st, int first) {
  // Reads eight columns in the order of kUserColumns, starting at `first`: with 2, as in
  // FindSession, the account ID is column 2 and effective_until column 9. The fixed ports are not
  // filled in here; callers add them afterwards.
  User u;
  u.AccountID = st.columnText(first);
  u.Email = st.columnText(first + 1);
  u.DisplayName = st.columnText(first + 2);
  u.PasswordHash = st.columnText(first + 3);
  const std::string plan = st.columnText(first + 4);
  // A plan name that FindPlan does not know fails the read, so one such row makes the whole of
  // ListUsers fail. In return, a user read from the database has a plan pointer that bindUser and
  // topUpPorts can follow.
  u.UserPlan = FindPlan(plan);
  if (!u.UserPlan) return fail(d.label + ": " + userLabel(u.Email) + " has an unknown plan \"" + plan + "\"");
  u.Status = st.columnText(first + 5);
  u.Reason = st.columnText(first + 6);
  u.EffectiveUntil = st.columnText(first + 7);
  return u;
}

Status loadPorts(Connection& d, User& u) {
  auto st = d.prepare("SELECT port FROM fixed_ports WHERE account_id = ?1 ORDER BY position");
  if (!st) return fail(st.error());
  st->text(1, u.AccountID);
  // The user passed in may already carry ports, as the copy in topUpPorts can; without this they
  // would be mixed with the stored ones.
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
Result<std::optional<User>> findUser(Connection& d, std::string_view email) {
  User u;
  {
    // Static because prepare keeps a view of this text as its cache key; a local string would
    // leave that key dangling after the first call.
    static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users u WHERE u.email = ?1";
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    // Only the trimming happens here. Letter case is ignored because the email column is declared
    // COLLATE NOCASE, which folds ASCII letters only.
    st->text(1, trimSpace(email));
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<User>();
    auto read = readUser(d, *st, 0);
    if (!read) return fail(read.error());
    u = std::move(*read);
  }
  // The block above has ended, so the user's statement is reset before the ports are queried.
  if (auto s = loadPorts(d, u); !s) return fail(s.error());
  return std::optional<User>(std::move(u));
}

// Turns the empty result of findUser into an error, for operations that need an existing account.
Result<User> requireUser(Connection& d, std::string_view email) {
  auto u = findUser(d, email);
  if (!u) return fail(u.error());
  if (!*u) return fail(userLabel(trimSpace(email)) + ": no such user");
  return std::move(**u);
}

// Both statements in writeUser number their parameters this way, which is why the UPDATE has the
// account ID as ?1 although it stands last in its text. The plan pointer must not be null.
void bindUser(Stmt& st, const User& u) {
  st.text(1, u.AccountID)
      .text(2, u.Email)
      .text(3, u.DisplayName)
      .text(4, u.PasswordHash)
      .text(5, u.UserPlan->Name)
      .text(6, u.Status)
      .text(7, u.Reason)
      .text(8, u.EffectiveUntil);
}

// Writes the user's row: a new one, or the existing one of its e-mail.
// True when it was added.
Result<bool> writeUser(Connection& d, User& u) {
  auto existing = findUser(d, u.Email);
  if (!existing) return fail(existing.error());
  if (*existing) {
    // The stored account ID wins over the one the caller brought, and goes back through `u`. The
    // port writes that follow use it, and would otherwise refer to an account that may not exist.
    u.AccountID = (*existing)->AccountID;
    auto st = d.prepare(
        "UPDATE users SET email = ?2, display_name = ?3, password_hash = ?4, plan = ?5, status = ?6, reason = ?7, "
        "effective_until = ?8 WHERE account_id = ?1");
    if (!st) return fail(st.error());
    bindUser(*st, u);
    if (auto s = st->run(); !s) return fail(s.error());
    return false;
  }
  auto st = d.prepare(
      "INSERT INTO users (account_id, email, display_name, password_hash, plan, status, reason, effective_until) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return fail(st.error());
  bindUser(*st, u);
  if (auto s = st->run(); !s) return fail(s.error());
  return true;
}

// Every fixed port with the e-mail of its holder.
Result<std::map<std::int64_t, std::string>> portHolders(Connection& d) {
  auto st = d.prepare("SELECT f.port, u.email FROM fixed_ports f JOIN users u ON u.account_id = f.account_id");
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
Status setPorts(Connection& d, const User& u, const std::vector<std::int64_t>& ports) {
  {
    // The old ports go first, so that `holders` below lists only other accounts' ports, and a kept
    // port or position does not collide with its old row. If a port is then refused, the caller's
    // transaction brings the deleted rows back.
    auto del = d.prepare("DELETE FROM fixed_ports WHERE account_id = ?1");
    if (!del) return fail(del.error());
    if (auto s = del->text(1, u.AccountID).run(); !s) return s;
  }
  auto holders = portHolders(d);
  if (!holders) return fail(holders.error());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The map also gains each port inserted by this loop, so a repeated port is refused as well:
    // for 4000, 4000 the second is found as held by the user itself.
    if (auto h = holders->find(ports[i]); h != holders->end()) {
      return fail(userLabel(u.Email) + ": fixed port " + std::to_string(ports[i]) + " is held by " + h->second);
    }
    auto ins = d.prepare("INSERT INTO fixed_ports (port, account_id, position) VALUES (?1, ?2, ?3)");
    if (!ins) return fail(ins.error());
    // The index becomes the position by which loadPorts sorts, so the order of `ports` survives
    // storage.
    if (auto s = ins->integer(1, ports[i]).text(2, u.AccountID).integer(3, static_cast<std::int64_t>(i)).run(); !s) {
      return s;
    }
    (*holders)[ports[i]] = u.Email;
  }
  return {};
}

// The user keeps the fixed ports it holds, as many as its plan has, and
// gets the rest from `range`.
Status topUpPorts(Connection& d, const User& u, PortRange range) {
  // The ports come from the database and not from `u`, whose own list may be only what an entry or
  // an earlier read said.
  User held = u;
  if (auto s = loadPorts(d, held); !s) return s;
  std::vector<std::int64_t> ports = held.FixedPorts;
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size.
  const auto want = static_cast<std::size_t>(std::max(u.UserPlan->FixedPortCount, 0));
  // The first positions are kept. An account holding three ports keeps the first two under a plan
  // of two, and gets two more under a plan of five.
  if (ports.size() > want) ports.resize(want);
  if (ports.size() < want) {
    auto holders = portHolders(d);
    if (!holders) return fail(holders.error());
    // Holds the account's own ports too, so that a port it keeps is not picked a second time.
    std::set<std::int64_t> taken;
    for (const auto& [port, email] : *holders) taken.insert(port);
    auto more = PickFreePorts(taken, range, static_cast<int>(want - ports.size()));
    if (!more) return failWrap(userLabel(u.Email), more.error());
    ports.insert(ports.end(), more->begin(), more->end());
  }
  // An unchanged list needs no deleting and inserting again.
  if (ports == held.FixedPorts) return {};
  return setPorts(d, u, ports);
}

// Deletes what `sql` names for one account (its sessions, its tokens).
Status deleteFor(Connection& d, std::string_view sql, const std::string& accountID) {
  // `sql` becomes a cache key in prepare, so it must be a lasting text such as a literal, with the
  // account ID as ?1.
  auto st = d.prepare(sql);
  if (!st) return fail(st.error());
  return st->text(1, accountID).run();
}

// Keeps the newest `keep` rows of an account in `table` (sessions or
// relay_tokens), deleting older ones. `newest` and `trim` are the two
// statements for that table.
Status trimAccount(Connection& d, std::string_view newest, std::string_view trim, std::string_view accountID,
                   std::size_t keep) {
  // Finds the oldest row to keep, then deletes the account's rows below it. With rowids 3, 5, 8, 9
  // and `keep` 2, the first query skips one row from the newest and gives 8, so 3 and 5 go.
  std::int64_t oldestKept = 0;
  {
    auto st = d.prepare(newest);
    if (!st) return fail(st.error());
    // A `keep` of 0 is treated as 1: the newest row stays, and the subtraction cannot wrap around.
    st->text(1, accountID).integer(2, static_cast<std::int64_t>(std::max<std::size_t>(keep, 1) - 1));
    auto row = st->step();
    if (!row) return fail(row.error());
    // The account has fewer than `keep` rows, so there is nothing to trim.
    if (!*row) return {};
    oldestKept = st->columnInt(0);
  }
  auto st = d.prepare(trim);
  if (!st) return fail(st.error());
  return st->text(1, accountID).integer(2, oldestKept).run();
}

}  // namespace

struct SqliteStore::Impl {
  std::string label;
  // The schema version seen on opening, before any migration, so a caller can tell that the file
  // was older.
  int foundVersion = 0;
  std::unique_ptr<Connection> writer;
  // A file database has a second connection for reads: in WAL mode a read
  // never waits for a write, so a session or token lookup (on a network
  // thread) never waits behind a write that waits for another process.
  std::unique_ptr<Connection> readOnly;
  // An in-memory database lives inside one connection, so there the reads share the writer and its
  // mutex. A caller must lock the mutex of the connection it got from here.
  Connection& reader() { return readOnly ? *readOnly : *writer; }
};

int SqliteStore::SchemaVersion() {
  return sqlite::latestSchemaVersion();
}

SqliteStore::SqliteStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
SqliteStore::~SqliteStore() = default;

int SqliteStore::foundVersion() const {
  return impl_->foundVersion;
}

// The order matters: the file is made with its mode, its owner and version are checked, the
// journal and sync settings are applied, the schema is upgraded, and only then is the reading
// connection opened. An error on the way closes the connections opened so far.
Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& path, SqliteOpenOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->label = "database " + path;
  const bool memory = path == ":memory:";
  if (path.empty()) return fail("database: the path is empty");
  if (!memory) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Only a missing file leads on to creation; other failures, such as a directory that may not
      // be searched, are reported.
      if (errno != ENOENT) return fail(impl->label + ": " + std::strerror(errno));
      if (!options.Create) return fail(impl->label + ": no such file");
      // Created here, owner-only: the file holds password hashes. SQLite
      // gives its -wal and -shm files the same mode.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      // EEXIST means that another process made the file after the stat call above; its file is
      // then used. An empty file is a valid new database to SQLite.
      if (fd < 0 && errno != EEXIST) return fail(impl->label + ": " + std::strerror(errno));
      if (fd >= 0) ::close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      return fail(impl->label + ": not a regular file");
    }
  }
  // A file exists by now, so only the in-memory database asks SQLite to create one.
  auto writer = sqlite::connect(path, impl->label, memory);
  if (!writer) return fail(writer.error());
  impl->writer = std::move(*writer);
  Connection& d = *impl->writer;

  auto version = sqlite::readSchemaVersion(d);
  if (!version) return fail(version.error());
  impl->foundVersion = *version;

  if (!memory) {
    auto mode = d.prepare("PRAGMA journal_mode = WAL");
    if (!mode) return fail(mode.error());
    auto row = mode->step();
    if (!row) return fail(row.error());
    if (!*row || toLowerASCII(mode->columnText(0)) != "wal") {
      return fail(d.label + ": cannot use the WAL journal (" + mode->columnText(0) + ")");
    }
  }
  // With WAL, FULL syncs the log at each commit, while NORMAL may lose the latest commits in a
  // power failure but keeps the database consistent.
  if (auto s = d.exec(options.Durable ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL"); !s) {
    return fail(s.error());
  }

  // Without Migrate, an older schema is left as it is and opening still goes on.
  if (options.Migrate && *version < sqlite::latestSchemaVersion()) {
    if (auto s = sqlite::migrate(d); !s) return fail(s.error());
  }
  if (!memory) {
    // Opened after the upgrade, so it starts with the finished schema. query_only makes a write
    // sent to it by mistake fail.
    auto reader = sqlite::connect(path, impl->label, false);
    if (!reader) return fail(reader.error());
    if (auto s = (*reader)->exec("PRAGMA query_only = ON"); !s) return fail(s.error());
    impl->readOnly = std::move(*reader);
  }
  return std::unique_ptr<SqliteStore>(new SqliteStore(std::move(impl)));
}

Result<std::shared_ptr<const User>> SqliteStore::FindUser(std::string_view email) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  auto u = findUser(d, email);
  if (!u) return fail(u.error());
  // A null pointer in a successful result means that there is no such user; an error means that
  // the lookup itself failed.
  if (!*u) return std::shared_ptr<const User>();
  return std::make_shared<const User>(std::move(**u));
}

Result<std::vector<User>> SqliteStore::ListUsers() {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  std::vector<User> users;
  // Maps an account ID to its index in `users`, so that one query for all ports serves the whole
  // list instead of one query per user. Indexes stay valid while the vector grows, where pointers
  // would not.
  std::map<std::string, std::size_t> byAccount;
  {
    // The sort follows the column's NOCASE collation: "alice" comes before "Bob", which plain byte
    // order would reverse.
    static const std::string sql = std::string("SELECT ") + kUserColumns + " FROM users u ORDER BY u.email";
    auto st = d.prepare(sql);
    if (!st) return fail(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      auto u = readUser(d, *st, 0);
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
    // The two queries are separate reads, and a commit may fall between them. Ports of an account
    // that the first query did not see are skipped.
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
  // Declared after the lock, so it is destroyed first: an early return rolls back while the mutex
  // is still held. The store's other writing transactions depend on the same order.
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  // Checked inside the transaction, because writeUser would otherwise update an existing account
  // without complaint.
  auto existing = findUser(d, entry.Record.Email);
  if (!existing) return fail(existing.error());
  if (*existing) return fail(userLabel(entry.Record.Email) + ": already exists");
  User u = entry.Record;
  if (u.AccountID.empty()) u.AccountID = AccountIDForEmail(u.Email);
  if (auto added = writeUser(d, u); !added) return fail(added.error());
  // Given ports are taken exactly, so an empty list means none; otherwise the plan's number is
  // filled from `range`.
  if (auto s = entry.PortsGiven ? setPorts(d, u, u.FixedPorts) : topUpPorts(d, u, range); !s) return fail(s.error());
  // Read back to return the user as stored, with the ports just picked. This comes before the
  // commit, so a failed read also leaves nothing added.
  auto stored = requireUser(d, u.Email);
  if (!stored) return fail(stored.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return stored;
}

// Stores the whole import or none of it, since a failure at any entry rolls back the single
// transaction.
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
    auto added = writeUser(d, u);
    if (!added) return fail(added.error());
    // An e-mail address that occurs twice in a import into an empty database counts once as added
    // and once as updated, because the second entry finds the first one's row.
    ++(*added ? summary.Added : summary.Updated);
    // Keeps the order of `entries`, so written[i] belongs to entries[i] and has the account ID
    // that writeUser settled on.
    written.push_back(std::move(u));
  }
  // Ports the entries name first, then the others': a port named for one
  // user is never handed to another one of the same import.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].PortsGiven) continue;
    // All named accounts give up their ports before any is assigned, so that users can swap. If
    // one holds 4000 and another 4001, the first could not take 4001 while the second still had
    // it.
    auto del = d.prepare("DELETE FROM fixed_ports WHERE account_id = ?1");
    if (!del) return fail(del.error());
    if (auto s = del->text(1, written[i].AccountID).run(); !s) return fail(s.error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].PortsGiven) continue;
    // Still refuses a port named by two entries, or one held by an account whose entry names no
    // ports or that is not in the import.
    if (auto s = setPorts(d, written[i], entries[i].Record.FixedPorts); !s) return fail(s.error());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].PortsGiven) continue;
    if (auto s = topUpPorts(d, written[i], range); !s) return fail(s.error());
  }
  if (auto s = tx.commit(); !s) return fail(s.error());
  return summary;
}

Result<User> SqliteStore::SetPlan(std::string_view email, const Plan& plan, PortRange range) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  auto u = requireUser(d, email);
  if (!u) return fail(u.error());
  // topUpPorts takes the number of ports from this pointer, so it must be the new plan and not the
  // one just read.
  u->UserPlan = &plan;
  {
    auto st = d.prepare("UPDATE users SET plan = ?2 WHERE account_id = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->text(1, u->AccountID).text(2, plan.Name).run(); !s) return fail(s.error());
  }
  if (auto s = topUpPorts(d, *u, range); !s) return fail(s.error());
  // Reads the plan back by name through FindPlan, so a plan it does not know fails here and the
  // change is rolled back.
  auto stored = requireUser(d, email);
  if (!stored) return fail(stored.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return stored;
}

Status SqliteStore::SetPasswordHash(std::string_view email, const std::string& hash) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  // The new hash and the deletions below take effect together: a failure cannot leave the hash
  // changed with the old sessions still in place.
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  auto u = requireUser(d, email);
  if (!u) return fail(u.error());
  {
    auto st = d.prepare("UPDATE users SET password_hash = ?2 WHERE account_id = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->text(1, u->AccountID).text(2, hash).run(); !s) return s;
  }
  // Whoever signed in with the old password is signed out.
  if (auto s = deleteFor(d, "DELETE FROM sessions WHERE account_id = ?1", u->AccountID); !s) return s;
  if (auto s = deleteFor(d, "DELETE FROM relay_tokens WHERE account_id = ?1", u->AccountID); !s) return s;
  // If COMMIT fails, the transaction still counts as open, and its destructor rolls it back.
  return tx.commit();
}

Status SqliteStore::RemoveUser(std::string_view email) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  // Makes removing an unknown user an error; the DELETE alone would succeed with no rows. The
  // cascade below works because connect turns foreign_keys on, a setting each connection needs for
  // itself.
  auto u = requireUser(d, email);
  if (!u) return fail(u.error());
  // Its ports, sessions and tokens go with it (ON DELETE CASCADE).
  if (auto s = deleteFor(d, "DELETE FROM users WHERE account_id = ?1", u->AccountID); !s) return s;
  return tx.commit();
}

Status SqliteStore::AddSession(std::string_view digest, std::string_view csrf, std::string_view accountID,
                               SystemClock::time_point expires, std::size_t maxPerAccount, std::string_view replaces) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  // An empty `replaces` means there is nothing to replace. The old session goes before the trim,
  // so it does not count: with a limit of 3 and three sessions, replacing one costs no other.
  if (!replaces.empty()) {
    auto st = d.prepare("DELETE FROM sessions WHERE id_digest = ?1");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, replaces).run(); !s) return s;
  }
  {
    // The digest is bound as a blob because the STRICT table refuses text in a BLOB column. An
    // account that no longer exists fails the foreign key, so no session is left without a user.
    auto st = d.prepare("INSERT INTO sessions (id_digest, account_id, csrf_token, expires_ms) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, digest).text(2, accountID).text(3, csrf).integer(4, toMillis(expires)).run(); !s) return s;
  }
  // Runs after the insert, so the new session counts towards the limit: with a limit of 3 and
  // three sessions already there, the oldest goes. Expired rows not yet pruned count as well.
  if (auto s = trimAccount(d, "SELECT rowid FROM sessions WHERE account_id = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2",
                           "DELETE FROM sessions WHERE account_id = ?1 AND rowid < ?2", accountID, maxPerAccount);
      !s) {
    return s;
  }
  return tx.commit();
}

Result<std::optional<StoredSession>> SqliteStore::FindSession(std::string_view digest, SystemClock::time_point now) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  StoredSession out;
  User u;
  {
    // The expiry test is part of the query, so an expired session looks the same as an unknown
    // one. At exactly its expiry time a session is already invalid, which matches the `<=` in
    // Prune.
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
    auto read = readUser(d, *st, 2);
    if (!read) return fail(read.error());
    u = std::move(*read);
  }
  if (auto s = loadPorts(d, u); !s) return fail(s.error());
  // The session gets its own copy of the account, which stays usable after the lock is released
  // but does not follow later changes.
  out.Account = std::make_shared<const User>(std::move(u));
  return std::optional<StoredSession>(std::move(out));
}

Status SqliteStore::DeleteSession(std::string_view digest) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  // A single statement is its own transaction. An unknown digest deletes nothing and still
  // succeeds.
  auto st = d.prepare("DELETE FROM sessions WHERE id_digest = ?1");
  if (!st) return fail(st.error());
  return st->blob(1, digest).run();
}

Status SqliteStore::AddToken(std::string_view digest, std::string_view accountID, SystemClock::time_point expires,
                             std::size_t maxPerAccount) {
  Connection& d = *impl_->writer;
  std::lock_guard lock(d.mu);
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return s;
  {
    // Works like AddSession, with the insert and the trim in one transaction, but replaces no
    // earlier row.
    auto st = d.prepare("INSERT INTO relay_tokens (token_digest, account_id, expires_ms) VALUES (?1, ?2, ?3)");
    if (!st) return fail(st.error());
    if (auto s = st->blob(1, digest).text(2, accountID).integer(3, toMillis(expires)).run(); !s) return s;
  }
  if (auto s =
          trimAccount(d, "SELECT rowid FROM relay_tokens WHERE account_id = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2",
                      "DELETE FROM relay_tokens WHERE account_id = ?1 AND rowid < ?2", accountID, maxPerAccount);
      !s) {
    return s;
  }
  return tx.commit();
}

Result<std::optional<StoredToken>> SqliteStore::FindToken(std::string_view digest) {
  Connection& d = impl_->reader();
  std::lock_guard lock(d.mu);
  StoredToken out;
  User u;
  {
    // Unlike FindSession, this does not test the expiry: an expired token is found until Prune
    // deletes it, and the caller judges by ExpiresAt.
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
    auto read = readUser(d, *st, 1);
    if (!read) return fail(read.error());
    u = std::move(*read);
  }
  if (auto s = loadPorts(d, u); !s) return fail(s.error());
  out.Account = std::make_shared<const User>(std::move(u));
  return std::optional<StoredToken>(std::move(out));
}

// Sessions and tokens have separate limits. With `now` at 10000 ms and `tokensBefore` at 7000, a
// session that expired at 8000 is deleted while a token that expired at 8000 stays. Each DELETE
// commits by itself, so a failure in the second leaves the first done.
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
  // Copying from the reading connection leaves the writer's mutex free, so changes to a file
  // database go on meanwhile. Lookups wait, as backup holds the reader's mutex during the copy;
  // this method must not lock it as well.
  return sqlite::backup(impl_->reader(), path);
}

}  // namespace quorvel::server
