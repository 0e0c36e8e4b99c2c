// SlotRunner: the run of a slot's publication: start, serve, end, stop;
// and publishing slots again when their fixed port number changed.
#include <utility>

#include "accountclient/client.h"
#include "app/app.h"
#include "app/config_loader.h"
#include "app/messages.h"
#include "app/players.h"
#include "clientcore/client.h"
#include "clientcore/error.h"
#include "protocol/mode.h"
#include "relayclient/player_gate.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

// Every run gets these: a driver time-out of 10 s, and no extra skew (the
// session renews its token 10 minutes before expiry).
constexpr relayclient::Duration DefaultRunTimeout = 10s;
constexpr relayclient::Duration RunTokenRefreshSkew = 0s;

Err slotStoppingError() {
  return clientcore::makeError("slot_stopping", "この公開番号は停止処理中です。少し待ってからもう一度お試しください。");
}

std::string slotNumber(int index) {
  return std::to_string(index + 1);
}

}  // namespace

std::chrono::steady_clock::duration SlotRunner::relayTimeout() const {
  if (app_.services_.relayTimeout > std::chrono::nanoseconds::zero()) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(app_.services_.relayTimeout);
  }
  return DefaultRunTimeout;
}

SlotInput SlotRunner::slotInputLocked(int index) const {
  const SlotState& s = slots[static_cast<size_t>(index)];
  return SlotInput{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex, s.ProxyProtocol};
}

bool SlotRunner::takeOverFromRecoveryLocked(int index) {
  slotRecord& rec = slots.record(static_cast<size_t>(index));
  if (rec.recovery.phase == slotRecovery::Phase::none) return false;
  cancelAutoRecoverLocked(index);
  const SlotState& s = rec.state;
  if (rec.run || !s.Connecting || s.Published) return false;
  markSlotStoppedLocked(index);
  return true;
}

bool SlotRunner::recoveryAttemptCurrentLocked(int index, std::uint64_t generation) const {
  if (!slots.contains(index)) return false;
  const slotRecovery& r = slots.record(static_cast<size_t>(index)).recovery;
  return r.phase == slotRecovery::Phase::attempting && r.generation == generation;
}

Status SlotRunner::checkStartLocked(int index, const SlotInput& input) {
  if (app_.session_.accountLocked().LoggedIn) {
    if (auto st = app_.session_.validateRelayAccountLocked(); !st) return st;
  }
  if (auto st = applyInputLocked(index, false, input); !st) return st;
  if (slots.run(index)) return fail(slotStoppingError());
  return validatePortUseLocked(index, slots[static_cast<size_t>(index)]);
}

