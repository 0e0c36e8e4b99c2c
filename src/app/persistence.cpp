// Loading, applying and saving the settings file.
#include "app/app.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "protocol/mode.h"

namespace quorvel::app {

namespace ap = app_persistence;

Status App::loadPersistedSettings() {
  auto path = ap::settingsPath();
  if (!path) return fail(path.error());
  auto text = ap::readFile(*path);
  if (!text) {
    if (is(text.error(), ap::ErrNotExist)) return {};  // first start: defaults stay
    return fail(text.error());
  }
  auto settings = ap::decodePersistedSettings(*text);
  if (!settings) return fail(settings.error());
  if (settings->Version != ap::SettingsVersion) return {};  // another version: ignored, overwritten at the next save
  std::vector<ap::slotSettings> remembered = ap::migrateImplicitDefaultLocalPorts(settings->Slots);

  AppLock lock(mu);
  account.RememberLogin = settings->RememberLogin;
  savedSlots = std::move(remembered);
  // Remembered entries wait for an account unless one is bound already.
  if (account.LoggedIn) applySavedSlotsLocked();
  return {};
}

Status App::savePersistedSettingsLocked() {
  auto path = ap::settingsPath();
  if (!path) return fail(path.error());
  if (account.LoggedIn) rememberCurrentSlotsLocked();
  ap::persistedSettings file;
  file.Version = ap::SettingsVersion;
  file.RememberLogin = account.RememberLogin;
  file.Slots = savedSlots;
  return ap::replaceFile(*path, ap::encodePersistedSettings(file));
}

void App::rememberCurrentSlotsLocked() {
  savedSlots.clear();
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotState& s = slots[i];
    savedSlots.push_back(ap::slotSettings{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex});
  }
}

void App::applySavedSlotsLocked() {
  for (size_t i = 0; i < savedSlots.size() && i < slots.size(); ++i) {
    applySlotSettingsLocked(static_cast<int>(i), savedSlots[i]);
  }
}

void App::applySlotSettingsLocked(int index, const ap::slotSettings& entry) {
  if (index < 0 || static_cast<size_t>(index) >= slots.size()) return;
  SlotState& slot = slots[static_cast<size_t>(index)];
  if (!entry.Name.empty()) slot.Name = entry.Name;
  if (entry.LocalPort >= 1 && entry.LocalPort <= 65535) slot.LocalPort = entry.LocalPort;
  if (protocol::ParseProtocolMode(entry.Mode)) slot.Mode = entry.Mode;
  if (entry.PortKind == PortKindFixed && entry.PortIndex >= 0 &&
      entry.PortIndex < static_cast<std::int64_t>(fixedPorts.size())) {
    slot.PortKind = PortKindFixed;
    slot.PortIndex = entry.PortIndex;
  } else if (entry.PortKind == PortKindRandom) {
    slot.PortKind = PortKindRandom;
    slot.PortIndex = -1;
    slot.RandomPort = 0;
  }
  slot.AutoStart = entry.AutoStart;
}

}  // namespace quorvel::app
