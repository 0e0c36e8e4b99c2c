// SlotRunner: automatic recovery of publications that broke off for a passing reason,
// and the 30-minute limit of the free plan.
#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "app/app.h"
#include "app/messages.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::minutes FreePlanLimit{30};

// The size is part of the type and must match the entries: with too small a number this does not
// compile, and with too large a one the rest are empty strings, so passingCode would accept an
// empty code.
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

// Both codes are also in PassingCodes: they are retried like the others, but without log lines.
bool transientTokenCode(const std::string& code) {
  return code == "reauth_token_failed" || code == "reauth_token_unavailable";
}

// The wait grows with the attempts: 5, 15 and 30 seconds for the first three, then 60 for each
// further one. There is no last attempt.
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
  // An error without a code gives no sign that it is permanent, so it is tried again.
  if (!rec) return true;
  return passingCode(rec->Code);
}

bool isTransientReauthError(const std::optional<Err>& err) {
  if (!err) return false;
  auto rec = clientcore::asError(*err);
  return rec && transientTokenCode(rec->Code);
}

// Replaces any waiting attempt of the slot. Cancelling the timer leaves `tries` alone, so the
// waits lengthen over a series of failures: with two tries behind it, this call makes the third
// and waits 30 seconds.
void SlotRunner::scheduleAutoRecoverLocked(int index, bool withLogs, const SlotInput& input) {
  if (!slots.contains(index)) return;
  cancelAutoRecoverTimerLocked(index);
  slotRecord& rec = slots.record(static_cast<size_t>(index));
  const int attempt = ++rec.recovery.tries;
  const auto delay = recoveryDelay(std::max(attempt, 1));
  rec.state.Connecting = true;
  // The overall state follows this slot only while no slot is published; a working publication
  // elsewhere is not to be shown as connecting.
  if (!anyPublishedLocked()) connectionState = ConnectionConnecting;
  if (withLogs) {
    app_.addLogLocked("公開番号" + std::to_string(index + 1) + " の自動復帰を" + std::to_string(delay.count()) +
                      "秒後に試行します。");
  }
  // The counter is shared by all slots and raised before use, so it differs from the 0 that marks
  // a cancelled recovery. The callback carries its value to prove it is still the current one.
  const std::uint64_t generation = ++nextRecoveryGeneration;
  rec.recovery.phase = slotRecovery::Phase::waiting;
  rec.recovery.generation = generation;
  rec.recovery.logs = withLogs;
  rec.recovery.timer =
      app_.timers_->afterFunc(delay, [this, index, generation, input] { runAutoRecover(index, generation, input); });
}

void SlotRunner::runAutoRecover(int index, std::uint64_t generation, const SlotInput& input) {
  AppLock lock(app_.stateLocks_);
  if (!slots.contains(index)) return;
  slotRecovery& r = slots.record(static_cast<size_t>(index)).recovery;
  // Cancelled (or rescheduled) meanwhile.
  if (r.phase != slotRecovery::Phase::waiting || r.generation != generation) return;
  const bool withLogs = r.logs;
  r.timer.reset();
  const SlotState& s = slots[static_cast<size_t>(index)];
  // Much can change during the wait: App closed, the account logged out, or the slot stopped or
  // published in another way. Each makes the attempt pointless.
  if (app_.closed || !app_.session_.accountLocked().LoggedIn || !s.Connecting || s.Published) {
    cancelAutoRecoverTimerLocked(index);
    return;
  }
  // The slot keeps showing "connecting" while the attempt runs; a stop or a
  // start by hand meanwhile ends the recovery, and the attempt gives way.
  r.phase = slotRecovery::Phase::attempting;
  lock.unlock();

  SlotActionResult result = startSlot(index, withLogs, true, input, generation);
  if (result.ErrorCode.empty()) return;
  lock.lock();
  // The lock was free during the attempt, so the recovery must be proved current again before its
  // state is touched.
  if (!recoveryAttemptCurrentLocked(index, generation)) return;  // taken over meanwhile
  const bool passing = passingCode(result.ErrorCode);
  const SlotState& after = slots[static_cast<size_t>(index)];
  if (passing && !app_.closed && app_.session_.accountLocked().LoggedIn && !after.Published && !slots.run(index)) {
    // Once a token failure has turned the log lines off they stay off for the rest of this
    // recovery, since each attempt hands its own setting on to the next.
    scheduleAutoRecoverLocked(index, withLogs && !transientTokenCode(result.ErrorCode), input);
  } else {
    // A refusal that will not pass by itself ends the recovery: the slot
    // goes idle.
    cancelAutoRecoverLocked(index);
    if (!slots.run(index)) markSlotStoppedLocked(index);
  }
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
}