SlotActionResult SlotRunner::startSlot(std::int64_t index64, bool withLogs, bool automatic, const SlotInput& input,
                                       std::uint64_t recovery) {
  if (!automatic) {
    // A start takes the slot over at once, before its own requests: a
    // recovery attempt that is under way must not publish beside (or
    // instead of) this start.
    AppLock lock(app_.stateLocks_);
    if (slots.contains(index64) && takeOverFromRecoveryLocked(static_cast<int>(index64))) {
      DesktopState state = app_.desktopStateLocked();
      lock.unlock();
      app_.sendState(state);
    }
  }

  if (auto [finished, result] = app_.session_.refreshAccountSubscriptionBeforeStart(index64, withLogs); finished)
    return result;

  AppLock lock(app_.stateLocks_);
  if (auto st = validateSlotIndex(index64); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), withLogs);
  const int index = static_cast<int>(index64);
  // The slot shows "connecting" for the whole of a recovery attempt; the
  // attempt's own checks look at it as the idle slot it stands for.
  bool ownsConnecting = false;
  if (automatic) {
    if (!recoveryAttemptCurrentLocked(index, recovery)) return SlotActionResult{app_.desktopStateLocked(), {}, {}};
    ownsConnecting = slots[static_cast<size_t>(index)].Connecting;
    slots[static_cast<size_t>(index)].Connecting = false;
  } else {
    (void)takeOverFromRecoveryLocked(index);
  }
  Status checked = checkStartLocked(index, input);
  if (ownsConnecting) slots[static_cast<size_t>(index)].Connecting = true;
  if (!checked) return app_.resultAndUnlockWithLogs(lock, checked.error(), withLogs);
  if (auto st = app_.savePersistedSettingsLocked(); !st && withLogs)
    app_.addLogLocked("ローカル設定を保存できませんでした。");
  auto options = loadRuntimeOptionsLocked(slots[static_cast<size_t>(index)]);
  if (!options) return app_.resultAndUnlockWithLogs(lock, options.error(), withLogs);
  lock.unlock();

  // The token and the driver are made without the lock.
  auto token = app_.session_.resolveRelayToken(app_.baseContext(), options->client, options->hasAccount);
  if (!token) return app_.slotErrorResult(token.error(), withLogs);
  relayclient::TokenProvider provider = [this, client = options->client,
                                         hasAccount = options->hasAccount](const Context& c) {
    return app_.session_.resolveFreshRelayToken(c, client, hasAccount);
  };
  auto made = clientcore::Client::New(options->cfg, *token, std::move(provider), RunTokenRefreshSkew, relayTimeout());
  if (!made) return app_.slotErrorResult(publicClientError(made.error()), withLogs);
  std::shared_ptr<clientcore::Client> driver = std::move(*made);

  // The state may have changed while the lock was released.
  lock.lock();
  if (auto st = validateSlotIndex(index); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), withLogs);
  if (automatic && !recoveryAttemptCurrentLocked(index, recovery)) {
    // Stopped or started by hand meanwhile: this attempt never publishes.
    return SlotActionResult{app_.desktopStateLocked(), {}, {}};
  }
  const SlotState& now = slots[static_cast<size_t>(index)];
  if (now.Published || (now.Connecting && !automatic)) {
    return app_.resultAndUnlockWithLogs(
        lock, clientcore::makeError("already_published", "この公開番号はすでに公開処理中です。"), withLogs);
  }
  if (slots.run(index)) return app_.resultAndUnlockWithLogs(lock, slotStoppingError(), withLogs);
  if (app_.closed || !app_.session_.accountLocked().LoggedIn || app_.session_.clientLocked() != options->client) {
    return app_.resultAndUnlockWithLogs(
        lock, clientcore::makeError("login_required", "ログイン状態を確認できません。もう一度ログインしてください。"),
        withLogs);
  }
  if (auto st = app_.session_.validateRelayAccountLocked(); !st)
    return app_.resultAndUnlockWithLogs(lock, st.error(), withLogs);

  slotRecord& rec = slots.record(static_cast<size_t>(index));
  if (automatic) {
    // The attempt has become the run; the attempt count stays until the
    // publication comes up.
    rec.recovery.phase = slotRecovery::Phase::none;
    rec.recovery.timer.reset();
    rec.recovery.logs = false;
  }
  ContextWithCancel runCtx = Context::withCancel(app_.baseContext());
  auto run = std::make_shared<slotRun>();
  run->id = ++nextRunID;
  run->cancel = runCtx.cancel;
  run->silentLogs = !withLogs;
  run->autoRecover = automatic;
  run->ctx = runCtx.ctx;
  run->startedWall = app_.services_.now();
  run->startedSteady = app_.timers_->now();
  run->gate = std::make_shared<relayclient::PlayerGate>(readBlockList(rec.state.BlockList));
  const relayclient::ProxyProtocol proxy =
      relayclient::parseProxyProtocol(rec.state.ProxyProtocol).value_or(relayclient::ProxyProtocol::Off);
  const auto mode = protocol::ParseProtocolMode(rec.state.Mode);
  const bool usesTCP = mode && protocol::UsesTCP(*mode);
  const bool usesUDP = mode && protocol::UsesUDP(*mode);
  const std::int64_t localPort = rec.state.LocalPort;
  rec.run = run;
  resetSlotStatsLocked(index);
  rec.state.Connecting = true;
  connectionState = ConnectionConnecting;
  if (withLogs) app_.addLogLocked("公開番号" + slotNumber(index) + " の公開を開始しています。");
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);

  const std::uint64_t id = run->id;
  driver->setPlayerOptions(proxy, run->gate);
  if (!app_.tasks_.spawn([this, index, id, c = runCtx.ctx, driver] { serveSlot(index, id, c, driver); })) {
    // Shutting down: the run never serves.
    runCtx.cancel();
    auto end = finishSlotRun(index, id, runCtx.ctx, std::nullopt);
    if (end.changed) state = end.state;
    return SlotActionResult{std::move(state), {}, {}};
  }
  // The local server check never holds the publication up: it runs beside
  // it, under the run's context.
  (void)app_.tasks_.spawn([this, index, id, c = runCtx.ctx, host = options->cfg.Relay.LocalHost, localPort, usesTCP,
                           usesUDP] { runLocalCheck(index, id, c, host, localPort, usesTCP, usesUDP); });
  return SlotActionResult{std::move(state), {}, {}};
}

