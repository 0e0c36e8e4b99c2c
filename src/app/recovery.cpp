// Automatic recovery of publications that broke off for a passing reason,
// and the 30-minute limit of the free plan.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/app.h"
#include "app/messages.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::minutes FreePlanLimit{30};

constexpr std::array<std::string_view, 13> PassingCodes = {
    "relay_failed",
    "relay_connection_failed",
    "relay_register_failed",
    "reauth_required",
    "reauth_token_failed",
    "reauth_token_unavailable",
    "token_grace_expired",
    "relay_limit_reached",
    "public_port_in_use",
    "account_request_failed",
    "operation_failed",
    "unexpected_auth_response",
    "unexpected_relay_register_response",
};

bool passingCode(const std::string& code) {
  return std::find(PassingCodes.begin(), PassingCodes.end(), code) != PassingCodes.end();
}

bool transientTokenCode(const std::string& code) {
  return code == "reauth_token_failed" || code == "reauth_token_unavailable";
}

std::chrono::seconds recoveryDelay(int attempt) {
  switch (attempt) {
    case 0:
    case 1:
      return 5s;
    case 2:
      return 15s;
    case 3:
      return 30s;
    default:
      return 60s;
  }
}

}  // namespace

bool shouldAutoRecoverRunError(const std::optional<Err>& err) {
  if (!err) return false;
  auto rec = clientcore::asError(*err);
  if (!rec) return true;
  return passingCode(rec->Code);
}

bool isTransientReauthError(const std::optional<Err>& err) {
  if (!err) return false;
  auto rec = clientcore::asError(*err);
  return rec && transientTokenCode(rec->Code);
}

void App::scheduleAutoRecoverLocked(int index, bool withLogs, const SlotInput& input) {
  cancelAutoRecoverTimerLocked(index);
  int attempt = autoRecoverTries[index] + 1;
  autoRecoverTries[index] = attempt;
  const auto delay = recoveryDelay(std::max(attempt, 1));
  if (static_cast<size_t>(index) < slots.size()) slots[static_cast<size_t>(index)].Connecting = true;
  if (!anyPublishedLocked()) connectionState = ConnectionConnecting;
  if (withLogs) {
    addLogLocked("公開番号" + std::to_string(index + 1) + " の自動復帰を" + std::to_string(delay.count()) +
                 "秒後に試行します。");
  }
  autoRecoverLogs[index] = withLogs;
  autoRecover[index] = timers_->afterFunc(delay, [this, index, input] { runAutoRecover(index, input); });
}

void App::runAutoRecover(int index, const SlotInput& input) {
  AppLock lock(mu);
  if (!autoRecover.contains(index)) return;
  const bool withLogs = autoRecoverLogs[index];
  autoRecover.erase(index);
  autoRecoverLogs.erase(index);
  if (closed || !account.LoggedIn || static_cast<size_t>(index) >= slots.size()) return;
  const SlotState& s = slots[static_cast<size_t>(index)];
  if (!s.Connecting || s.Published) return;
  markSlotStoppedLocked(index);
  lock.unlock();

  SlotActionResult result = startSlot(index, withLogs, true, input);
  if (result.ErrorCode.empty()) return;
  lock.lock();
  if (!passingCode(result.ErrorCode)) {
    cancelAutoRecoverLocked(index);
    return;
  }
  if (closed || static_cast<size_t>(index) >= slots.size() || !account.LoggedIn) return;
  const SlotState& after = slots[static_cast<size_t>(index)];
  if (after.Published || after.Connecting || runs.contains(index)) return;
  scheduleAutoRecoverLocked(index, withLogs && !transientTokenCode(result.ErrorCode), input);
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
}

void App::cancelAutoRecoverTimerLocked(int index) {
  if (auto it = autoRecover.find(index); it != autoRecover.end()) {
    if (it->second) it->second->stop();
    autoRecover.erase(it);
  }
  autoRecoverLogs.erase(index);
}

void App::cancelAutoRecoverLocked(int index) {
  cancelAutoRecoverTimerLocked(index);
  autoRecoverTries.erase(index);
}

void App::cancelAllAutoRecoverLocked() {
  std::vector<int> pending;
  for (const auto& [index, timer] : autoRecover) pending.push_back(index);
  for (int index : pending) cancelAutoRecoverTimerLocked(index);
  autoRecoverTries.clear();
  autoRecoverLogs.clear();
}

void App::reconcileFreePlanAutoStopTimerLocked(int index, slotRun* run) {
  if (run == nullptr) return;
  if (!account.FreePlan || run->stopping || run->publishedAt == SystemTime{}) {
    stopFreePlanAutoStopTimerLocked(run);
    return;
  }
  scheduleFreePlanAutoStopLocked(index, run);
}

void App::reconcileFreePlanAutoStopTimersLocked() {
  for (auto& [index, run] : runs) reconcileFreePlanAutoStopTimerLocked(index, run.get());
}

void App::scheduleFreePlanAutoStopLocked(int index, slotRun* run) {
  if (run == nullptr || run->publishedAt == SystemTime{}) return;
  stopFreePlanAutoStopTimerLocked(run);
  auto remaining =
      std::chrono::duration_cast<TimerService::Clock::duration>(FreePlanLimit - (services_.now() - run->publishedAt));
  if (remaining < TimerService::Clock::duration::zero()) remaining = TimerService::Clock::duration::zero();
  const std::uint64_t id = run->id;
  run->freePlanAutoStopTimer =
      timers_->afterFunc(remaining, [this, index, id] { stopSlotForFreePlanLimit(index, id); });
}

void App::stopSlotForFreePlanLimit(int index, std::uint64_t id) {
  AppLock lock(mu);
  if (index < 0 || static_cast<size_t>(index) >= slots.size()) return;
  auto it = runs.find(index);
  if (it == runs.end() || it->second->id != id || it->second->stopping || !account.FreePlan) return;
  std::shared_ptr<slotRun> run = it->second;
  run->stopping = true;
  run->freePlanAutoStopTimer.reset();
  runs.erase(it);
  cancelAutoRecoverLocked(index);
  const SlotState& s = slots[static_cast<size_t>(index)];
  const bool wasActive = s.Published || s.Connecting;
  markSlotStoppedLocked(index);
  if (wasActive) {
    addLogLocked("公開番号" + std::to_string(index + 1) + " はFreeプランの30分制限に達したため自動停止しました。");
  }
  DesktopState state = desktopStateLocked();
  lock.unlock();
  if (run->cancel) run->cancel();
  sendState(state);
}

}  // namespace quorvel::app