// Ends the wait but keeps `tries`, so that a reschedule goes on to the next longer delay. Phase
// none and generation 0 make a callback that has already fired return without effect.
void SlotRunner::cancelAutoRecoverTimerLocked(int index) {
  if (!slots.contains(index)) return;
  slotRecovery& r = slots.record(static_cast<size_t>(index)).recovery;
  if (r.timer) r.timer->stop();
  r.timer.reset();
  r.phase = slotRecovery::Phase::none;
  r.generation = 0;
  r.logs = false;
}

// Also forgets the tries, so the next recovery of the slot starts again at 5 seconds.
void SlotRunner::cancelAutoRecoverLocked(int index) {
  cancelAutoRecoverTimerLocked(index);
  if (slots.contains(index)) slots.record(static_cast<size_t>(index)).recovery.tries = 0;
}

void SlotRunner::cancelAllAutoRecoverLocked() {
  for (size_t i = 0; i < slots.size(); ++i) cancelAutoRecoverLocked(static_cast<int>(i));
}

// Brings the timer in line with the present plan and run. It may be called repeatedly: the end is
// worked out from publishedAt, so arming the timer again does not extend the 30 minutes.
void SlotRunner::reconcileFreePlanAutoStopTimerLocked(int index, slotRun* run) {
  if (run == nullptr) return;
  if (!app_.session_.accountLocked().FreePlan || run->stopping || run->publishedAt == SystemTime{}) {
    stopFreePlanAutoStopTimerLocked(run);
    return;
  }
  scheduleFreePlanAutoStopLocked(index, run);
}

void SlotRunner::reconcileFreePlanAutoStopTimersLocked() {
  for (size_t i = 0; i < slots.size(); ++i)
    reconcileFreePlanAutoStopTimerLocked(static_cast<int>(i), slots.run(static_cast<std::int64_t>(i)));
}

void SlotRunner::scheduleFreePlanAutoStopLocked(int index, slotRun* run) {
  if (run == nullptr || run->publishedAt == SystemTime{}) return;
  stopFreePlanAutoStopTimerLocked(run);
  // Counts from the publication, not from this call: published 12 minutes ago leaves 18. After 31
  // minutes the result is negative and is raised to zero, so the stop comes at once.
  auto remaining = std::chrono::duration_cast<TimerService::Clock::duration>(FreePlanLimit -
                                                                             (app_.services_.now() - run->publishedAt));
  if (remaining < TimerService::Clock::duration::zero()) remaining = TimerService::Clock::duration::zero();
  // The callback keeps the id and not the pointer, as the run may be gone or replaced by the time
  // it fires.
  const std::uint64_t id = run->id;
  run->freePlanAutoStopTimer =
      app_.timers_->afterFunc(remaining, [this, index, id] { stopSlotForFreePlanLimit(index, id); });
}

void SlotRunner::stopSlotForFreePlanLimit(int index, std::uint64_t id) {
  AppLock lock(app_.stateLocks_);
  slotRun* current = slots.run(index);
  // The plan is checked again because the account may have changed after the timer was set.
  if (current == nullptr || current->id != id || current->stopping || !app_.session_.accountLocked().FreePlan) return;
  // Takes the run out of the table but keeps it alive here, as it is still needed for the cancel
  // after the unlock.
  std::shared_ptr<slotRun> run = std::exchange(slots.record(static_cast<size_t>(index)).run, nullptr);
  run->stopping = true;
  run->freePlanAutoStopTimer.reset();
  cancelAutoRecoverLocked(index);
  const SlotState& s = slots[static_cast<size_t>(index)];
  // Must be read before markSlotStoppedLocked, since `s` refers to the live state that call
  // changes.
  const bool wasActive = s.Published || s.Connecting;
  markSlotStoppedLocked(index);
  if (wasActive) {
    app_.addLogLocked("公開番号" + std::to_string(index + 1) + " はFreeプランの30分制限に達したため自動停止しました。");
  }
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  // Called after the lock is released, when the slot already shows as stopped and the table no
  // longer holds the run.
  if (run->cancel) run->cancel();
  app_.sendState(state);
}

}  // namespace quorvel::app
