// The server's lasting state behind one interface: users, signed-in
// sessions and relay tokens. The SQLite implementation (sqlite_store.h)
// serves one node; another implementation (a database server shared by
// several relay nodes) can take its place. What belongs to one node only
// (running publications, the failed-login limiter, sessions that never
// signed in) stays in memory in Accounts.
//
// Session ids and relay tokens are bearer secrets: a store is given and
// keeps only their digest (SecretDigest), never the value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "users.h"

namespace quorvel::server {

using SystemClock = std::chrono::system_clock;

// The SHA-256 of a bearer secret (32 bytes), what a store keeps in its place.
std::string SecretDigest(std::string_view secret);

// A signed-in session as stored, with its account as it is now.
struct StoredSession {
  std::string CSRFToken;
  std::shared_ptr<const User> Account;
  SystemClock::time_point ExpiresAt;
};

// A relay token as stored, with its account as it is now.
struct StoredToken {
  std::shared_ptr<const User> Account;
  SystemClock::time_point ExpiresAt;
};

struct ImportSummary {
  std::size_t Added = 0;
  std::size_t Updated = 0;
};

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // --- users. E-mail addresses are matched ignoring ASCII letter case and
  // surrounding white space. Errors name the e-mail concerned.

  // The user, or null when there is none.
  virtual Result<std::shared_ptr<const User>> FindUser(std::string_view email) = 0;
  // Every user, by e-mail.
  virtual Result<std::vector<User>> ListUsers() = 0;
  virtual Result<std::size_t> CountUsers() = 0;
  // Adds a user (refused when the e-mail is taken). Its fixed ports are the
  // given ones when `entry.PortsGiven`, else its plan's number from `range`;
  // never a port another account holds. Gives the user as stored.
  virtual Result<User> AddUser(const UserEntry& entry, PortRange range) = 0;
  // Adds the users that are not there and updates the others from
  // `entries`, all or none. A user whose ports are not given keeps the ones
  // it holds, as many as its plan has, and gets the rest from `range`.
  virtual Result<ImportSummary> PutUsers(const std::vector<UserEntry>& entries, PortRange range) = 0;
  // Moves a user to `plan`: it keeps its fixed ports up to the plan's number
  // and gets any more from `range`. Gives the user as stored.
  virtual Result<User> SetPlan(std::string_view email, const Plan& plan, PortRange range) = 0;
  // A new password hash; the user's sessions and relay tokens end.
  virtual Status SetPasswordHash(std::string_view email, const std::string& hash) = 0;
  // Removes the user with its sessions and relay tokens.
  virtual Status RemoveUser(std::string_view email) = 0;

  // --- signed-in sessions, by the digest of their id.

  // Adds a session of `accountID`, ending the session `replaces` (a digest,
  // or empty) and the account's oldest sessions beyond `maxPerAccount`.
  virtual Status AddSession(std::string_view digest, std::string_view csrf, std::string_view accountID,
                            SystemClock::time_point expires, std::size_t maxPerAccount, std::string_view replaces) = 0;
  // The session if it exists and has not expired by `now`.
  virtual Result<std::optional<StoredSession>> FindSession(std::string_view digest, SystemClock::time_point now) = 0;
  virtual Status DeleteSession(std::string_view digest) = 0;

  // --- relay tokens, by digest.

  // Adds a token of `accountID`, ending the account's oldest tokens beyond
  // `maxPerAccount`.
  virtual Status AddToken(std::string_view digest, std::string_view accountID, SystemClock::time_point expires,
                          std::size_t maxPerAccount) = 0;
  // The token, expired or not, while it is kept.
  virtual Result<std::optional<StoredToken>> FindToken(std::string_view digest) = 0;

  // Forgets the sessions expired by `now` and the tokens expired by
  // `tokensBefore`.
  virtual Status Prune(SystemClock::time_point now, SystemClock::time_point tokensBefore) = 0;
};

// `count` ports of `range` that are not in `taken`, lowest first.
Result<std::vector<std::int64_t>> PickFreePorts(const std::set<std::int64_t>& taken, PortRange range, int count);

}  // namespace quorvel::server
