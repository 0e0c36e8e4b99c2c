// The saved login: the account service's session kept between starts, sealed
// with protected storage so that only the same user can read it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace quorvel::app_persistence {

inline constexpr std::int64_t PersistedSessionVersion = 1;

// The file's content before sealing.
struct persistedSession {
  std::int64_t Version = PersistedSessionVersion;
  std::string BaseURL;  // the account base URL as configured at login
  std::string Email;    // may be empty
  std::string SessionToken;
  SystemTime SavedAt{};  // for information only

  bool operator==(const persistedSession&) const = default;
};

// "persisted session is invalid": another version, or no token or base URL.
extern const Err ErrPersistedSessionInvalid;

// Compact JSON, keys "version", "baseUrl", "email", "sessionToken",
// "savedAt" (local time, RFC 3339 with fractional seconds).
std::string encodePersistedSession(const persistedSession& session);
// Reads the JSON and checks version, token and base URL.
Result<persistedSession> decodePersistedSession(std::string_view json);

// Seals the record and writes it as the saved-login file of the data folder
// (folder 0700, file 0600), replacing an earlier one. A base URL that does
// not parse as a URL is refused before anything is written.
Status savePersistedSession(const persistedSession& session);
// Reads and unseals the saved-login file. A missing file gives an error that
// wraps ErrNotExist.
Result<persistedSession> loadPersistedSession();
// The same, given up when `ctx` ends before the keyring answered (see
// securestore): a program that quits never waits for an unlock prompt.
Status savePersistedSession(const persistedSession& session, const Context& ctx);
Result<persistedSession> loadPersistedSession(const Context& ctx);
// Removes the saved-login file and the one of the legacy folder; missing
// files are no error. The first other error is returned after both tries.
Status deletePersistedSession();

}  // namespace quorvel::app_persistence
