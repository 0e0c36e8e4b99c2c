// The run of a slot's publication: start, serve, end, stop.
#include <utility>

#include "accountclient/client.h"
#include "app/app.h"
#include "app/config_loader.h"
#include "app/messages.h"
#include "clientcore/client.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

// Every run gets these: a driver time-out of 10 s, and no extra skew (the
// session renews its token 10 minutes before expiry).
constexpr relayclient::Duration RunTimeout = 10s;
constexpr relayclient::Duration RunTokenRefreshSkew = 0s;

Err slotStoppingError() {
  return clientcore::makeError("slot_stopping", "この公開番号は停止処理中です。少し待ってからもう一度お試しください。");
}

std::string slotNumber(int index) {
  return std::to_string(index + 1);
}

}  // namespace

SlotActionResult App::StartSlot(std::int64_t index, const SlotInput& input) {
  return startSlot(index, true, false, input);
}

SlotInput App::slotInputLocked(int index) const {
  const SlotState& s = slots[static_cast<size_t>(index)];
  return SlotInput{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex};
}

SlotActionResult App::startSlot(std::int64_t index64, bool withLogs, bool automatic, const SlotInput& input) {
  if (auto [finished, result] = refreshAccountSubscriptionBeforeStart(index64, withLogs); finished) return result;

  AppLock lock(mu);
  if (auto st = validateSlotIndex(index64); !st) return resultAndUnlockWithLogs(lock, st.error(), withLogs);
  const int index = static_cast<int>(index64);
  if (autoRecover.contains(index)) {
    cancelAutoRecoverLocked(index);
    const SlotState& s = slots[static_cast<size_t>(index)];
    if (!runs.contains(index) && s.Connecting && !s.Published) markSlotStoppedLocked(index);
  }
  if (account.LoggedIn) {
    if (auto st = validateRelayAccountLocked(); !st) return resultAndUnlockWithLogs(lock, st.error(), withLogs);
  }
  if (auto st = applyInputLocked(index, false, input); !st) return resultAndUnlockWithLogs(lock, st.error(), withLogs);
  if (runs.contains(index)) return resultAndUnlockWithLogs(lock, slotStoppingError(), withLogs);
  if (auto st = validatePortUseLocked(index, slots[static_cast<size_t>(index)]); !st) {
    return resultAndUnlockWithLogs(lock, st.error(), withLogs);
  }
  if (auto st = savePersistedSettingsLocked(); !st && withLogs) addLogLocked("ローカル設定を保存できませんでした。");
  auto options = loadRuntimeOptionsLocked(slots[static_cast<size_t>(index)]);
  if (!options) return resultAndUnlockWithLogs(lock, options.error(), withLogs);
  lock.unlock();

  // The token and the driver are made without the lock.
  auto token = resolveRelayToken(baseContext(), options->client, options->hasAccount);
  if (!token) return slotErrorResult(token.error(), withLogs);
  relayclient::TokenProvider provider = [this, client = options->client, hasAccount = options->hasAccount](
                                            const Context& c) { return resolveFreshRelayToken(c, client, hasAccount); };
  auto made = clientcore::Client::New(options->cfg, *token, std::move(provider), RunTokenRefreshSkew, RunTimeout);
  if (!made) return slotErrorResult(publicClientError(made.error()), withLogs);
  std::shared_ptr<clientcore::Client> driver = std::move(*made);

  // The state may have changed while the lock was released.
  lock.lock();
  if (auto st = validateSlotIndex(index); !st) return resultAndUnlockWithLogs(lock, st.error(), withLogs);
  const SlotState& now = slots[static_cast<size_t>(index)];
  if (now.Published || now.Connecting) {
    return resultAndUnlockWithLogs(
        lock, clientcore::makeError("already_published", "この公開番号はすでに公開処理中です。"), withLogs);
  }
  if (runs.contains(index)) return resultAndUnlockWithLogs(lock, slotStoppingError(), withLogs);
  if (closed || !account.LoggedIn || accountClient != options->client) {
    return resultAndUnlockWithLogs(
        lock, clientcore::makeError("login_required", "ログイン状態を確認できません。もう一度ログインしてください。"),
        withLogs);
  }
  if (auto st = validateRelayAccountLocked(); !st) return resultAndUnlockWithLogs(lock, st.error(), withLogs);

  ContextWithCancel runCtx = Context::withCancel(baseContext());
  auto run = std::make_shared<slotRun>();
  run->id = ++nextRunID;
  run->cancel = runCtx.cancel;
  run->silentLogs = !withLogs;
  run->autoRecover = automatic;
  runs[index] = run;
  resetSlotStatsLocked(index);
  slots[static_cast<size_t>(index)].Connecting = true;
  connectionState = ConnectionConnecting;
  if (withLogs) addLogLocked("公開番号" + slotNumber(index) + " の公開を開始しています。");
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);

  const std::uint64_t id = run->id;
  if (!tasks_.spawn([this, index, id, c = runCtx.ctx, driver] { serveSlot(index, id, c, driver); })) {
    // Shutting down: the run never serves.
    runCtx.cancel();
    auto end = finishSlotRun(index, id, runCtx.ctx, std::nullopt);
    if (end.changed) state = end.state;
  }
  return SlotActionResult{std::move(state), {}, {}};
}

