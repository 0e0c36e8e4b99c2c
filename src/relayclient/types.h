// Records shared by the relay session: handshake answers, serving options,
// session events, the token provider and the session's error values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "protocol/control.h"
#include "protocol/mode.h"
#include "relayclient/player_gate.h"

namespace quorvel::relayclient {

using Duration = std::chrono::steady_clock::duration;

// "reauth rejected": the server refused a fresh token while serving.
extern const Err ErrReauthRejected;
// "reauth grace expired": the server's grace period after expiry ran out.
extern const Err ErrReauthGraceExpired;
// "reauth token unavailable": no fresh token could be had.
extern const Err ErrReauthTokenUnavailable;
// "i/o timeout": a read or write deadline of the connection passed.
extern const Err ErrIOTimeout;
// "use of closed network connection": the session's connection was closed.
extern const Err ErrConnectionClosed;

// A close frame from the server, carried in the chain of the read error.
struct CloseError {
  int Code = 0;
  std::string Reason;
};

// The answer to "auth". `Type` is the answer's type as it came.
struct AuthResponse {
  std::string Type;
  std::string RequestID;
  std::optional<protocol::AuthOKPayload> AuthOK;
  std::optional<protocol::ErrorPayload> Error;
  std::optional<protocol::ReauthRequiredPayload> ReauthRequired;

  std::optional<protocol::MessageType> MessageKind() const { return protocol::ParseMessageType(Type); }
};

// The answer to "relay_register". `Type` is the answer's type as it came.
struct RegisterResponse {
  std::string Type;
  std::string RequestID;
  std::optional<protocol::RelayRegisteredPayload> Registered;
  std::optional<protocol::ErrorPayload> Error;
  std::optional<protocol::ReauthRequiredPayload> ReauthRequired;

  std::optional<protocol::MessageType> MessageKind() const { return protocol::ParseMessageType(Type); }
};

// Resolves a host name to its IP addresses in text form, in the order to
// try them. It may block: it runs on a helper thread, and its caller stops
// waiting for it when the operation's time-out passes or it is cancelled
// (the late answer is then discarded).
using NameLookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// WebSocket dial settings. The defaults are what the driver uses.
struct DialOptions {
  // Bound of the opening handshake (TLS and HTTP upgrade).
  Duration HandshakeTimeout = std::chrono::seconds(45);
};

// Fetches a fresh relay token. May block (it runs off the network thread and
// is awaited); should give up when the context is done. An empty token counts
// as a failure.
using TokenProvider = std::function<Result<std::string>(const Context&)>;

struct RelayOptions {
  std::string ProtocolMode;  // "" becomes "tcp_only"
  std::string LocalHost;
  std::int64_t LocalPort = 0;
  std::int64_t TCPReadBufferBytes = 0;   // 32768
  std::int64_t UDPReadBufferBytes = 0;   // 65536
  std::int64_t UDPDatagramMaxBytes = 0;  // 1400
  Duration UDPSessionTimeout{};          // 30 s
  std::int64_t UDPQueueMaxBytes = 0;     // 262144
  Duration UDPQueueMaxAge{};             // 100 ms
  Duration DialTimeout{};                // 5 s
  TokenProvider Provider;                // absent: no re-authentication
  std::int64_t AuthExpiresAt = 0;        // Unix seconds of the token presented at connect; 0 unknown
  Duration TokenRefreshSkew{};           // 10 min

  // What the local server is told about each player (off: nothing, as
  // before).
  ProxyProtocol Proxy = ProxyProtocol::Off;
  // The publication's public address as registered: the destination of the
  // PROXY headers, and the address the self-test connects to.
  std::string PublicHost;
  std::int64_t PublicPort = 0;
  // The extensions the server advertised in "relay_registered"
  // (protocol::ExtensionUDPOpen, ...); the session sends an extension's
  // messages only when it is listed here.
  std::vector<std::string> ServerExtensions;
  // The run's block list and self-test; none: nobody is blocked and no
  // probe is armed.
  std::shared_ptr<PlayerGate> Players;

