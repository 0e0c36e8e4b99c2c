// Control frames of the relay protocol: one JSON object per WebSocket text
// message, with a type, an optional request id and an optional payload that
// stays undecoded until the receiver knows the type.
#pragma once

#include <cstdint>
#include <expected>
#include <type_traits>
#include <optional>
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
  // Extensions of our own server that this publication may use (for
  // example ExtensionUDPOpen); left out when empty. Other servers send none,
  // and peers that do not know the field ignore it.
  std::vector<std::string> Extensions;
  bool operator==(const RelayRegisteredPayload&) const = default;
};

// The extensions a server may advertise in "relay_registered".
// "udp_open": the server announces each UDP session's source before its
// first datagram.
inline constexpr std::string_view ExtensionUDPOpen = "udp_open";
// "block_list": the server takes a "block_list" message and refuses those
// players itself.
inline constexpr std::string_view ExtensionBlockList = "block_list";
bool HasExtension(const RelayRegisteredPayload& registered, std::string_view extension);

// Server to client, with "tcp_open".
struct TCPOpenPayload {
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::string SourceAddress;
  std::int64_t SourcePort = 0;
  std::int64_t OpenedAtUnix = 0;
  bool operator==(const TCPOpenPayload&) const = default;
};

// Server to client, with "udp_open" (an extension of our server): the
// public source of a UDP session, sent before the session's first datagram.
struct UDPOpenPayload {
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::string SourceAddress;
  std::int64_t SourcePort = 0;
  bool operator==(const UDPOpenPayload&) const = default;
};

