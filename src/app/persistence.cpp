// App: loading, applying and saving the settings file.
#include "app/app.h"
#include "app/players.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "relayclient/player_gate.h"

namespace quorvel::app {

namespace ap = app_persistence;

// Reading and decoding come before the lock, and nothing in App changes until each step that can
// fail has succeeded, so an error return leaves the state as it was.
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
  // Corrects each entry in place, so it must run before the entries are moved into savedSlots;
  // otherwise unchecked values would be applied and written back.
  for (size_t i = 0; i < remembered.size(); ++i) checkSavedPlayerSettingsLocked(static_cast<int>(i), remembered[i]);
  session_.setRememberLoginLocked(settings->RememberLogin);
  savedSlots = std::move(remembered);
  // Remembered entries wait for an account unless one is bound already.
  if (session_.accountLocked().LoggedIn) applySavedSlotsLocked();
  return {};
}

// The caller holds the state lock. With an account bound, the live slots are copied into
// savedSlots first; without one, savedSlots is written as it stands, so the remembered entries are
// not replaced by the slots' current values.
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

// Rebuilds the list by position: entry i belongs to slot i, and entries beyond the present slots
// are dropped. "Off" is stored as an empty ProxyProtocol, which checkSavedPlayerSettingsLocked
// accepts without a log line.
void App::rememberCurrentSlotsLocked() {
  savedSlots.clear();
  const SlotTable& slots = runner_.slotsLocked();
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotState& s = slots[i];
    savedSlots.push_back(ap::slotSettings{s.Name, s.LocalPort, s.Mode, s.AutoStart, s.PortKind, s.PortIndex,
                                          s.ProxyProtocol == ProxyProtocolOff ? std::string() : s.ProxyProtocol,
                                          s.BlockList});
  }
}

void App::checkSavedPlayerSettingsLocked(int index, ap::slotSettings& slot) {
  const std::string number = std::to_string(index + 1);
  if (!slot.ProxyProtocol.empty() && !relayclient::parseProxyProtocol(slot.ProxyProtocol)) {
    addLogLocked("公開番号" + number + "のPROXYプロトコルの設定「" + shownText(slot.ProxyProtocol) +
                 "」は不明なため、オフとして読み込みました。");
    slot.ProxyProtocol.clear();
  }
  // Starts from the entries already marked bad, and readBlockList appends those it rejects, so one
  // limit covers both. With 3 marked and 4 rejected, five are logged singly and a last line
  // reports the other 2.
  std::vector<std::string> bad = std::move(slot.BadBlockEntries);
  slot.BadBlockEntries.clear();
  std::size_t overflow = 0;
  protocol::BlockList list = readBlockList(slot.BlockList, &bad, &overflow);
  // Stores the list's own entries, without the repeats, the rejected ones or those over the limit.
  slot.BlockList = list.entries();
  // The log keeps a few dozen lines: a handful per slot says enough.
  constexpr std::size_t MaxReported = 5;
  for (std::size_t i = 0; i < bad.size() && i < MaxReported; ++i) {
    addLogLocked("公開番号" + number + "のブロックリストの「" + shownText(bad[i]) +
                 "」は正しいアドレスではないため読み込みませんでした。");
  }
  if (bad.size() > MaxReported) {
    addLogLocked("公開番号" + number + "のブロックリストのほか" + std::to_string(bad.size() - MaxReported) +
                 "件も正しいアドレスではないため読み込みませんでした。");
  }
  if (overflow > 0) {
    addLogLocked("公開番号" + number + "のブロックリストは" + std::to_string(protocol::MaxBlockListEntries) +
                 "件までのため、残りの" + std::to_string(overflow) + "件は読み込みませんでした。");
  }
}

// Pairs entries and slots by position and stops at the shorter of the two, so extra saved entries
// are left unapplied and extra slots keep their values.
void App::applySavedSlotsLocked() {
  for (size_t i = 0; i < savedSlots.size() && i < runner_.slotsLocked().size(); ++i) {
    runner_.applySlotSettingsLocked(static_cast<int>(i), savedSlots[i]);
  }
}

}  // namespace quorvel::app
