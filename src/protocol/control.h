// Control frames of the relay protocol: one JSON object per WebSocket text
// message, with a type, an optional request id and an optional payload that
// stays undecoded until the receiver knows the type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quorvel::protocol {

struct ControlFrame {
  std::string Type;
  std::string RequestID;
  // Raw JSON text of the payload; empty when the frame has none.
  std::string Payload;
};

// Client to server, with "auth".
struct AuthPayload {
  std::string Token;
};

// Server to client, with "auth_ok".
struct AuthOKPayload {
  std::string AccountID;
  std::string Service;
  std::string ContractID;
  std::string PlanID;
  std::string Plan;
  std::int64_t MaxRelayCount = 0;
  std::int64_t BandwidthLimitBytesPerSecond = 0;
  std::vector<std::int64_t> FixedPorts;
  std::int64_t ExpiresAt = 0;  // Unix seconds; 0 when not given
  bool operator==(const AuthOKPayload&) const = default;
};

// Server to client, with "auth_error", "relay_error" and "error".
struct ErrorPayload {
  std::string Code;
  std::string Message;
  bool operator==(const ErrorPayload&) const = default;
};

// Client to server, with "relay_register".
struct RelayRegisterPayload {
  std::string DisplayName;  // omitted when empty
  std::string LocalHost;
  std::int64_t LocalPort = 0;
  std::string ProtocolMode;
  std::int64_t PublicPort = 0;
  bool operator==(const RelayRegisterPayload&) const = default;
};

// Server to client, with "relay_registered".
struct RelayRegisteredPayload {
  std::uint64_t RelayID = 0;
  std::string PublicHost;
  std::int64_t PublicPort = 0;
  std::string ProtocolMode;
  bool operator==(const RelayRegisteredPayload&) const = default;
};

// Server to client, with "tcp_open".
struct TCPOpenPayload {
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::string SourceAddress;
  std::int64_t SourcePort = 0;
  std::int64_t OpenedAtUnix = 0;
  bool operator==(const TCPOpenPayload&) const = default;
};

// Both directions, with "tcp_close".
struct TCPClosePayload {
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::string Reason;  // omitted when empty
  bool operator==(const TCPClosePayload&) const = default;
};

// Server to client, with "reauth_required".
struct ReauthRequiredPayload {
  std::string AccountID;
  std::int64_t ExpiresAt = 0;
  std::int64_t GraceEndsAt = 0;
  std::int64_t ServerTimeUnix = 0;
  bool operator==(const ReauthRequiredPayload&) const = default;
};

// Any payload record, or none (std::monostate).
using Payload = std::variant<std::monostate, AuthPayload, AuthOKPayload, ErrorPayload, RelayRegisterPayload,
                             RelayRegisteredPayload, TCPOpenPayload, TCPClosePayload, ReauthRequiredPayload>;

// The bytes of one text message: {"type":..,"request_id":..,"payload":..}
// with the request id omitted when empty and the payload omitted when none.
Result<std::string> EncodeControl(std::string_view type, std::string_view requestID, const Payload& payload = {});

// Reads one control frame; the payload stays raw JSON text.
Result<ControlFrame> DecodeControl(std::string_view data);

// Decodes a raw payload into a zeroed record: "missing payload" when empty,
// the JSON reader's own error when malformed or of the wrong shape. A raw
// `null` gives the zeroed record.
template <typename T>
Result<T> DecodePayload(std::string_view raw);

}  // namespace quorvel::protocol