void App::serveSlot(int index, std::uint64_t id, const Context& runCtx, std::shared_ptr<clientcore::Client> driver) {
  Status served = driver->Serve(runCtx, [this, index](clientcore::Event e) { handleClientEvent(index, e); });
  std::optional<Err> err;
  if (!served) err = served.error();
  FinishResult end = finishSlotRun(index, id, runCtx, err);
  if (end.changed) sendState(end.state);
}

App::FinishResult App::finishSlotRun(int index, std::uint64_t id, const Context& runCtx,
                                     const std::optional<Err>& err) {
  AppLock lock(mu);
  auto it = runs.find(index);
  if (it == runs.end() || it->second->id != id) return FinishResult{desktopStateLocked(), false};
  std::shared_ptr<slotRun> run = it->second;
  const bool wasPublished = static_cast<size_t>(index) < slots.size() && slots[static_cast<size_t>(index)].Published;
  const bool silent = run->silentLogs;
  const bool automatic = run->autoRecover;
  const bool stopped = run->stopping || runCtx.done();
  stopFreePlanAutoStopTimerLocked(run.get());
  runs.erase(it);
  if (static_cast<size_t>(index) >= slots.size()) return FinishResult{desktopStateLocked(), true};
  if (stopped || !err) {
    markSlotStoppedLocked(index);
    return FinishResult{desktopStateLocked(), true};
  }
  SlotInput input = slotInputLocked(index);
  markSlotStoppedLocked(index);
  connectionState = ConnectionError;
  const bool transient = isTransientReauthError(*err);
  if (!transient && !silent) {
    addLogLocked("公開番号" + slotNumber(index) +
                 (wasPublished ? " の公開が停止しました。" : " の公開に失敗しました。") + publicErrorText(*err));
    if (std::string detail = technicalErrorSummary(err); !detail.empty()) {
      addLogLocked("公開番号" + slotNumber(index) + " の停止理由詳細: " + detail);
    }
  }
  if ((wasPublished || automatic) && shouldAutoRecoverRunError(*err)) {
    scheduleAutoRecoverLocked(index, !silent && !transient, input);
  }
  return FinishResult{desktopStateLocked(), true};
}

SlotActionResult App::StopSlot(std::int64_t index64) {
  AppLock lock(mu);
  if (auto st = validateSlotIndex(index64); !st) return resultAndUnlockWithLogs(lock, st.error(), true);
  const int index = static_cast<int>(index64);
  CancelFunc cancel;
  if (auto it = runs.find(index); it != runs.end()) {
    it->second->stopping = true;
    stopFreePlanAutoStopTimerLocked(it->second.get());
    cancel = it->second->cancel;
  }
  cancelAutoRecoverLocked(index);
  const SlotState& s = slots[static_cast<size_t>(index)];
  const bool wasActive = s.Published || s.Connecting;
  markSlotStoppedLocked(index);
  if (wasActive) addLogLocked("公開番号" + slotNumber(index) + " を停止しました。");
  DesktopState state = desktopStateLocked();
  lock.unlock();
  if (cancel) cancel();
  sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

void App::markSlotStoppedLocked(int index) {
  if (index >= 0 && static_cast<size_t>(index) < slots.size()) {
    SlotState& s = slots[static_cast<size_t>(index)];
    s.Published = false;
    s.Connecting = false;
    if (s.PortKind == PortKindRandom) s.RandomPort = 0;
  }
  if (anyPublishedLocked()) {
    connectionState = ConnectionPublished;
  } else if (anyConnectingLocked()) {
    connectionState = ConnectionConnecting;
  } else if (connectionState != ConnectionError) {
    connectionState = ConnectionIdle;
  }
}

std::vector<std::shared_ptr<slotRun>> App::stopAllSlotsLocked() {
  cancelAllAutoRecoverLocked();
  std::vector<std::shared_ptr<slotRun>> stopped;
  for (auto& [index, run] : runs) {
    run->stopping = true;
    stopFreePlanAutoStopTimerLocked(run.get());
    stopped.push_back(run);
    markSlotStoppedLocked(index);
  }
  runs.clear();
  for (SlotState& s : slots) {
    s.Published = false;
    s.Connecting = false;
    if (s.PortKind == PortKindRandom) s.RandomPort = 0;
  }
  connectionState = ConnectionIdle;
  return stopped;
}

Result<App::RuntimeOptions> App::loadRuntimeOptionsLocked(const SlotState& slot) {
  auto cfg = loadConfig();
  if (!cfg) return fail(cfg.error());
  RuntimeOptions out;
  out.hasAccount = account.LoggedIn && accountClient != nullptr;
  if (out.hasAccount) {
    if (auto st = validateRelayAccountLocked(); !st) return fail(st.error());
  }
  out.client = accountClient;
  out.cfg = *cfg;
  out.cfg.Relay.LocalHost = "127.0.0.1";
  out.cfg.Relay.LocalPort = slot.LocalPort;
  out.cfg.Relay.ProtocolMode = slot.Mode;
  out.cfg.Relay.PublicPort = 0;
  if (slot.PortKind == PortKindFixed && slot.PortIndex >= 0 &&
      slot.PortIndex < static_cast<std::int64_t>(fixedPorts.size())) {
    out.cfg.Relay.PublicPort = fixedPorts[static_cast<size_t>(slot.PortIndex)];
  }
  return out;
}

void App::resetSlotStatsLocked(int index) {
  SlotState& s = slots[static_cast<size_t>(index)];
  s.BytesSent = s.BytesReceived = s.UDPSent = s.UDPReceived = s.UDPDropped = s.UDPDroppedBytes = 0;
}

}  // namespace quorvel::app