  // Applies the defaults in place and returns the first failed check (mode,
  // local host, local port), or the parsed mode. Sizes and durations get
  // their defaults only when all three pass.
  Result<protocol::ProtocolMode> setDefaultsAndValidate();
};

// Waits that are fixed in the product and observation points, for tests:
// passed to Session::ServeRelay next to the options; production callers leave
// it out.
struct SessionSeams {
  // After the first ping, the next must come within this time (zero: 100 s).
  Duration PingReadTimeout{};
  // Token renewal: least time between the starts of two attempts (zero: 5 s)
  // and the delays after failed attempts (empty: 10 s, 30 s, 60 s).
  Duration ReauthMinAttemptInterval{};
  std::vector<Duration> ReauthRetryBackoff;
  // Called on the session's thread with the datagram queue's byte count after
  // every datagram offered to it.
  std::function<void(std::int64_t)> UDPQueueObserver;
  // Name lookup of RelayOptions::LocalHost; empty: the system resolver.
  NameLookup LocalLookup;
  // While the self-test is armed, how long a stream whose local connect
  // failed waits for bytes that may be the probe (zero: 2 s).
  Duration ProbeHold{};
};

inline constexpr std::int64_t DefaultTCPReadBufferBytes = 32768;
inline constexpr std::int64_t DefaultUDPReadBufferBytes = 65536;
inline constexpr std::int64_t DefaultUDPDatagramMaxBytes = 1400;
inline constexpr std::chrono::seconds DefaultUDPSessionTimeout{30};
inline constexpr std::int64_t DefaultUDPQueueMaxBytes = 262144;
inline constexpr std::chrono::milliseconds DefaultUDPQueueMaxAge{100};
inline constexpr std::chrono::seconds DefaultDialTimeout{5};
inline constexpr std::chrono::minutes DefaultTokenRefreshSkew{10};
// While the self-test is armed, a stream whose local connect failed waits
// this long for bytes that may be the probe; at most this many wait at a
// time (beyond, the connect fails at once).
inline constexpr std::chrono::seconds DefaultProbeHold{2};
inline constexpr std::size_t MaxProbeWaits = 64;
inline constexpr std::chrono::seconds DefaultSessionTimeout{10};
// After the first ping, the next must come within this time.
inline constexpr std::chrono::seconds relayPingReadTimeout{100};
inline constexpr std::chrono::seconds relayPongWriteTimeout{5};

// What a session event reports. The names (to_string) are those of the
// session's logs and of the driver's status reasons.
enum class RelayEventType {
  TCPOpen,                   // "tcp_open": a public TCP connection was accepted
  TCPClose,                  // "tcp_close"
  TCPError,                  // "tcp_error": Error carries the code
  TCPDataLocalToDaemon,      // "tcp_data_local_to_daemon"
  TCPDataDaemonToLocal,      // "tcp_data_daemon_to_local"
  UDPDatagramLocalToDaemon,  // "udp_datagram_local_to_daemon"
  UDPDatagramDaemonToLocal,  // "udp_datagram_daemon_to_local"
  UDPDatagramDrop,           // "udp_datagram_drop": Reason says why
  Control,                   // "control": a control message; Reason is its type
  ReauthStarted,             // "reauth_started"
  Reauthenticated,           // "reauthenticated"
  // Players (ids, SourceAddress and SourcePort as far as known):
  PlayerBlocked,     // "player_blocked": a blocked player's stream or UDP session was refused or
                     // closed; Reason "tcp" or "udp"
  UDPSessionOpen,    // "udp_session_open": a UDP session reached the local server
  UDPSessionClose,   // "udp_session_close": it ended; Reason says why
  ProbeReceived,     // "probe_received": the self-test's probe arrived; Reason "tcp" or "udp"
  UDPSourceUnknown,  // "udp_source_unknown": a UDP session without "udp_open": no PROXY header
};
std::string_view to_string(RelayEventType type);
// Exact names only; nullopt for anything else.
std::optional<RelayEventType> parseRelayEventType(std::string_view name);
// Writes the name (for test and log messages).
std::ostream& operator<<(std::ostream& out, RelayEventType type);

// One thing that happened in a serving session.
struct TCPRelayEvent {
  RelayEventType Type = RelayEventType::Control;
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::int64_t Bytes = 0;
  std::string Reason;
  std::string Error;
  std::string SourceAddress;
  std::int64_t SourcePort = 0;
  bool operator==(const TCPRelayEvent&) const = default;
};

// Called synchronously by the task that produced the event; must be safe for
// concurrent calls, return quickly and not call back into the session.
using EmitFunc = std::function<void(TCPRelayEvent)>;

}  // namespace quorvel::relayclient
