// The schema of the server's SQLite database and its history: the steps
// that bring a file from any older version to the one this program writes,
// and the checks that an opened file is ours and not newer than we know.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "sqlite_connection.h"

namespace quorvel::server::sqlite {

// The schema version this program writes.
int latestSchemaVersion();

// The schema version of the file open on `d` (0 for a new one). Refuses a
// file of another program (its application ID, or tables without ours) and
// a schema newer than this program knows.
Result<int> readSchemaVersion(Connection& d);

// Brings the schema up to the latest version in one transaction, reading
// the version again under the write lock, and marks the file as ours.
Status migrate(Connection& d);

}  // namespace quorvel::server::sqlite
