// SlotRunner: the slots and everything that runs for them. It owns the slot
// table (each slot's screen state, run and recovery), starts and stops the
// publication runs, takes the runs' events, recovers runs that broke off for
// a passing reason, and ends free-plan runs at their time limit.
//
// Its lock guards the fields below. Methods named …Locked expect the whole
// state lock (AppLock: App's, then this one, then AccountSession's) held by
// the caller; the others take it themselves and send the state event only
// after releasing it. The account facts a start needs (signed in, the
// subscription, the client, the fixed ports) are read from AccountSession
// under the same AppLock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_lock.h"
#include "app/services.h"
#include "app/slot_table.h"
#include "app/state.h"
#include "app_persistence/settings_file.h"
#include "base/context.h"
#include "base/result.h"
#include "config/config.h"

namespace quorvel::accountclient {
class Client;
}  // namespace quorvel::accountclient

namespace quorvel::relayclient {
class PlayerGate;
}  // namespace quorvel::relayclient

namespace quorvel::clientcore {
class Client;
struct Event;
}  // namespace quorvel::clientcore

namespace quorvel::app {

class App;

class SlotRunner {
 public:
  explicit SlotRunner(App& app);
  SlotRunner(const SlotRunner&) = delete;
  SlotRunner& operator=(const SlotRunner&) = delete;

  // This part's own lock, for StateLocks.
  AppMutex& mutex() { return mu_; }

  // --- starting and stopping ---
  // `recovery` names the recovery attempt that makes an automatic start (0
  // for every other start); the attempt gives way when the slot was stopped
  // or started by anybody else before it commits.
  SlotActionResult startSlot(std::int64_t index, bool withLogs, bool automatic, const SlotInput& input,
                             std::uint64_t recovery = 0);
  SlotActionResult stopSlot(std::int64_t index);
  SlotActionResult saveSlotSettings(std::int64_t index, const SlotInput& input);
  SlotActionResult saveSlotName(std::int64_t index, const std::string& name);
  // Takes every run away (and every recovery), shows every slot idle, and
  // hands back the runs for the caller to cancel without the lock.
  std::vector<std::shared_ptr<slotRun>> stopAllSlotsLocked();
  void stopTrafficEmitTimerLocked();

  // --- the slot list and its settings ---
  const SlotTable& slotsLocked() const { return slots; }
  std::vector<SlotState> slotStatesLocked() const { return slots.states(); }
  const std::string& connectionStateLocked() const { return connectionState; }
  // Expects AppLock held: the index must name a slot.
  Status validateSlotIndex(std::int64_t index) const;
  bool anyPublishedLocked() const;
  bool anyConnectingLocked() const;
  SlotInput slotInputLocked(int index) const;
  Status applyInputLocked(std::int64_t index, bool saving, const SlotInput& input);
  Status validatePortUseLocked(int index, const SlotState& slot) const;
  void applySlotSettingsLocked(int index, const app_persistence::slotSettings& entry);
  // Follows the plan: the slot count, and port choices that the fixed ports
  // still allow.
  void reconcileSlotCountLocked(std::int64_t count);
  void reconcileSlotPortChoicesLocked();
  // The slots of the signed-out screen: one default slot, idle.
  void resetToSignedOutLocked();
  // The slots marked for automatic publishing, with their settings.
  std::vector<std::pair<int, SlotInput>> autoStartSlotsLocked() const;

  // --- recovery and the free-plan limit, as the account changes ---
  void cancelAutoRecoverLocked(int index);
  void cancelAllAutoRecoverLocked();
  void reconcileFreePlanAutoStopTimersLocked();

  // --- the players' operations ---
  // Adds (`block`) or removes one block-list entry of the slot, also while
  // it is published: the run's gate gets the new list at once.
  SlotActionResult changeBlockList(std::int64_t index, const std::string& entry, bool block);
  // The reachability self-test of a published slot, on the caller's thread.
  SlotActionResult checkReachability(std::int64_t index);

  // --- fixed-port republishing ---
  struct republishSlot {
    int index = 0;
    SlotInput input;
    CancelFunc cancel;
  };
  std::vector<int> fixedPortRepublishIndexesLocked(const std::vector<std::int64_t>& oldPorts,
                                                   const std::vector<std::int64_t>& newPorts) const;
  std::vector<republishSlot> prepareFixedPortRepublishLocked(const std::vector<int>& indexes);
  // Without the lock: cancels the old runs, then starts each slot again.
  void republishSlots(const std::vector<republishSlot>& list);

 private:
  friend class AppTestAccess;

  struct RuntimeOptions {
    std::shared_ptr<accountclient::Client> client;
    bool hasAccount = false;
    config::Config cfg;
  };
  struct FinishResult {
    DesktopState state;
    bool changed = false;
  };

