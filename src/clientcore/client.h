// The relay client driver: runs one publication from connect to end, turns
// session events into public events and failures into coded errors.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "clientcore/error.h"
#include "config/config.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {
class Session;
}

namespace quorvel::clientcore {

// Where the publication is, fixed at registration.
struct RelayInfo {
  std::string PublicHost;
  std::int64_t PublicPort = 0;
  std::string ProtocolMode;
  std::string LocalHost;
  std::int64_t LocalPort = 0;
  bool operator==(const RelayInfo&) const = default;
};

// The kind of a public event; to_string gives its name ("relay_started",
// "connection_opened", "connection_closed", "transfer", "drop", "error",
// "status", "blocked", "probe").
//
// A player is one TCP stream or one UDP session, named by RelayID and
// StreamID together with Protocol: "connection_opened" and
// "connection_closed" (Protocol "tcp" or "udp") bracket it, its transfers
// carry the same ids. "blocked": a blocked player's stream or UDP session
// was refused or closed. "probe": the reachability self-test's probe came
// in (Protocol says how).
enum class EventKind {
  RelayStarted,
  ConnectionOpened,
  ConnectionClosed,
  Transfer,
  Drop,
  Error,
  Status,
  Blocked,
  Probe
};
std::string_view to_string(EventKind kind);
// Exact names only; nullopt for anything else.
std::optional<EventKind> parseEventKind(std::string_view name);
// Writes the name (for test and log messages).
std::ostream& operator<<(std::ostream& out, EventKind kind);

inline constexpr EventKind EventRelayStarted = EventKind::RelayStarted;
inline constexpr EventKind EventConnectionOpened = EventKind::ConnectionOpened;
inline constexpr EventKind EventConnectionClosed = EventKind::ConnectionClosed;
inline constexpr EventKind EventTransfer = EventKind::Transfer;
inline constexpr EventKind EventDrop = EventKind::Drop;
inline constexpr EventKind EventError = EventKind::Error;
inline constexpr EventKind EventStatus = EventKind::Status;
inline constexpr EventKind EventBlocked = EventKind::Blocked;
inline constexpr EventKind EventProbe = EventKind::Probe;

// Error events of local failures carry their cause in Reason:
// "local_tcp_unavailable" with "connection_refused", "timeout" or "other",
// "local_udp_read_failed" with "connection_refused" or "other".
struct Event {
  EventKind Kind = EventKind::Status;
  RelayInfo Relay;
  std::string Protocol;   // "tcp" or "udp"
  std::string Direction;  // "local_to_relay" or "relay_to_local"
  std::int64_t Bytes = 0;
  std::string Reason;
  std::string Code;
  std::string Message;
  std::string SourceAddress;
  std::int64_t SourcePort = 0;
  // The player's stream or UDP session, for the per-player events and the
  // errors of one stream ("local_tcp_unavailable" ends a stream that never
  // reached the local server, without "connection_closed").
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  bool operator==(const Event&) const = default;
};

using EventFunc = std::function<void(Event)>;

class Client {
 public:
  // An empty token is "token_required"; an invalid configuration
  // "bad_config" with the validation text. A timeout of zero or less is 10 s.
  static Result<std::unique_ptr<Client>> New(config::Config cfg, std::string token, relayclient::TokenProvider provider,
                                             relayclient::Duration tokenRefreshSkew, relayclient::Duration timeout);

  // Runs the publication until it ends. Blocks; returns a coded Error, or
  // none only after `ctx` was cancelled. `onEvent` may be empty; it is called
  // from several tasks at once and must return quickly.
  Status Serve(const Context& ctx, EventFunc onEvent);

  // What the local server is told of each player, and the run's block list
  // and self-test. Set before Serve; by default no PROXY header and no gate.
  void setPlayerOptions(relayclient::ProxyProtocol proxy, std::shared_ptr<relayclient::PlayerGate> players) {
    proxy_ = proxy;
    players_ = std::move(players);
  }

  // Registers the configured local target on an authenticated session.
  Result<relayclient::RegisterResponse> registerWithSession(relayclient::Session& session);

  const config::Config& configuration() const { return config_; }
  relayclient::Duration timeout() const { return timeout_; }

 private:
  Client() = default;
  config::Config config_;
  std::string token_;
  relayclient::TokenProvider tokenProvider_;
  relayclient::Duration tokenRefreshSkew_{};
  relayclient::Duration timeout_{};
  relayclient::ProxyProtocol proxy_ = relayclient::ProxyProtocol::Off;
  std::shared_ptr<relayclient::PlayerGate> players_;
};

Event publicEvent(const RelayInfo& info, const relayclient::TCPRelayEvent& event);
Error safeAuthError(const relayclient::AuthResponse& answer);
Error safeRegisterError(const relayclient::RegisterResponse& answer);
// The coded form of a serving error; none stays none.
std::optional<Err> safeRelayError(const std::optional<Err>& err);

}  // namespace quorvel::clientcore
