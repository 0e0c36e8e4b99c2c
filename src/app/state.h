// The screen state that App hands to the page, the page's slot input, and the
// result records of the bound operations, with their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvel::app {

inline constexpr const char* AppName = "Quorvel Port Relay";
inline constexpr const char* AppVersion = "1.0.2";

// Values of connectionState.
inline constexpr const char* ConnectionIdle = "idle";
inline constexpr const char* ConnectionConnecting = "connecting";
inline constexpr const char* ConnectionPublished = "published";
inline constexpr const char* ConnectionError = "error";

// Slot modes and port kinds.
inline constexpr const char* ModeTCPOnly = "tcp_only";
inline constexpr const char* ModeUDPOnly = "udp_only";
inline constexpr const char* ModeTCPUDP = "tcp_udp";
inline constexpr const char* PortKindFixed = "fixed";
inline constexpr const char* PortKindRandom = "random";
// What the local server is told of each player (PROXY protocol).
inline constexpr const char* ProxyProtocolOff = "off";
inline constexpr const char* ProxyProtocolV1 = "v1";
inline constexpr const char* ProxyProtocolV2 = "v2";

struct AccountState {
  bool LoggedIn = false;
  bool RememberLogin = false;
  std::string AccountID;
  std::string Email;
  std::string DisplayName;
  std::string RelayStatus;
  std::string RelayReason;
  std::string PlanKey;
  std::string PlanName;
  bool FreePlan = false;
  std::string EffectiveUntil;
  std::string LastErrorCode;
  std::string LastErrorMessage;

  bool operator==(const AccountState&) const = default;
};

// One player of a published slot: a TCP stream or a UDP session.
struct PlayerState {
  std::string Protocol;  // "tcp" or "udp"
  std::string Address;   // the player's address as the relay reports it; empty when unknown
  std::int64_t Port = 0;
  std::int64_t SinceUnixMs = 0;       // when the stream or session began
  std::int64_t LastActiveUnixMs = 0;  // the last byte either way
  std::int64_t BytesIn = 0;           // from the player to the local server
  std::int64_t BytesOut = 0;          // from the local server to the player

  bool operator==(const PlayerState&) const = default;
};

// A player joining or leaving, for hosts that write one line each (the
// headless host).
struct PlayerEvent {
  int Slot = 0;  // index, 0 is the first slot
  bool Joined = false;
  PlayerState Player;
  std::string Reason;  // why a player left, when known

  bool operator==(const PlayerEvent&) const = default;
};

// Values of SlotState::Reachability.
inline constexpr const char* ReachabilityUnknown = "";
inline constexpr const char* ReachabilityChecking = "checking";
inline constexpr const char* ReachabilityReachable = "reachable";
inline constexpr const char* ReachabilityFailed = "failed";

struct SlotState {
  // The slot's settings.
  std::string Name;
  std::int64_t LocalPort = 0;
  std::string Mode;
  bool AutoStart = false;
  std::string PortKind;
  std::int64_t PortIndex = 0;
  // Its run.
  bool Published = false;
  bool Connecting = false;
  std::int64_t RandomPort = 0;
  // Filled only in snapshots.
  std::string PublicAddress;
  bool CanCopy = false;
  // Traffic of the current run.
  std::int64_t BytesSent = 0;
  std::int64_t BytesReceived = 0;
  std::int64_t UDPSent = 0;
  std::int64_t UDPReceived = 0;
  std::int64_t UDPDropped = 0;
  std::int64_t UDPDroppedBytes = 0;
  // Settings for players: the PROXY protocol ("off", "v1", "v2") and the
  // block list (addresses and CIDR ranges, canonical text, in the order
  // added). Both are kept in the settings file.
  std::string ProxyProtocol = ProxyProtocolOff;
  std::vector<std::string> BlockList;
  // The current run's players, oldest first.
  std::vector<PlayerState> Players;
  // The relay gives no UDP sources, so UDP goes to the local server without
  // PROXY headers (said once per run).
  bool UDPProxyUnavailable = false;
  // The reachability self-test of the current run: one of the values
  // above, and for a failure where the path broke (the message shown).
  std::string Reachability;
  std::string ReachabilityDetail;
  // The last local server check's finding as shown to the user; empty
  // when the local server answered.
  std::string LocalCheck;

  bool operator==(const SlotState&) const = default;
};

struct LogEntry {
  std::string Time;  // local "15:04:05"
  std::string Message;

  bool operator==(const LogEntry&) const = default;
};

// Slot settings as the page sends them.
struct SlotInput {
  std::string Name;
  std::int64_t LocalPort = 0;
  std::string Mode;
  bool AutoStart = false;
  std::string PortKind;
  std::int64_t PortIndex = 0;
  // Empty is "off".
  std::string ProxyProtocol;

  bool operator==(const SlotInput&) const = default;
};

struct DesktopState {
  std::string AppName;
  std::string AppVersion;
  AccountState Account;
  std::string PublicHost;
  std::string PlanName;
  std::vector<std::int64_t> FixedPorts;
  std::string ConnectionState;
  std::vector<SlotState> Slots;
  std::vector<LogEntry> Logs;  // newest first
  std::uint64_t LogVersion = 0;

  bool operator==(const DesktopState&) const = default;
};

struct DesktopStateResult {
  DesktopState State;
};

// A result without ErrorCode is a success.
struct SlotActionResult {
  DesktopState State;
  std::string ErrorCode;
  std::string ErrorMessage;
};
using AccountActionResult = SlotActionResult;

// The page's login form. The password is used as it stands and is never
// stored or logged.
struct AccountLoginInput {
  std::string Email;
  std::string Password;
  bool RememberLogin = false;
  std::string RecaptchaToken;  // left out of the JSON when empty

  bool operator==(const AccountLoginInput&) const = default;
};

// Whether a login must carry a reCAPTCHA token, as the account service says.
struct RecaptchaState {
  bool Enabled = false;
  std::string SiteKey;  // left out of the JSON when empty
  std::string Mode;     // left out of the JSON when empty

  bool operator==(const RecaptchaState&) const = default;
};

struct LoginSecurityState {
  RecaptchaState Recaptcha;

  bool operator==(const LoginSecurityState&) const = default;
};

struct LogFolderActionResult {
  std::string Path;
  std::string ErrorCode;
  std::string ErrorMessage;
};

// Compact JSON with the page's keys in their fixed order. Texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
std::string toJSON(const AccountState& v);
std::string toJSON(const SlotState& v);
std::string toJSON(const PlayerState& v);
std::string toJSON(const LogEntry& v);
std::string toJSON(const SlotInput& v);
std::string toJSON(const DesktopState& v);
std::string toJSON(const DesktopStateResult& v);
std::string toJSON(const SlotActionResult& v);
std::string toJSON(const LogFolderActionResult& v);
std::string toJSON(const LoginSecurityState& v);
// Carries the password: for the page's bridge only, never for a log.
std::string toJSON(const AccountLoginInput& v);

// Decodes the page's slot input: missing keys keep their zero value, unknown
// keys are ignored, a value of the wrong kind is an error.
Result<SlotInput> slotInputFromJSON(std::string_view json);
// Decodes the page's login form by the same rules.
Result<AccountLoginInput> accountLoginInputFromJSON(std::string_view json);

}  // namespace quorvel::app
