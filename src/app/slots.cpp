// SlotRunner: the slot settings: the rules of each setting, saving settings
// and names, the fixed-port collision check of a start, and how the slot list
// follows the account's plan.
#include <algorithm>

#include "app/app.h"
#include "app/players.h"
#include "clientcore/error.h"
#include "protocol/mode.h"
#include "relayclient/player_gate.h"

namespace quorvel::app {

namespace {

bool validMode(const std::string& mode) {
  return protocol::ParseProtocolMode(mode).has_value();
}

Err settingsSaveFailed() {
  return clientcore::makeError("settings_save_failed", "ローカル設定を保存できませんでした。");
}

}  // namespace

SlotRunner::SlotRunner(App& app) : app_(app) {
  connectionState = ConnectionIdle;
  slots.push_back(defaultSlotState(0));
}

Status SlotRunner::validateSlotIndex(std::int64_t index) const {
  if (slots.contains(index)) return {};
  return fail(clientcore::makeError("bad_slot", "公開番号の指定が不正です。"));
}

bool SlotRunner::anyPublishedLocked() const {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].Published) return true;
  }
  return false;
}

bool SlotRunner::anyConnectingLocked() const {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].Connecting) return true;
  }
  return false;
}

Status SlotRunner::applyInputLocked(std::int64_t index, bool saving, const SlotInput& input) {
  if (auto st = validateSlotIndex(index); !st) return st;
  if (input.LocalPort != 0 || !saving) {
    if (input.LocalPort < 1 || input.LocalPort > 65535) return fail(clientcore::makeError("bad_local_port", ""));
  }
  if (!validMode(input.Mode)) return fail(clientcore::makeError("bad_protocol_mode", "モードの指定が不正です。"));
  const std::string proxy = input.ProxyProtocol.empty() ? std::string(ProxyProtocolOff) : input.ProxyProtocol;
  if (!relayclient::parseProxyProtocol(proxy)) {
    return fail(clientcore::makeError("bad_proxy_protocol", "PROXYプロトコルの指定が不正です。"));
  }
  std::int64_t portIndex = input.PortIndex;
  if (input.PortKind == PortKindFixed) {
    if (portIndex < 0 || portIndex >= static_cast<std::int64_t>(app_.session_.fixedPortsLocked().size())) {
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
  slot.ProxyProtocol = proxy;
  if (input.PortKind == PortKindRandom) slot.RandomPort = 0;
  return {};
}

Status SlotRunner::validatePortUseLocked(int index, const SlotState& slot) const {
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

void SlotRunner::stopFreePlanAutoStopTimerLocked(slotRun* run) {
  if (run == nullptr || !run->freePlanAutoStopTimer) return;
  run->freePlanAutoStopTimer->stop();
  run->freePlanAutoStopTimer.reset();
}

void SlotRunner::reconcileSlotCountLocked(std::int64_t count) {
  count = std::clamp<std::int64_t>(count, MinSlots, MaxSlots);
  const auto current = static_cast<std::int64_t>(slots.size());
  if (count == current) return;
  if (count < current) {
    removeSlotsFromLocked(static_cast<size_t>(count), true);
    return;
  }
  for (std::int64_t i = current; i < count; ++i) slots.push_back(defaultSlotState(static_cast<int>(i)));
}

void SlotRunner::removeSlotsFromLocked(std::size_t count, bool logStops) {
  for (size_t j = count; j < slots.size(); ++j) {
    // A removed slot's pending recovery goes with it.
    cancelAutoRecoverLocked(static_cast<int>(j));
    slotRun* run = slots.run(static_cast<std::int64_t>(j));
    if (run == nullptr) continue;
    run->stopping = true;
    stopFreePlanAutoStopTimerLocked(run);
    // A cancel action only signals the run's token; it never waits.
    if (run->cancel) run->cancel();
    if (logStops) app_.addLogLocked("公開設定" + std::to_string(j + 1) + " を契約枠数に合わせて停止しました。");
  }
  // The runs' tasks find no record of theirs when they end.
  (void)slots.cut(count);
}

void SlotRunner::applySlotSettingsLocked(int index, const app_persistence::slotSettings& entry) {
  if (index < 0 || static_cast<size_t>(index) >= slots.size()) return;
  SlotState& slot = slots[static_cast<size_t>(index)];
  if (!entry.Name.empty()) slot.Name = entry.Name;
  if (entry.LocalPort >= 1 && entry.LocalPort <= 65535) slot.LocalPort = entry.LocalPort;
  if (protocol::ParseProtocolMode(entry.Mode)) slot.Mode = entry.Mode;
  if (entry.PortKind == PortKindFixed && entry.PortIndex >= 0 &&
      entry.PortIndex < static_cast<std::int64_t>(app_.session_.fixedPortsLocked().size())) {
    slot.PortKind = PortKindFixed;
    slot.PortIndex = entry.PortIndex;
  } else if (entry.PortKind == PortKindRandom) {
    slot.PortKind = PortKindRandom;
    slot.PortIndex = -1;
    slot.RandomPort = 0;
  }
  slot.AutoStart = entry.AutoStart;
  // The remembered entries were checked as the file was read; checked again
  // here so that nothing else ever reaches a run.
  slot.ProxyProtocol =
      relayclient::parseProxyProtocol(entry.ProxyProtocol) ? entry.ProxyProtocol : std::string(ProxyProtocolOff);
  slot.BlockList = readBlockList(entry.BlockList).entries();
}

void SlotRunner::reconcileSlotPortChoicesLocked() {
  const auto nFixed = static_cast<std::int64_t>(app_.session_.fixedPortsLocked().size());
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

void SlotRunner::resetToSignedOutLocked() {
  // Runs are stopped before (logout) or there are none (an expired saved
  // login found before anybody signed in); a removed slot would end its run.
  removeSlotsFromLocked(1, false);
  cancelAutoRecoverLocked(0);
  slots[0] = defaultSlotState(0);
  connectionState = ConnectionIdle;
}

std::vector<std::pair<int, SlotInput>> SlotRunner::autoStartSlotsLocked() const {
  std::vector<std::pair<int, SlotInput>> out;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].AutoStart) out.emplace_back(static_cast<int>(i), slotInputLocked(static_cast<int>(i)));
  }
  return out;
}

SlotActionResult SlotRunner::saveSlotSettings(std::int64_t index, const SlotInput& input) {
  AppLock lock(app_.stateLocks_);
  if (auto st = applyInputLocked(index, true, input); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), true);
  // A failed save keeps the new settings in memory.
  if (auto st = app_.savePersistedSettingsLocked(); !st)
    return app_.resultAndUnlockWithLogs(lock, settingsSaveFailed(), true);
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

SlotActionResult SlotRunner::saveSlotName(std::int64_t index, const std::string& name) {
  AppLock lock(app_.stateLocks_);
  if (auto st = validateSlotIndex(index); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), true);
  // Names may change while the slot is published or connecting.
  slots[static_cast<size_t>(index)].Name = name;
  if (auto st = app_.savePersistedSettingsLocked(); !st)
    return app_.resultAndUnlockWithLogs(lock, settingsSaveFailed(), true);
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
  return SlotActionResult{std::move(state), {}, {}};
}

}  // namespace quorvel::app
