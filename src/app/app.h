// App: the one application object. It holds the whole screen state under one
// lock, answers every bound operation of the page with a complete snapshot,
// and pushes the same snapshot as "desktop-state" whenever the state changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "app/slot_table.h"
#include "app/state.h"
#include "app/worker_threads.h"
#include "app_persistence/settings_file.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "config/config.h"

namespace quorvel::accountclient {
class Client;
struct SubscriptionResponse;
struct ClientTokenResponse;
struct NumberLimit;
struct CountLimit;
}  // namespace quorvel::accountclient

namespace quorvel::clientcore {
class Client;
struct Event;
}  // namespace quorvel::clientcore

namespace quorvel::app {

inline constexpr const char* SignedOutPlanName = "未ログイン";
inline constexpr int MinSlots = 1;
inline constexpr int MaxSlots = 9;
inline constexpr std::size_t MaxLogEntries = 30;

// The fixed ports shown before an account is bound: a fresh list each time.
std::vector<std::int64_t> defaultFixedPorts();
// The settings of a slot created at position i: "公開設定<i+1>", no local
// port, TCP and UDP; position 1 random, every other position fixed choice i.
SlotState defaultSlotState(int i);
// The letter that names fixed-port choice i in messages: "A" to "Z", or "?".
std::string fixedPortLetter(std::int64_t i);

// The application lock. A plain mutex that also knows which thread holds it,
// so code that must never run under it (sending the state event) can be
// checked.
class AppMutex {
 public:
  void lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  bool heldByCurrentThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
};

using AppLock = std::unique_lock<AppMutex>;

// The relay token kept for reuse; an empty token means none.
struct cachedRelayToken {
  std::string token;
  SystemTime expiresAt{};
};

struct AppServices {
  // Receives the state events; none means they are dropped.
  std::shared_ptr<StateSink> stateSink;
  // Desktop services; none means the desktop's own (xdg-open).
  std::shared_ptr<PlatformServices> platform;
  // The wall clock: log entries, publication times, token expiry; none means
  // the system clock.
  std::function<SystemTime()> now;
  // Timers and the monotonic clock; none means the real thread-based service.
  std::shared_ptr<TimerService> timers;
  // The public host shown before a relay server reports its own; empty means
  // the service's default.
  std::string defaultPublicHost;
  // How long a run's relay dial, each handshake answer and each write may
  // take; zero means 10 seconds.
  std::chrono::nanoseconds relayTimeout{0};
  // Whether the saved-login restore at start-up publishes the slots marked
  // for automatic publishing. The terminal commands, which only read and
  // change settings, turn it off.
  bool autoPublish = true;
};

class App;
// A new App in the signed-out state with one default slot.
std::shared_ptr<App> NewApp(AppServices services = {});

class App {
  struct Token {};

 public:
  App(Token, AppServices services);
  // Shuts down first when the host did not.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Host hooks. startup runs once before the page loads: it stores the host
  // context, loads the settings file and pushes the first state. domReady
  // stores the context again.
  void startup(const Context& hostCtx);
  void domReady(const Context& hostCtx);
  // Called once when the program quits: stops the subscription refresh, the
  // restore and every publication, and joins every thread App started.
  // Idempotent; bound operations still answer afterwards but start nothing.
  void shutdown();
  // Waits until the saved-login restore that startup began has ended: signed
  // in, found no usable saved login, gave up, or gave way to the user. False
  // when `timeout` passed first (the service is still being retried) or
  // startup has not run.
  bool waitForSavedLoginRestore(std::chrono::milliseconds timeout);

  // Bound operations. Safe to call from any number of threads at once.
  DesktopState GetDesktopState();
  DesktopStateResult ClearLogs();
  SlotActionResult SaveSlotSettings(std::int64_t index, const SlotInput& input);
  SlotActionResult SaveSlotName(std::int64_t index, const std::string& name);
  LogFolderActionResult OpenLogFolder();
  LoginSecurityState GetLoginSecurityState();
  AccountActionResult LoginAccount(const AccountLoginInput& input);
  AccountActionResult LogoutAccount();
  AccountActionResult RefreshAccountSubscription();
  SlotActionResult StartSlot(std::int64_t index, const SlotInput& input);
  SlotActionResult StopSlot(std::int64_t index);

 private:
  friend std::shared_ptr<App> NewApp(AppServices services);
  friend class AppTestAccess;