void SlotRunner::serveSlot(int index, std::uint64_t id, const Context& runCtx,
                           std::shared_ptr<clientcore::Client> driver) {
  Status served = driver->Serve(runCtx, [this, index, id](clientcore::Event e) { handleClientEvent(index, id, e); });
  std::optional<Err> err;
  if (!served) err = served.error();
  FinishResult end = finishSlotRun(index, id, runCtx, err);
  if (end.changed) app_.sendState(end.state);
}

SlotRunner::FinishResult SlotRunner::finishSlotRun(int index, std::uint64_t id, const Context& runCtx,
                                                   const std::optional<Err>& err) {
  AppLock lock(app_.stateLocks_);
  slotRun* current = slots.run(index);
  if (current == nullptr || current->id != id) return FinishResult{app_.desktopStateLocked(), false};
  std::shared_ptr<slotRun> run = std::exchange(slots.record(static_cast<size_t>(index)).run, nullptr);
  const bool wasPublished = slots[static_cast<size_t>(index)].Published;
  const bool silent = run->silentLogs;
  const bool automatic = run->autoRecover;
  const bool stopped = run->stopping || runCtx.done();
  stopFreePlanAutoStopTimerLocked(run.get());
  if (stopped || !err) {
    markSlotStoppedLocked(index);
    return FinishResult{app_.desktopStateLocked(), true};
  }
  SlotInput input = slotInputLocked(index);
  markSlotStoppedLocked(index);
  connectionState = ConnectionError;
  const bool transient = isTransientReauthError(*err);
  if (!transient && !silent) {
    app_.addLogLocked("公開番号" + slotNumber(index) +
                      (wasPublished ? " の公開が停止しました。" : " の公開に失敗しました。") + publicErrorText(*err));
    if (std::string detail = technicalErrorSummary(err); !detail.empty()) {
      app_.addLogLocked("公開番号" + slotNumber(index) + " の停止理由詳細: " + detail);
    }
  }
  if ((wasPublished || automatic) && shouldAutoRecoverRunError(*err)) {
    scheduleAutoRecoverLocked(index, !silent && !transient, input);
  }
  return FinishResult{app_.desktopStateLocked(), true};
}

SlotActionResult SlotRunner::stopSlot(std::int64_t index64) {
  AppLock lock(app_.stateLocks_);
  if (auto st = validateSlotIndex(index64); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), true);
  const int index = static_cast<int>(index64);
  CancelFunc cancel;
  if (slotRun* run = slots.run(index)) {
    run->stopping = true;
    stopFreePlanAutoStopTimerLocked(run);
    cancel = run->cancel;
  }
  // Also ends a recovery attempt that is under way: it finds its recovery
  // gone before it commits, and never publishes.
  cancelAutoRecoverLocked(index);
  const SlotState& s = slots[static_cast<size_t>(index)];
  const bool wasActive = s.Published || s.Connecting;
  markSlotStoppedLocked(index);
  if (wasActive) app_.addLogLocked("公開番号" + slotNumber(index) + " を停止しました。");
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  if (cancel) cancel();
  app_.sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

void SlotRunner::markSlotStoppedLocked(int index) {
  if (slots.contains(index)) {
    SlotState& s = slots[static_cast<size_t>(index)];
    s.Published = false;
    s.Connecting = false;
    if (s.PortKind == PortKindRandom) s.RandomPort = 0;
    // What the run found out ends with it; the local server's finding stays
    // until the next start, since it may explain why the run failed.
    s.UDPProxyUnavailable = false;
    s.Reachability = ReachabilityUnknown;
    s.ReachabilityDetail.clear();
  }
  if (anyPublishedLocked()) {
    connectionState = ConnectionPublished;
  } else if (anyConnectingLocked()) {
    connectionState = ConnectionConnecting;
  } else if (connectionState != ConnectionError) {
    connectionState = ConnectionIdle;
  }
}

