// The in-memory state the account API and the relay server share: browser
// sessions with their CSRF tokens, issued relay tokens, and the number of
// publications each account runs. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "users.h"

namespace quorvel::server {

using SystemClock = std::chrono::system_clock;

// Failed logins allowed per source address and per account: a token bucket
// each, holding `Burst` failures and gaining one back every `Refill` (a
// Refill of 0 turns the limit off).
struct LoginLimits {
  double AddressBurst = 10;
  std::chrono::milliseconds AddressRefill{6000};
  double AccountBurst = 20;
  std::chrono::milliseconds AccountRefill{3000};
  // Buckets kept per kind; past this, full buckets are forgotten.
  std::size_t MaxTracked = 100000;
  bool operator==(const LoginLimits&) const = default;
};

struct AccountSettings {
  std::chrono::seconds TokenLifetime{30 * 60};
  std::chrono::seconds SessionLifetime{30 * 24 * 3600};
  // Sessions that never signed in (a CSRF token fetched) live this long.
  std::chrono::seconds AnonymousSessionLifetime{3600};
  // Sessions that never signed in, all together: past this the ones nearest
  // their end go first. Signed-in sessions are not counted here.
  std::size_t MaxAnonymousSessions = 20000;
  // Signed-in sessions of one account: a new sign-in past this ends that
  // account's oldest session, never another account's.
  std::size_t MaxSessionsPerAccount = 32;
  std::size_t MaxTokensPerAccount = 64;
  LoginLimits LoginFailures;
};

// Counts failed logins and says when the next try may be made. Safe for
// concurrent use; the clock is injectable so that tests need not wait.
class LoginLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LoginLimiter(LoginLimits limits, std::function<Clock::time_point()> clock = &Clock::now);

  // Zero when a login from `address` for `account` may be checked now, else
  // how long until one may.
  Clock::duration Wait(std::string_view address, std::string_view account);
  // One more failed login from `address` for `account`.
  void Failed(std::string_view address, std::string_view account);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  using Buckets = std::unordered_map<std::string, Bucket>;
  Bucket& bucketLocked(Buckets& m, std::string_view key, double burst, std::chrono::milliseconds refill,
                       Clock::time_point now);

  const LoginLimits limits_;
  const std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  Buckets byAddress_, byAccount_;
};

struct SessionInfo {
  std::string ID;
  std::string CSRFToken;
  const User* SignedIn = nullptr;  // none for a session that has not signed in
};

// What a relay token grants.
struct TokenGrant {
  const User* Account = nullptr;
  SystemClock::time_point ExpiresAt;
};

struct IssuedToken {
  std::string Token;
  SystemClock::time_point ExpiresAt;
};

class Accounts;

// One running publication of an account; gives its place back when destroyed.
class RelayLease {
 public:
  RelayLease(Accounts* owner, std::string accountID) : owner_(owner), accountID_(std::move(accountID)) {}
  ~RelayLease();
  RelayLease(const RelayLease&) = delete;
  RelayLease& operator=(const RelayLease&) = delete;

 private:
  Accounts* owner_;
  std::string accountID_;
};

class Accounts {
 public:
  Accounts(UserDirectory users, AccountSettings settings);

  const UserDirectory& users() const { return users_; }
  const AccountSettings& settings() const { return settings_; }
  LoginLimiter& loginLimiter() { return limiter_; }

  // The live session of a cookie value, if any.
  std::optional<SessionInfo> FindSession(std::string_view id);
  // A new session that has not signed in.
  SessionInfo CreateSession();
  // Replaces the session `oldID` (if any) by a new signed-in session for
  // `user`: new id and new CSRF token.
  SessionInfo SignIn(std::string_view oldID, const User& user);
  void DeleteSession(std::string_view id);

  IssuedToken IssueRelayToken(const User& user);
  // The grant of a token that was issued and is not older than its expiry
  // plus `grace`; expired grants are still returned so that the caller can
  // tell "expired" from "unknown".
  std::optional<TokenGrant> LookupRelayToken(std::string_view token);

  // A place for one more publication of the account, or none when its plan's
  // relay count is reached.
  std::unique_ptr<RelayLease> AcquireRelay(const User& user);
  int RelayCount(std::string_view accountID);

 private:
  friend class RelayLease;
  void releaseRelay(const std::string& accountID);
  void pruneLocked(SystemClock::time_point now);

  struct Session {
    std::string csrf;
    const User* user = nullptr;
    SystemClock::time_point expires;
    std::uint64_t seq = 0;  // order of creation
  };
  using SessionMap = std::unordered_map<std::string, Session>;
  SessionMap::iterator eraseSessionLocked(SessionMap::iterator it);
  struct Token {
    const User* user = nullptr;
    SystemClock::time_point expires;
    std::uint64_t seq = 0;
  };

  const UserDirectory users_;
  const AccountSettings settings_;
  std::mutex mu;
  LoginLimiter limiter_;
  SessionMap sessions_;
  std::size_t anonymousSessions_ = 0;
  std::uint64_t sessionSeq_ = 0;
  std::unordered_map<std::string, Token> tokens_;
  std::map<std::string, int> relays_;
  std::uint64_t tokenSeq_ = 0;
  SystemClock::time_point lastPrune_{};
};

}  // namespace quorvel::server
