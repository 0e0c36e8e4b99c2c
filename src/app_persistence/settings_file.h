// The settings file: remembered slot settings and the remember-login choice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::app_persistence {

// One remembered slot.
struct slotSettings {
  std::string Name;
  std::int64_t LocalPort = 0;
  std::string Mode;
  bool AutoStart = false;
  std::string PortKind;
  std::int64_t PortIndex = 0;
  // What the local server is told of each player: "v1" or "v2"; empty (or
  // "off") is off. Read as it stands: the application checks the value.
  std::string ProxyProtocol;
  // Blocked addresses and ranges as written in the file; the application
  // checks each one.
  std::vector<std::string> BlockList;
  // Block-list entries that are not texts (or a "blockList" that is not a
  // list), as compact JSON, so that the application can say which it left
  // out. Never written.
  std::vector<std::string> BadBlockEntries;

  bool operator==(const slotSettings&) const = default;
};

// The whole settings file.
struct persistedSettings {
  std::int64_t Version = 0;
  bool RememberLogin = false;
  std::vector<slotSettings> Slots;

  bool operator==(const persistedSettings&) const = default;
};

inline constexpr std::int64_t SettingsVersion = 1;

// The file's bytes: keys in field order, two-space indentation, no final line
// break, "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026,
// an empty slot list written as null. Invalid UTF-8 becomes U+FFFD. A slot's
// "proxyProtocol" and "blockList" follow its six keys only when set (not
// off, not empty), so files without them keep their exact bytes.
std::string encodePersistedSettings(const persistedSettings& settings);

// Reads any JSON object with these keys: other keys are ignored, missing or
// null values keep their zero value, a missing or null slot list is empty. A
// value of the wrong kind is an error, except in the players' settings that
// later versions added: a "proxyProtocol" that is not a text is kept as its
// JSON text (an unknown value), and block-list entries that are not texts
// go to BadBlockEntries; neither fails the file.
Result<persistedSettings> decodePersistedSettings(std::string_view text);

// A slot exactly as older versions created it at position `index`, with the
// local port they filled in by default.
bool isLegacyImplicitDefaultSlot(std::size_t index, const slotSettings& slot);

// A copy of `slots` in which the default local ports of untouched legacy
// slots are cleared to 0 (not set).
std::vector<slotSettings> migrateImplicitDefaultLocalPorts(const std::vector<slotSettings>& slots);

// A JSON string literal (with quotes) for `text`: control characters, quote
// and backslash escaped; with `htmlSafe` also "<", ">" and "&".
std::string jsonQuote(std::string_view text, bool htmlSafe);

}  // namespace quorvel::app_persistence
