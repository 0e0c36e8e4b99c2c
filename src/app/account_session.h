// AccountSession: the signed-in account. It owns the account client and the
// account's screen state (with the plan's name, fixed ports and public
// host), signs in and out, keeps the subscription fresh, hands out relay
// tokens from its cache, and saves and restores the saved login.
//
// Locks, in the order they are taken:
//  - sessionFileMu orders the saved-login file's writes and deletions with
//    the account-generation check that decides them;
//  - relayTokenMu guards the token cache and is held while a token is
//    issued;
//  - then the state lock (AppLock: App's, SlotRunner's, then this part's
//    own `mu_`, which guards the fields below it).
// None of the first two is taken while any lock of the state is held.
// Methods named …Locked expect AppLock held by the caller. Where this part
// only reads or changes its own fields it takes `mu_` alone, and no other
// lock under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_lock.h"
#include "app/services.h"
#include "app/state.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace quorvel::accountclient {
class Client;
struct SubscriptionResponse;
}  // namespace quorvel::accountclient

namespace quorvel::app {

class App;

// The relay token kept for reuse; an empty token means none.
struct cachedRelayToken {
  std::string token;
  SystemTime expiresAt{};
};

class AccountSession {
 public:
  explicit AccountSession(App& app);
  AccountSession(const AccountSession&) = delete;
  AccountSession& operator=(const AccountSession&) = delete;

  // This part's own lock, for StateLocks.
  AppMutex& mutex() { return mu_; }

  // --- the bound operations of the account ---
  LoginSecurityState getLoginSecurityState();
  AccountActionResult login(const AccountLoginInput& input);
  AccountActionResult logout();
  AccountActionResult refreshSubscription();

  // --- the saved login at start-up ---
  // Signs in again from the saved login (with retries), then marks the
  // restore ended.
  void restoreSavedLogin();
  void markRestoreEnded();
  bool waitForSavedLoginRestore(std::chrono::milliseconds timeout);

  // --- for the slot runs ---
  // Refreshes the subscription before a start; finished, and the result
  // when finished (a bad index).
  std::pair<bool, SlotActionResult> refreshAccountSubscriptionBeforeStart(std::int64_t index, bool withLogs);
  // The cached relay token (or a new one), and a fresh one for renewals.
  Result<std::string> resolveRelayToken(const Context& ctx, const std::shared_ptr<accountclient::Client>& client,
                                        bool hasAccount);
  Result<std::string> resolveFreshRelayToken(const Context& ctx, const std::shared_ptr<accountclient::Client>& client,
                                             bool hasAccount);

  // --- the account's state, under AppLock ---
  const AccountState& accountLocked() const { return account; }
  void setRememberLoginLocked(bool remember) { account.RememberLogin = remember; }
  const std::shared_ptr<accountclient::Client>& clientLocked() const { return accountClient; }
  const std::string& planNameLocked() const { return planName; }
  const std::vector<std::int64_t>& fixedPortsLocked() const { return fixedPorts; }
  const std::string& publicHostLocked() const { return publicHost; }
  void setPublicHostLocked(const std::string& host) { publicHost = host; }
  // Whether the subscription allows publishing; none when it does.
  Status validateRelayAccountLocked() const;
  // Shutting down: the refresh task's cancel action, for the caller to run
  // without the lock.
  CancelFunc takeSubscriptionRefreshLocked() { return std::exchange(subscriptionRefreshCancel, nullptr); }

 private:
  friend class AppTestAccess;

  // --- login and logout ---
  AccountActionResult accountErrorResult(const std::optional<Err>& err);
  void applySignedOutStateLocked();

  // --- subscription ---
  // True when the relay-token scope changed (the cache must go).
  bool applySubscriptionLocked(const accountclient::SubscriptionResponse& sub);
  AccountActionResult refreshAccountSubscription(const Context& ctx,
                                                 const std::shared_ptr<accountclient::Client>& client,
                                                 bool interactive);
  AccountActionResult subscriptionRefreshErrorResult(const std::shared_ptr<accountclient::Client>& client,
                                                     const std::optional<Err>& err, bool interactive);
  struct RefreshLoop;
  void startSubscriptionRefreshLoop();
  void armSubscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop);
  void subscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop);
  bool isCurrentAccount(const std::shared_ptr<accountclient::Client>& client);
  bool hasBoundAccount();

  // --- relay tokens ---
  Result<std::string> resolveAccountRelayToken(const Context& ctx, const std::shared_ptr<accountclient::Client>& client,
                                               bool fresh);
  bool canRestorePersistedSessionForTokenRefresh(const std::shared_ptr<accountclient::Client>& client, const Err& err);
  Status restorePersistedSessionForTokenRefresh(const Context& ctx,
                                                const std::shared_ptr<accountclient::Client>& client);
  void clearRelayTokenCache();

  // --- saved login ---
  Status savePersistedAccountSession(const std::shared_ptr<accountclient::Client>& client, const std::string& baseURL,
                                     const std::string& email);
  Status deletePersistedAccountSession();
  void restorePersistedAccount();
  // Signs out after the service rejected the saved login, unless the user
  // signed in or out since `generation` (then nothing at all happens).
  void clearExpiredPersistedLogin(const std::string& message, std::uint64_t generation);
  // Waits `delay` on the timer service; false when `ctx` ended first.
  bool sleepFor(const Context& ctx, TimerService::Clock::duration delay);

  App& app_;

  std::mutex sessionFileMu;

  std::mutex relayTokenMu;
  cachedRelayToken relayToken;  // guarded by relayTokenMu

  // Set once the start-up's saved-login restore has ended.
  std::mutex restoreMu_;
  std::condition_variable restoreCv_;
  bool restoreEnded_ = false;

  // Guards every field below.
  mutable AppMutex mu_;
  std::shared_ptr<accountclient::Client> accountClient;
  AccountState account;
  std::string publicHost;
  std::string planName;
  std::vector<std::int64_t> fixedPorts;
  std::string relayTokenScope;
  CancelFunc subscriptionRefreshCancel;  // empty: no refresh task
  // Advanced by every sign-in and sign-out of the user; background work that
  // acts on the account (the saved-login restore) gives way when it moved.
  std::uint64_t accountGeneration = 0;
};

}  // namespace quorvel::app
