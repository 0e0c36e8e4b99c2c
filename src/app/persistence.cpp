// App: loading, applying and saving the settings file.
#include "app/app.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"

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

  AppLock lock(stateLocks_);
  session_.setRememberLoginLocked(settings->RememberLogin);
  savedSlots = std::move(remembered);
  // Remembered entries wait for an account unless one is bound already.
  if (session_.accountLocked().LoggedIn) applySavedSlotsLocked();
  return {};
}

Status App::savePersistedSettingsLocked() {
  auto path = ap::settingsPath();
  if (!path) return fail(path.error());
  if (session_.accountLocked().LoggedIn) rememberCurrentSlotsLocked();
  ap::persistedSettings file;
  file.Version = ap::SettingsVersion;
  file.RememberLogin = session_.accountLocked().RememberLogin;
  file.Slots = savedSlots;
  return ap::replaceFile(*path, ap::encodePersistedSettings(file));
}

void App::rememberCurrentSlotsLocked() {
  savedSlots.clear();
  const SlotTable& slots = runner_.slotsLocked();
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotState& s = slots[i];
    savedSlots.push_back(ap::slotSettings{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex});
  }
}

void App::applySavedSlotsLocked() {
  for (size_t i = 0; i < savedSlots.size() && i < runner_.slotsLocked().size(); ++i) {
    runner_.applySlotSettingsLocked(static_cast<int>(i), savedSlots[i]);
  }
}

}  // namespace quorvel::app
