// The state the account API and the relay server share: users, browser
// sessions with their CSRF tokens, issued relay tokens (all three in the
// account store, so that they outlast a restart and a change made by a
// command in another process counts at once), and what belongs to this
// node alone, in memory: sessions that never signed in, the number of
// publications each account runs, the failed-login limiter. Safe for
// concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store.h"
#include "users.h"

namespace quorvel::server {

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
  // New limits for every bucket from now on; a bucket holding more than the
  // new burst keeps only the burst.
  void SetLimits(const LoginLimits& limits);

 private:
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  using Buckets = std::unordered_map<std::string, Bucket>;
  Bucket& bucketLocked(Buckets& m, std::string_view key, double burst, std::chrono::milliseconds refill,
                       Clock::time_point now);

  const std::function<Clock::time_point()> clock_;
  std::mutex mu_;
  LoginLimits limits_;
  Buckets byAddress_, byAccount_;
};

struct SessionInfo {
  std::string ID;
  std::string CSRFToken;
  // The account as it is now; none for a session that has not signed in.
  std::shared_ptr<const User> SignedIn;
};

// What a relay token grants: its account as it is now.
struct TokenGrant {
  std::shared_ptr<const User> Account;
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
  // `log` takes one line for the service's log (a store that fails).
  Accounts(std::shared_ptr<AccountStore> store, AccountSettings settings,
           std::function<void(const std::string&)> log = {});

  const AccountSettings& settings() const { return settings_; }
  LoginLimiter& loginLimiter() { return limiter_; }
  // How long a relay token issued now lives; changed by a reload (tokens
  // issued earlier keep their expiry).
  std::chrono::seconds tokenLifetime() const { return std::chrono::seconds(tokenLifetime_.load()); }
  void setTokenLifetime(std::chrono::seconds lifetime);

  // The user with this e-mail as it is now (letter case and surrounding
  // space ignored); null when there is none.
  Result<std::shared_ptr<const User>> FindUser(std::string_view email);
  // Every fixed port some account holds now, for the random draw to skip.
  Result<std::set<std::int64_t>> HeldFixedPorts();

  // The live session of a cookie value, if any.
  Result<std::optional<SessionInfo>> FindSession(std::string_view id);
  // A new session that has not signed in (kept in memory only: anybody can
  // make one, and it must not cost a write).
  SessionInfo CreateSession();
  // Replaces the session `oldID` (if any) by a new signed-in session for
  // `user`: new id and new CSRF token.
  Result<SessionInfo> SignIn(std::string_view oldID, std::shared_ptr<const User> user);
  Status DeleteSession(std::string_view id);

  Result<IssuedToken> IssueRelayToken(const User& user);
  // The grant of a token that was issued and is not older than its expiry
  // plus `grace`; expired grants are still returned so that the caller can
  // tell "expired" from "unknown". A store that fails is logged and the
  // token taken as unknown.
  std::optional<TokenGrant> LookupRelayToken(std::string_view token);

  // A place for one more publication of the account, or none when its plan's
  // relay count is reached.
  std::unique_ptr<RelayLease> AcquireRelay(const User& user);
  int RelayCount(std::string_view accountID);

 private:
  friend class RelayLease;
  void releaseRelay(const std::string& accountID);
  void pruneLocked(SystemClock::time_point now);
  // Forgets expired sessions and tokens in the store, now and then.
  void pruneStore(SystemClock::time_point now);

  // A session that has not signed in.
  struct Session {
    std::string csrf;
    SystemClock::time_point expires;
  };

  const std::shared_ptr<AccountStore> store_;
  const AccountSettings settings_;
  const std::function<void(const std::string&)> log_;
  std::atomic<std::int64_t> tokenLifetime_;
  std::mutex mu;
  LoginLimiter limiter_;
  std::unordered_map<std::string, Session> anonymous_;
  std::map<std::string, int> relays_;
  SystemClock::time_point lastPrune_{};
  SystemClock::time_point lastStorePrune_{};
};

}  // namespace quorvel::server