  // --- slot runs ---
  // The checks of a start under the lock (index valid), before the settings
  // are saved; none when the start may go on.
  Status checkStartLocked(int index, const SlotInput& input);
  // A start or stop by anybody but the recovery: cancels the slot's recovery
  // and, when that leaves a connecting slot without a run, shows it idle.
  // True when the slot's screen state changed.
  bool takeOverFromRecoveryLocked(int index);
  bool recoveryAttemptCurrentLocked(int index, std::uint64_t generation) const;
  void serveSlot(int index, std::uint64_t id, const Context& runCtx, std::shared_ptr<clientcore::Client> driver);
  FinishResult finishSlotRun(int index, std::uint64_t id, const Context& runCtx, const std::optional<Err>& err);
  void markSlotStoppedLocked(int index);
  // Cuts the slot list to `count`: removed slots lose their recovery, and
  // their runs are taken away and cancelled (logged when `logStops`).
  void removeSlotsFromLocked(std::size_t count, bool logStops);
  Result<RuntimeOptions> loadRuntimeOptionsLocked(const SlotState& slot);
  // The driver time-out of every run.
  std::chrono::steady_clock::duration relayTimeout() const;
  void resetSlotStatsLocked(int index);

  // --- client events and traffic ---
  // Events of run `runID`; those of a run that is no longer the slot's
  // current one, or that is being stopped, are dropped.
  void handleClientEvent(int index, std::uint64_t runID, const clientcore::Event& event);
  bool shouldEmitTrafficStateLocked(TimerService::Clock::time_point now);
  void scheduleTrafficEmitLocked(TimerService::Clock::duration delay);
  void emitTrafficStateFromTimer();

  // --- the players of a run (player_runs.cpp) ---
  // A player's stream or session opened or closed: the table, the leave and
  // join events for the hosts, and the local server's success signal. True
  // when the state is to be pushed (through the traffic throttle).
  bool playerConnectionLocked(int index, slotRun& run, const clientcore::Event& event, std::vector<PlayerEvent>& out);
  // The run's own local connections: failures and the success that ends
  // them. True when the state changed.
  bool localFailureLocked(int index, slotRun& run, const clientcore::Event& event);
  bool localSuccessLocked(int index, slotRun& run);
  bool blockedPlayerLocked(int index, slotRun& run, const clientcore::Event& event,
                           TimerService::Clock::time_point now);
  bool udpSourceUnknownLocked(int index, slotRun& run);
  // One reachability test: what it needs, taken under the lock (a new
  // round, the slot shown "checking"); none when the run cannot be tested.
  struct reachabilityTest {
    int index = 0;
    std::uint64_t runID = 0;
    std::uint64_t round = 0;
    Context ctx;
    std::shared_ptr<relayclient::PlayerGate> gate;
    std::shared_ptr<std::mutex> probeMu;
    std::string host;
    std::int64_t port = 0;
    bool tcp = false;
    bool udp = false;
  };
  std::optional<reachabilityTest> beginReachabilityLocked(int index, slotRun& run);
  // Runs the test without any lock, then shows its outcome (dropped when
  // the run or the round is no longer current) and sends the state.
  DesktopState runReachability(const reachabilityTest& test);
  void spawnReachability(std::optional<reachabilityTest> test);
  // The local server check at a run's start, on a worker thread.
  void runLocalCheck(int index, std::uint64_t runID, const Context& ctx, const std::string& host, std::int64_t port,
                     bool tcp, bool udp);

  // --- automatic recovery and the free-plan limit ---
  void scheduleAutoRecoverLocked(int index, bool withLogs, const SlotInput& input);
  void runAutoRecover(int index, std::uint64_t generation, const SlotInput& input);
  void cancelAutoRecoverTimerLocked(int index);
  void reconcileFreePlanAutoStopTimerLocked(int index, slotRun* run);
  void scheduleFreePlanAutoStopLocked(int index, slotRun* run);
  void stopFreePlanAutoStopTimerLocked(slotRun* run);
  void stopSlotForFreePlanLimit(int index, std::uint64_t id);

  App& app_;

  // Guards every field below.
  mutable AppMutex mu_;
  // Every slot with its run and recovery.
  SlotTable slots;
  std::string connectionState;
  std::uint64_t nextRunID = 0;
  std::uint64_t nextRecoveryGeneration = 0;
  std::chrono::steady_clock::time_point lastTrafficEmit{};  // zero until the first traffic event
  std::shared_ptr<Timer> trafficEmitTimer;

  // Orders block-list changes, from reading the slot's list to handing the
  // new one to the run's gate; taken before the state lock, never under it.
  std::mutex blockListMu_;
};

}  // namespace quorvel::app