// Client to server, with "block_list" (only to a server that advertised
// ExtensionBlockList): the addresses and ranges ("ADDR" or "ADDR/LEN") whose
// players the publication refuses. Each message replaces the whole list.
struct BlockListPayload {
  std::vector<std::string> Entries;
  bool operator==(const BlockListPayload&) const = default;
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
                             RelayRegisteredPayload, TCPOpenPayload, TCPClosePayload, ReauthRequiredPayload,
                             UDPOpenPayload, BlockListPayload>;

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

// ---- the vocabulary as types ---------------------------------------------
//
// The control types of the protocol. Their wire names live in control.cpp
// only; code on both ends names them by this enum and dispatches on the
// decoded `Message` below.
enum class MessageType {
  Auth,             // "auth", client to server
  RelayRegister,    // "relay_register", client to server
  TCPClose,         // "tcp_close", both directions
  AuthOK,           // "auth_ok", server to client
  AuthError,        // "auth_error", server to client
  RelayError,       // "relay_error", server to client
  Error,            // "error", server to client, treated as "relay_error"
  ReauthRequired,   // "reauth_required", server to client
  RelayRegistered,  // "relay_registered", server to client
  TCPOpen,          // "tcp_open", server to client
  Heartbeat,        // "heartbeat", server to client, payload ignored
  // Extensions of our own server; other peers report them as unknown.
  UDPOpen,    // "udp_open", server to client
  BlockList,  // "block_list", client to server
};

// The wire name of a type, e.g. "tcp_open".
std::string_view WireName(MessageType type);
// The type of a wire name; none for a type this protocol does not know.
std::optional<MessageType> ParseMessageType(std::string_view name);

// Which end reads a message: each end decodes the types sent to it and
// takes every other type as unknown (a client that receives "auth" reports
// it like any type it does not know; a server ignores "auth_ok").
enum class Receiver { Client, Server };

// One decoded control message of a known type, with its payload record.
template <MessageType K, typename P>
struct TypedMessage {
  static constexpr MessageType kType = K;
  std::string RequestID;
  P Payload{};
  bool operator==(const TypedMessage&) const = default;
};

using AuthMessage = TypedMessage<MessageType::Auth, AuthPayload>;
using RelayRegisterMessage = TypedMessage<MessageType::RelayRegister, RelayRegisterPayload>;
using TCPCloseMessage = TypedMessage<MessageType::TCPClose, TCPClosePayload>;
using AuthOKMessage = TypedMessage<MessageType::AuthOK, AuthOKPayload>;
using AuthErrorMessage = TypedMessage<MessageType::AuthError, ErrorPayload>;
using RelayErrorMessage = TypedMessage<MessageType::RelayError, ErrorPayload>;
using ErrorMessage = TypedMessage<MessageType::Error, ErrorPayload>;
using ReauthRequiredMessage = TypedMessage<MessageType::ReauthRequired, ReauthRequiredPayload>;
using RelayRegisteredMessage = TypedMessage<MessageType::RelayRegistered, RelayRegisteredPayload>;
using TCPOpenMessage = TypedMessage<MessageType::TCPOpen, TCPOpenPayload>;
using HeartbeatMessage = TypedMessage<MessageType::Heartbeat, std::monostate>;
using UDPOpenMessage = TypedMessage<MessageType::UDPOpen, UDPOpenPayload>;
using BlockListMessage = TypedMessage<MessageType::BlockList, BlockListPayload>;

// A message of a type the receiver does not read (unknown to the protocol,
// or meant for the other end): kept as it came.
struct UnknownMessage {
  std::string Type;
  std::string RequestID;
  std::string Payload;
  bool operator==(const UnknownMessage&) const = default;
};

using Message = std::variant<AuthMessage, RelayRegisterMessage, TCPCloseMessage, AuthOKMessage, AuthErrorMessage,
                             RelayErrorMessage, ErrorMessage, ReauthRequiredMessage, RelayRegisteredMessage,
                             TCPOpenMessage, HeartbeatMessage, UDPOpenMessage, BlockListMessage, UnknownMessage>;

// A known message whose payload did not decode: its type and the error,
// "decode <type> payload: <the JSON reader's error>" for the required
// payloads and "decode error payload: ..." for the error messages' optional
// one. Receivers decide what a bad payload of each type means.
struct MessageError {
  MessageType Type;
  Err Error;
};

// Decodes a frame's payload by its type, as `receiver` reads it. The
// payloads of "auth_error", "relay_error" and "error" are optional (empty
// gives a zeroed record); every other known payload is required, except
// "heartbeat"'s, which is never read.
std::expected<Message, MessageError> DecodeMessage(const ControlFrame& frame, Receiver receiver);
// DecodeControl and DecodeMessage in one: a frame that does not decode is
// a MessageError without a type.
struct FrameError {
  std::optional<MessageType> Type;  // none: the frame itself was bad
  Err Error;
};
std::expected<Message, FrameError> DecodeMessageText(std::string_view text, Receiver receiver);

// The type of a decoded message; none for an unknown one.
std::optional<MessageType> TypeOf(const Message& m);
// The wire name of a decoded message's type (an unknown one's own).
std::string_view WireNameOf(const Message& m);

// Encodes one message of a known type.
Result<std::string> EncodeControl(MessageType type, std::string_view requestID, const Payload& payload = {});
template <MessageType K, typename P>
Result<std::string> EncodeMessage(const TypedMessage<K, P>& m) {
  if constexpr (std::is_same_v<P, std::monostate>) {
    return EncodeControl(K, m.RequestID);
  } else {
    return EncodeControl(K, m.RequestID, m.Payload);
  }
}

// Why one end ends a TCP stream ("tcp_close" reason). Either end may send
// a reason the other does not know; receivers carry reasons as text.
enum class StreamCloseReason {
  // sent by the client
  TCPDisabled,          // "tcp_disabled"
  LocalUnavailable,     // "local_tcp_unavailable"
  UnknownStream,        // "unknown_tcp_stream"
  LocalWriteFailed,     // "local_tcp_write_failed"
  LocalClosed,          // "local_tcp_closed"
  LocalReadFailed,      // "local_tcp_read_failed"
  // sent by the server
  PublicClosed,         // "public_tcp_closed"
  PublicReadFailed,     // "public_tcp_read_failed"
  PublicWriteFailed,    // "public_tcp_write_failed"
  PublicWriteTimeout,   // "public_tcp_write_timeout"
  PublicBufferFull,     // "public_tcp_buffer_full"
  RelayBufferFull,      // "relay_buffer_full"
  PublicIdle,           // "public_tcp_idle"
  // sent by either end
  Blocked,              // "blocked": the player's address is on the publication's block list
};
std::string_view WireName(StreamCloseReason reason);

}  // namespace quorvel::protocol
