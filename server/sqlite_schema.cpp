#include "sqlite_schema.h"

#include <iterator>
#include <string>

#include "sqlite_store.h"

namespace quorvel::server::sqlite {
namespace {

// The schema's history, oldest first: each step brings the schema from the
// version before it to its own. A step that has shipped is never edited;
// a change is a new step at the end.
struct Migration {
  int version;
  const char* sql;
};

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

constexpr int kLatestVersion = kMigrations[std::size(kMigrations) - 1].version;

// The refusal of a file whose schema is newer than this program's.
std::unexpected<Err> newerSchema(const Connection& d, std::int64_t v) {
  return fail(d.label + ": its schema version " + std::to_string(v) + " is newer than this quorvel-server knows (" +
              std::to_string(kLatestVersion) + "); use the quorvel-server that wrote it, or a newer one");
}

}  // namespace

int latestSchemaVersion() {
  return kLatestVersion;
}

Result<int> readSchemaVersion(Connection& d) {
  // Ours, or new and empty: another program's file is never changed.
  auto appID = d.pragmaInt("PRAGMA application_id");
  if (!appID) return fail(appID.error());
  auto version = d.pragmaInt("PRAGMA user_version");
  if (!version) return fail(version.error());
  if (*appID != kSqliteApplicationID) {
    auto tables = d.pragmaInt("SELECT count(*) FROM sqlite_schema");
    if (!tables) return fail(tables.error());
    if (*appID != 0 || *tables != 0) return fail(d.label + ": not a quorvel-server database");
  }
  if (*version > kLatestVersion) return newerSchema(d, *version);
  return static_cast<int>(*version);
}

Status migrate(Connection& d) {
  Transaction tx(d);
  if (auto s = tx.begin(); !s) return fail(s.error());
  // Read again under the write lock: another process may have upgraded
  // the file meanwhile.
  auto now = d.pragmaInt("PRAGMA user_version");
  if (!now) return fail(now.error());
  if (*now > kLatestVersion) return newerSchema(d, *now);
  for (const auto& m : kMigrations) {
    if (m.version <= *now) continue;
    if (auto s = d.exec(m.sql); !s) {
      return failWrap("upgrade to schema version " + std::to_string(m.version), s.error());
    }
  }
  if (auto s = d.exec("PRAGMA application_id = " + std::to_string(kSqliteApplicationID)); !s) return fail(s.error());
  if (auto s = d.exec("PRAGMA user_version = " + std::to_string(kLatestVersion)); !s) return fail(s.error());
  if (auto s = tx.commit(); !s) return fail(s.error());
  return {};
}

}  // namespace quorvel::server::sqlite