std::vector<std::shared_ptr<slotRun>> SlotRunner::stopAllSlotsLocked() {
  cancelAllAutoRecoverLocked();
  std::vector<std::shared_ptr<slotRun>> stopped;
  for (size_t i = 0; i < slots.size(); ++i) {
    std::shared_ptr<slotRun> run = std::exchange(slots.record(i).run, nullptr);
    if (!run) continue;
    run->stopping = true;
    stopFreePlanAutoStopTimerLocked(run.get());
    stopped.push_back(run);
    markSlotStoppedLocked(static_cast<int>(i));
  }
  for (size_t i = 0; i < slots.size(); ++i) {
    SlotState& s = slots[i];
    s.Published = false;
    s.Connecting = false;
    if (s.PortKind == PortKindRandom) s.RandomPort = 0;
  }
  connectionState = ConnectionIdle;
  return stopped;
}

Result<SlotRunner::RuntimeOptions> SlotRunner::loadRuntimeOptionsLocked(const SlotState& slot) {
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  RuntimeOptions out;
  out.hasAccount = app_.session_.accountLocked().LoggedIn && app_.session_.clientLocked() != nullptr;
  if (out.hasAccount) {
    if (auto st = app_.session_.validateRelayAccountLocked(); !st) return fail(st.error());
  }
  out.client = app_.session_.clientLocked();
  out.cfg = *cfg;
  out.cfg.Relay.LocalHost = "127.0.0.1";
  out.cfg.Relay.LocalPort = slot.LocalPort;
  out.cfg.Relay.ProtocolMode = slot.Mode;
  out.cfg.Relay.PublicPort = 0;
  if (slot.PortKind == PortKindFixed && slot.PortIndex >= 0 &&
      slot.PortIndex < static_cast<std::int64_t>(app_.session_.fixedPortsLocked().size())) {
    out.cfg.Relay.PublicPort = app_.session_.fixedPortsLocked()[static_cast<size_t>(slot.PortIndex)];
  }
  return out;
}

void SlotRunner::resetSlotStatsLocked(int index) {
  SlotState& s = slots[static_cast<size_t>(index)];
  s.BytesSent = s.BytesReceived = s.UDPSent = s.UDPReceived = s.UDPDropped = s.UDPDroppedBytes = 0;
  s.UDPProxyUnavailable = false;
  s.Reachability = ReachabilityUnknown;
  s.ReachabilityDetail.clear();
  s.LocalCheck.clear();
}

std::vector<int> SlotRunner::fixedPortRepublishIndexesLocked(const std::vector<std::int64_t>& oldPorts,
                                                             const std::vector<std::int64_t>& newPorts) const {
  std::vector<int> out;
  if (oldPorts == newPorts) return out;
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotState& s = slots[i];
    if (s.PortKind != PortKindFixed || !(s.Published || s.Connecting)) continue;
    const std::int64_t p = s.PortIndex;
    if (p < 0 || p >= static_cast<std::int64_t>(oldPorts.size()) || p >= static_cast<std::int64_t>(newPorts.size())) {
      continue;
    }
    if (oldPorts[static_cast<size_t>(p)] != newPorts[static_cast<size_t>(p)]) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::vector<SlotRunner::republishSlot> SlotRunner::prepareFixedPortRepublishLocked(const std::vector<int>& indexes) {
  std::vector<republishSlot> out;
  for (int index : indexes) {
    if (static_cast<size_t>(index) >= slots.size()) continue;
    republishSlot r;
    r.index = index;
    r.input = slotInputLocked(index);
    if (std::shared_ptr<slotRun> run = std::exchange(slots.record(static_cast<size_t>(index)).run, nullptr)) {
      run->stopping = true;
      stopFreePlanAutoStopTimerLocked(run.get());
      r.cancel = run->cancel;
    }
    markSlotStoppedLocked(index);
    app_.addLogLocked("公開番号" + std::to_string(index + 1) + " を新しい固定ポートで再公開します。");
    out.push_back(std::move(r));
  }
  return out;
}

void SlotRunner::republishSlots(const std::vector<republishSlot>& list) {
  for (const auto& r : list) {
    if (r.cancel) r.cancel();
  }
  for (const auto& r : list) (void)startSlot(r.index, true, false, r.input);
}

}  // namespace quorvel::app