  // --- state snapshot, events, log, results ---
  DesktopState desktopStateLocked() const;
  void emitState();
  // Sends a snapshot as the state event: only with a stored host context and
  // never under `mu`.
  void sendState(const DesktopState& state);
  void addLogLocked(const std::string& message);
  SlotActionResult resultLockedWithLogs(const std::optional<Err>& err, bool withLogs);
  SlotActionResult resultAndUnlockWithLogs(AppLock& lock, const std::optional<Err>& err, bool withLogs);
  SlotActionResult slotErrorResult(const std::optional<Err>& err, bool withLogs);
  std::string addressForSlotLocked(const SlotState& slot) const;
  // Expects `mu` held: the index must name a slot.
  Status validateSlotIndex(std::int64_t index) const;
  bool anyPublishedLocked() const;
  bool anyConnectingLocked() const;
  // The host context once stored, otherwise one that is never cancelled.
  Context baseContext() const;
  std::optional<Context> hostContext() const;

  // --- slot settings ---
  Status applyInputLocked(std::int64_t index, bool saving, const SlotInput& input);
  Status validatePortUseLocked(int index, const SlotState& slot) const;
  void reconcileSlotCountLocked(std::int64_t count);
  void reconcileSlotPortChoicesLocked();

  // --- slot runs ---
  struct RuntimeOptions {
    std::shared_ptr<accountclient::Client> client;
    bool hasAccount = false;
    config::Config cfg;
  };
  struct FinishResult {
    DesktopState state;
    bool changed = false;
  };
  // `recovery` names the recovery attempt that makes an automatic start (0
  // for every other start); the attempt gives way when the slot was stopped
  // or started by anybody else before it commits.
  SlotActionResult startSlot(std::int64_t index, bool withLogs, bool automatic, const SlotInput& input,
                             std::uint64_t recovery = 0);
  // The checks of a start under `mu` (index valid), before the settings are
  // saved; none when the start may go on.
  Status checkStartLocked(int index, const SlotInput& input);
  // A start or stop by anybody but the recovery: cancels the slot's recovery
  // and, when that leaves a connecting slot without a run, shows it idle.
  // True when the slot's screen state changed.
  bool takeOverFromRecoveryLocked(int index);
  bool recoveryAttemptCurrentLocked(int index, std::uint64_t generation) const;
  void serveSlot(int index, std::uint64_t id, const Context& runCtx, std::shared_ptr<clientcore::Client> driver);
  FinishResult finishSlotRun(int index, std::uint64_t id, const Context& runCtx, const std::optional<Err>& err);
  void markSlotStoppedLocked(int index);
  std::vector<std::shared_ptr<slotRun>> stopAllSlotsLocked();
  // Cuts the slot list to `count`: removed slots lose their recovery, and
  // their runs are taken away and cancelled (logged when `logStops`).
  void removeSlotsFromLocked(std::size_t count, bool logStops);
  Result<RuntimeOptions> loadRuntimeOptionsLocked(const SlotState& slot);
  // The driver time-out of every run.
  std::chrono::steady_clock::duration relayTimeout() const;
  void resetSlotStatsLocked(int index);
  SlotInput slotInputLocked(int index) const;

  // --- client events and traffic ---
  // Events of run `runID`; those of a run that is no longer the slot's
  // current one, or that is being stopped, are dropped.
  void handleClientEvent(int index, std::uint64_t runID, const clientcore::Event& event);
  bool shouldEmitTrafficStateLocked(TimerService::Clock::time_point now);
  void scheduleTrafficEmitLocked(TimerService::Clock::duration delay);
  void emitTrafficStateFromTimer();
  void stopTrafficEmitTimerLocked();

  // --- automatic recovery and the free-plan limit ---
  void scheduleAutoRecoverLocked(int index, bool withLogs, const SlotInput& input);
  void runAutoRecover(int index, std::uint64_t generation, const SlotInput& input);
  void cancelAutoRecoverTimerLocked(int index);
  void cancelAutoRecoverLocked(int index);
  void cancelAllAutoRecoverLocked();
  void reconcileFreePlanAutoStopTimerLocked(int index, slotRun* run);
  void reconcileFreePlanAutoStopTimersLocked();
  void scheduleFreePlanAutoStopLocked(int index, slotRun* run);
  void stopFreePlanAutoStopTimerLocked(slotRun* run);
  void stopSlotForFreePlanLimit(int index, std::uint64_t id);

