// The account store in one SQLite database file: users with their fixed
// ports, signed-in sessions and relay tokens. WAL journal (readers never
// wait for a writer, and the file can be backed up while in use), foreign
// keys on, a busy time-out for the moments another process (a `user`
// command) writes. The schema carries its version (PRAGMA user_version)
// and is brought up to date when opened; a database written by a newer
// program is refused. A file database has two connections, a writer and a
// read-only one for lookups (an in-memory one has only the writer), each
// used under its own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "store.h"

namespace quorvel::server {

// PRAGMA application_id of the server's databases ("Qvr1"): a file of
// another program is refused rather than changed.
inline constexpr std::int32_t kSqliteApplicationID = 0x51767231;

struct SqliteOpenOptions {
  // Create the file (owner-only) when it does not exist.
  bool Create = true;
  // Bring an older schema up to date. Without it the schema is left as
  // found, for reading it whole (a backup).
  bool Migrate = true;
  // Every commit is on the disk when it returns (synchronous=FULL). Without
  // it a power cut may lose the last commits but never breaks the file (WAL
  // with synchronous=NORMAL): right for sessions and tokens, written often.
  bool Durable = false;
};

class SqliteStore final : public AccountStore {
 public:
  // The schema version this program writes.
  static int SchemaVersion();

  // Opens the database at `path`; ":memory:" is a private database that
  // ends with the object.
  static Result<std::unique_ptr<SqliteStore>> Open(const std::string& path, SqliteOpenOptions options = {});
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // The schema version the file had when opened (0 for a new one).
  int foundVersion() const;

  // Copies the whole database into a new file at `path` (never over an
  // existing one), consistent as of one moment, while other connections go
  // on reading and writing it. The copy is checked before this returns; a
  // failed copy leaves no file.
  Status Backup(const std::string& path);

  Result<std::shared_ptr<const User>> FindUser(std::string_view email) override;
  Result<std::vector<User>> ListUsers() override;
  Result<std::size_t> CountUsers() override;
  Result<User> AddUser(const UserEntry& entry, PortRange range) override;
  Result<ImportSummary> PutUsers(const std::vector<UserEntry>& entries, PortRange range) override;
  Result<User> SetPlan(std::string_view email, const Plan& plan, PortRange range) override;
  Status SetPasswordHash(std::string_view email, const std::string& hash) override;
  Status RemoveUser(std::string_view email) override;

  Status AddSession(std::string_view digest, std::string_view csrf, std::string_view accountID,
                    SystemClock::time_point expires, std::size_t maxPerAccount, std::string_view replaces) override;
  Result<std::optional<StoredSession>> FindSession(std::string_view digest, SystemClock::time_point now) override;
  Status DeleteSession(std::string_view digest) override;

  Status AddToken(std::string_view digest, std::string_view accountID, SystemClock::time_point expires,
                  std::size_t maxPerAccount) override;
  Result<std::optional<StoredToken>> FindToken(std::string_view digest) override;

  Status Prune(SystemClock::time_point now, SystemClock::time_point tokensBefore) override;

  struct Impl;

 private:
  explicit SqliteStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server
