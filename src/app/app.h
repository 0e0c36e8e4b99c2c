// App: the one application object, the façade of the page's bound
// operations and of the state snapshot. The screen state is held by App (the
// log, the remembered slot settings) and by its two parts, SlotRunner (the
// slots and their runs) and AccountSession (the account), each under its own
// lock (see app_lock.h for the order). App answers every bound operation with
// a complete snapshot and pushes the same snapshot as "desktop-state"
// whenever the state changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/account_session.h"
#include "app/app_lock.h"
#include "app/services.h"
#include "app/slot_runner.h"
#include "app/state.h"
#include "app/worker_threads.h"
#include "app_persistence/settings_file.h"
#include "base/context.h"
#include "base/result.h"
#include "base/timefmt.h"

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
  // The local server check and the reachability self-test; none means the
  // real ones.
  std::shared_ptr<NetChecks> netChecks;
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
  // Players: adds an address or CIDR range ("ADDR[/LEN]") to the slot's
  // block list (also while published: the blocked player's connections
  // close at once) and saves the settings file; removes one exactly as
  // listed.
  SlotActionResult BlockAddress(std::int64_t index, const std::string& entry);
  SlotActionResult UnblockAddress(std::int64_t index, const std::string& entry);
  // Runs the reachability self-test of a published slot again and returns
  // when it has ended (a few seconds at most), its outcome in the slot's
  // state and the log.
  SlotActionResult CheckReachability(std::int64_t index);

 private:
  friend std::shared_ptr<App> NewApp(AppServices services);
  friend class AppTestAccess;
  friend class SlotRunner;
  friend class AccountSession;

  // --- state snapshot, events, log, results (for the façade and its parts) ---
  DesktopState desktopStateLocked() const;
  void emitState();
  // Sends a snapshot as the state event: only with a stored host context and
  // never under the state lock.
  void sendState(const DesktopState& state);
  // Sends players' joins and leaves to the sink, by the same rule.
  void sendPlayerEvents(const std::vector<PlayerEvent>& events);
  void addLogLocked(const std::string& message);
  SlotActionResult resultLockedWithLogs(const std::optional<Err>& err, bool withLogs);
  SlotActionResult resultAndUnlockWithLogs(AppLock& lock, const std::optional<Err>& err, bool withLogs);
  SlotActionResult slotErrorResult(const std::optional<Err>& err, bool withLogs);
  std::string addressForSlotLocked(const SlotState& slot) const;
  // The host context once stored, otherwise one that is never cancelled.
  Context baseContext() const;
  std::optional<Context> hostContext() const;

  // --- settings file ---
  Status loadPersistedSettings();
  Status savePersistedSettingsLocked();
  void rememberCurrentSlotsLocked();
  void applySavedSlotsLocked();
  // A remembered slot's players' settings as read from the file: an unknown
  // PROXY setting becomes off and entries that are no address are left out,
  // each with a log line naming the slot.
  void checkSavedPlayerSettingsLocked(int index, app_persistence::slotSettings& slot);

  const AppServices services_;
  const std::string defaultPublicHost_;
  const std::shared_ptr<TimerService> timers_;
  const std::shared_ptr<NetChecks> netChecks_;
  // Every thread App starts: runs, the restore, account work.
  WorkerThreads tasks_;
  // Ends everything App started that has no host context above it; cancelled
  // by shutdown.
  const ContextWithCancel life_;
  std::once_flag shutdownOnce_;

  // Host context: stored by the start-up and page-ready hooks, read by every
  // state event. Its own small lock, never held while anything else runs.
  mutable std::mutex ctxMu_;
  std::optional<Context> ctx;
  // The host context with a cancel action of App's own (shutdown).
  std::optional<ContextWithCancel> started_;

  // The façade's own lock, the first of the state lock (see app_lock.h); it
  // guards the fields up to the parts.
  mutable AppMutex mu;
  std::vector<app_persistence::slotSettings> savedSlots;
  std::vector<LogEntry> logs;  // newest first
  std::uint64_t logVersion = 0;
  bool closed = false;  // shutdown has begun: nothing new starts

  // The two parts, each with its own lock: the slots and their runs, and
  // the signed-in account.
  SlotRunner runner_;
  AccountSession session_;
  // All three locks of the state, in their order.
  const StateLocks stateLocks_;
};

}  // namespace quorvel::app