  // --- login and logout ---
  AccountActionResult accountErrorResult(const std::optional<Err>& err);
  void applySignedOutStateLocked();

  // --- subscription ---
  bool applySubscriptionLocked(const accountclient::SubscriptionResponse& sub);
  Status validateRelayAccountLocked() const;
  AccountActionResult refreshAccountSubscription(const Context& ctx,
                                                 const std::shared_ptr<accountclient::Client>& client,
                                                 bool interactive);
  AccountActionResult subscriptionRefreshErrorResult(const std::shared_ptr<accountclient::Client>& client,
                                                     const std::optional<Err>& err, bool interactive);
  // finished, and the result when finished.
  std::pair<bool, SlotActionResult> refreshAccountSubscriptionBeforeStart(std::int64_t index, bool withLogs);
  struct RefreshLoop;
  void startSubscriptionRefreshLoop();
  void stopSubscriptionRefreshLoop();
  void armSubscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop);
  void subscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop);
  bool isCurrentAccount(const std::shared_ptr<accountclient::Client>& client);
  bool hasBoundAccount();

  // --- fixed-port republishing ---
  struct republishSlot {
    int index = 0;
    SlotInput input;
    CancelFunc cancel;
  };
  std::vector<int> fixedPortRepublishIndexesLocked(const std::vector<std::int64_t>& oldPorts,
                                                   const std::vector<std::int64_t>& newPorts) const;
  std::vector<republishSlot> prepareFixedPortRepublishLocked(const std::vector<int>& indexes);
  void republishSlots(const std::vector<republishSlot>& list);

  // --- relay tokens ---
  Result<std::string> resolveRelayToken(const Context& ctx, const std::shared_ptr<accountclient::Client>& client,
                                        bool hasAccount);
  Result<std::string> resolveFreshRelayToken(const Context& ctx, const std::shared_ptr<accountclient::Client>& client,
                                             bool hasAccount);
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

  // --- settings file ---
  Status loadPersistedSettings();
  Status savePersistedSettingsLocked();
  void rememberCurrentSlotsLocked();
  void applySavedSlotsLocked();
  void applySlotSettingsLocked(int index, const app_persistence::slotSettings& entry);

  const AppServices services_;
  const std::string defaultPublicHost_;
  const std::shared_ptr<TimerService> timers_;
  // Every thread App starts: runs, the restore, account work.
  WorkerThreads tasks_;
  // Ends everything App started that has no host context above it; cancelled
  // by shutdown.
  const ContextWithCancel life_;
  std::once_flag shutdownOnce_;

  // Set once the start-up's saved-login restore has ended.
  std::mutex restoreMu_;
  std::condition_variable restoreCv_;
  bool restoreEnded_ = false;

  // Host context: stored by the start-up and page-ready hooks, read by every
  // state event. Its own small lock, never held while anything else runs.
  mutable std::mutex ctxMu_;
  std::optional<Context> ctx;
  // The host context with a cancel action of App's own (shutdown).
  std::optional<ContextWithCancel> started_;

  // The application lock; it guards every field below except relayToken.
  mutable AppMutex mu;
  // Orders the saved-login file's writes and deletions with the account
  // generation check that decides them. Taken before `mu`, never under it.
  std::mutex sessionFileMu;
  std::shared_ptr<accountclient::Client> accountClient;
  AccountState account;
  std::string publicHost;
  std::string planName;
  std::vector<std::int64_t> fixedPorts;
  std::string connectionState;
  // Every slot with its run and recovery.
  SlotTable slots;
  std::vector<app_persistence::slotSettings> savedSlots;
  std::uint64_t nextRunID = 0;
  std::uint64_t nextRecoveryGeneration = 0;
  // Advanced by every sign-in and sign-out of the user; background work that
  // acts on the account (the saved-login restore) gives way when it moved.
  std::uint64_t accountGeneration = 0;
  std::vector<LogEntry> logs;  // newest first
  std::uint64_t logVersion = 0;
  std::chrono::steady_clock::time_point lastTrafficEmit{};  // zero until the first traffic event
  std::shared_ptr<Timer> trafficEmitTimer;

  // May be held while `mu` is taken, never the other way round.
  std::mutex relayTokenMu;
  cachedRelayToken relayToken;  // guarded by relayTokenMu

  std::string relayTokenScope;
  CancelFunc subscriptionRefreshCancel;  // empty: no refresh task
  bool closed = false;                   // shutdown has begun: nothing new starts
};

}  // namespace quorvel::app
