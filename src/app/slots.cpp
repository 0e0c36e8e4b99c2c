// Slot settings: the rules of each setting, saving settings and names, the
// fixed-port collision check of a start, and how the slot list follows the
// account's plan.
#include <algorithm>

#include "app/app.h"
#include "clientcore/error.h"
#include "protocol/mode.h"

namespace quorvel::app {

namespace {

bool validMode(const std::string& mode) {
  return protocol::ParseProtocolMode(mode).has_value();
}

Err settingsSaveFailed() {
  return clientcore::makeError("settings_save_failed", "ローカル設定を保存できませんでした。");
}

}  // namespace

Status App::applyInputLocked(std::int64_t index, bool saving, const SlotInput& input) {
  if (auto st = validateSlotIndex(index); !st) return st;
  if (input.LocalPort != 0 || !saving) {
    if (input.LocalPort < 1 || input.LocalPort > 65535) return fail(clientcore::makeError("bad_local_port", ""));
  }
  if (!validMode(input.Mode)) return fail(clientcore::makeError("bad_protocol_mode", "モードの指定が不正です。"));
  std::int64_t portIndex = input.PortIndex;
  if (input.PortKind == PortKindFixed) {
    if (portIndex < 0 || portIndex >= static_cast<std::int64_t>(fixedPorts.size())) {
      return fail(clientcore::makeError("bad_fixed_port", "固定ポートの指定が不正です。"));
    }
  } else if (input.PortKind == PortKindRandom) {
    portIndex = -1;
  } else {
    return fail(clientcore::makeError("bad_port_kind", "使用するポートの指定が不正です。"));
  }
  SlotState& slot = slots[static_cast<size_t>(index)];
  if (slot.Published || slot.Connecting) {
    return fail(clientcore::makeError("slot_busy", "公開中は設定を変更できません。"));
  }
  slot.Name = input.Name;
  slot.LocalPort = input.LocalPort;
  slot.Mode = input.Mode;
  slot.AutoStart = input.AutoStart;
  slot.PortKind = input.PortKind;
  slot.PortIndex = portIndex;
  if (input.PortKind == PortKindRandom) slot.RandomPort = 0;
  return {};
}

Status App::validatePortUseLocked(int index, const SlotState& slot) const {
  if (slot.PortKind != PortKindFixed) return {};
  for (size_t j = 0; j < slots.size(); ++j) {
    if (static_cast<int>(j) == index) continue;
    const SlotState& other = slots[j];
    if (other.Published && other.PortKind == PortKindFixed && other.PortIndex == slot.PortIndex) {
      return fail(clientcore::makeError(
          "fixed_port_in_use",
          "固定ポート" + fixedPortLetter(slot.PortIndex) + "は公開番号" + std::to_string(j + 1) + "で使用中です。"));
    }
  }
  return {};
}

void App::stopFreePlanAutoStopTimerLocked(slotRun* run) {
  if (run == nullptr || !run->freePlanAutoStopTimer) return;
  run->freePlanAutoStopTimer->stop();
  run->freePlanAutoStopTimer.reset();
}

void App::reconcileSlotCountLocked(std::int64_t count) {
  count = std::clamp<std::int64_t>(count, MinSlots, MaxSlots);
  const auto current = static_cast<std::int64_t>(slots.size());
  if (count == current) return;
  if (count < current) {
    removeSlotsFromLocked(static_cast<size_t>(count), true);
    return;
  }
  for (std::int64_t i = current; i < count; ++i) slots.push_back(defaultSlotState(static_cast<int>(i)));
}

void App::removeSlotsFromLocked(std::size_t count, bool logStops) {
  for (size_t j = count; j < slots.size(); ++j) {
    // A removed slot's pending recovery goes with it.
    cancelAutoRecoverLocked(static_cast<int>(j));
    slotRun* run = slots.run(static_cast<std::int64_t>(j));
    if (run == nullptr) continue;
    run->stopping = true;
    stopFreePlanAutoStopTimerLocked(run);
    // A cancel action only signals the run's token; it never waits.
    if (run->cancel) run->cancel();
    if (logStops) addLogLocked("公開設定" + std::to_string(j + 1) + " を契約枠数に合わせて停止しました。");
  }
  // The runs' tasks find no record of theirs when they end.
  (void)slots.cut(count);
}

void App::reconcileSlotPortChoicesLocked() {
  const auto nFixed = static_cast<std::int64_t>(fixedPorts.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    SlotState& slot = slots[i];
    if (nFixed > 0 && slot.PortKind != PortKindFixed) continue;
    if (nFixed > 0 && slot.PortIndex >= 0 && slot.PortIndex < nFixed) continue;
    if (nFixed > 0 && static_cast<std::int64_t>(i) < nFixed) {
      slot.PortIndex = static_cast<std::int64_t>(i);
      continue;
    }
    slot.PortKind = PortKindRandom;
    slot.PortIndex = -1;
    if (!slot.Published && !slot.Connecting) slot.RandomPort = 0;
  }
}

SlotActionResult App::SaveSlotSettings(std::int64_t index, const SlotInput& input) {
  AppLock lock(mu);
  if (auto st = applyInputLocked(index, true, input); !st) return resultAndUnlockWithLogs(lock, st.error(), true);
  // A failed save keeps the new settings in memory.
  if (auto st = savePersistedSettingsLocked(); !st) return resultAndUnlockWithLogs(lock, settingsSaveFailed(), true);
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

SlotActionResult App::SaveSlotName(std::int64_t index, const std::string& name) {
  AppLock lock(mu);
  if (auto st = validateSlotIndex(index); !st) return resultAndUnlockWithLogs(lock, st.error(), true);
  // Names may change while the slot is published or connecting.
  slots[static_cast<size_t>(index)].Name = name;
  if (auto st = savePersistedSettingsLocked(); !st) return resultAndUnlockWithLogs(lock, settingsSaveFailed(), true);
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

}  // namespace quorvel::app
