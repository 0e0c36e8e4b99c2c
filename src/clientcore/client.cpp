#include "clientcore/client.h"

#include <ostream>

#include "base/enum_names.h"
#include "relayclient/session.h"

namespace quorvel::clientcore {

using relayclient::AuthResponse;
using relayclient::RegisterResponse;
using relayclient::RelayEventType;
using relayclient::Session;
using relayclient::TCPRelayEvent;

Result<std::unique_ptr<Client>> Client::New(config::Config cfg, std::string token, relayclient::TokenProvider provider,
                                            relayclient::Duration tokenRefreshSkew, relayclient::Duration timeout) {
  if (token.empty()) return fail(makeError("token_required", "token is required"));
  if (auto s = cfg.Validate(); !s) return fail(makeError("bad_config", s.error().text()));
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Client> c(new Client());
  c->config_ = std::move(cfg);
  c->token_ = std::move(token);
  c->tokenProvider_ = std::move(provider);
  c->tokenRefreshSkew_ = tokenRefreshSkew;
  c->timeout_ = timeout > relayclient::Duration::zero() ? timeout : relayclient::DefaultSessionTimeout;
  return c;
}

Result<RegisterResponse> Client::registerWithSession(Session& session) {
  const auto& r = config_.Relay;
  auto answer = session.RegisterRelay("", r.LocalHost, r.LocalPort, r.ProtocolMode, r.PublicPort);
  if (!answer) return fail(makeError("relay_register_failed", "relay registration failed"));
  if (answer->MessageKind() == protocol::MessageType::RelayRegistered) return answer;
  return fail(toErr(safeRegisterError(*answer)));
}

Status Client::Serve(const Context& ctx, EventFunc onEvent) {
  auto dialed = Session::DialAuthenticated(ctx, token_, nullptr, timeout_, config_.Relay.URL);
  if (!dialed) return fail(makeError("relay_connection_failed", dialed.error().text()));
  std::unique_ptr<Session> session = std::move(dialed->session);
  // The session is closed on every way out from here on.
  struct CloseOnExit {
    Session* s;
    ~CloseOnExit() {
      if (s) s->Close();
    }
  } closer{session.get()};

  const AuthResponse& auth = dialed->response;
  if (auth.MessageKind() != protocol::MessageType::AuthOK) return fail(toErr(safeAuthError(auth)));
  if (!session) return fail(makeError("session_unavailable", "authenticated session is unavailable"));

  auto registered = registerWithSession(*session);
  if (!registered) return fail(registered.error());

  RelayInfo info;
  info.LocalHost = config_.Relay.LocalHost;
  info.LocalPort = config_.Relay.LocalPort;
  if (registered->Registered) {
    info.PublicHost = registered->Registered->PublicHost;
    info.PublicPort = registered->Registered->PublicPort;
    info.ProtocolMode = registered->Registered->ProtocolMode;
  } else {
    info.ProtocolMode = config_.Relay.ProtocolMode;
  }
  if (onEvent) onEvent(Event{.Kind = EventRelayStarted, .Relay = info});

  relayclient::RelayOptions options;
  options.ProtocolMode = config_.Relay.ProtocolMode;
  options.LocalHost = config_.Relay.LocalHost;
  options.LocalPort = config_.Relay.LocalPort;
  options.Provider = tokenProvider_;
  options.AuthExpiresAt = auth.AuthOK ? auth.AuthOK->ExpiresAt : 0;
  options.TokenRefreshSkew = tokenRefreshSkew_;
  options.Proxy = proxy_;
  options.Players = players_;
  options.PublicHost = info.PublicHost;
  options.PublicPort = info.PublicPort;
  if (registered->Registered) options.ServerExtensions = registered->Registered->Extensions;
  relayclient::EmitFunc forward;
  if (onEvent) {
    forward = [onEvent, info](TCPRelayEvent ev) { onEvent(publicEvent(info, ev)); };
  }
  auto served = session->ServeRelay(ctx, std::move(forward), std::move(options));
  // Closing and dropping the session here lets its winding-down tasks deliver
  // their last events while the callback is still valid.
  session->Close();
  session.reset();
  closer.s = nullptr;
  if (!served) {
    auto coded = safeRelayError(served.error());
    return fail(*coded);
  }
  return {};
}

namespace {

// The one table of public event kind names.
constexpr EnumNames<EventKind, 9> kEventKindNames{{{
    {EventKind::RelayStarted, "relay_started"},
    {EventKind::ConnectionOpened, "connection_opened"},
    {EventKind::ConnectionClosed, "connection_closed"},
    {EventKind::Transfer, "transfer"},
    {EventKind::Drop, "drop"},
    {EventKind::Error, "error"},
    {EventKind::Status, "status"},
    {EventKind::Blocked, "blocked"},
    {EventKind::Probe, "probe"},
}}};

// Maps an error code to a fixed message. A code not listed gets the general text at the end, so
// the raw code never appears in the message.
std::string errorEventMessage(const std::string& code) {
  if (code == "auth_failed" || code == "token_expired" || code == "reauth_rejected") return "relay token was rejected";
  if (code == "reauth_token_failed" || code == "reauth_token_unavailable") return "relay token refresh failed";
  if (code == "unknown_tcp_stream") return "connection was no longer available";
  if (code == "tcp_data_send_failed") return "relay connection failed while sending data";
  if (code == "udp_data_send_failed") return "relay connection failed while sending UDP data";
  if (code == "local_tcp_unavailable") return "local server is not reachable";
  if (code == "local_tcp_read_failed" || code == "local_tcp_write_failed") return "local server connection failed";
  if (code == "local_udp_unavailable") return "local UDP server is not reachable";
  if (code == "local_udp_read_failed" || code == "local_udp_write_failed") return "local UDP server connection failed";
  if (code == "udp_datagram_too_large") return "UDP datagram exceeded the 1400 byte limit";
  return "relay connection error";
}

}  // namespace

std::string_view to_string(EventKind kind) {
  return kEventKindNames.name(kind);
}

std::optional<EventKind> parseEventKind(std::string_view name) {
  return kEventKindNames.parse(name);
}

std::ostream& operator<<(std::ostream& out, EventKind kind) {
  return out << to_string(kind);
}

Event publicEvent(const RelayInfo& info, const TCPRelayEvent& ev) {
  Event out{.Relay = info};
  // Errors keep the ids of the stream they happened on (zero when none):
  // a stream whose local connect failed ends with its error alone.
  const bool perPlayer = ev.Type != RelayEventType::Control && ev.Type != RelayEventType::ReauthStarted &&
                         ev.Type != RelayEventType::Reauthenticated;
  if (perPlayer) {
    out.RelayID = ev.RelayID;
    out.StreamID = ev.StreamID;
  }
  auto transfer = [&](const char* protocol, const char* direction) {
    out.Kind = EventTransfer;
    out.Protocol = protocol;
    out.Direction = direction;
    out.Bytes = ev.Bytes;
  };
  switch (ev.Type) {
    case RelayEventType::TCPOpen:
      out.Kind = EventConnectionOpened;
      out.Protocol = "tcp";
      out.SourceAddress = ev.SourceAddress;
      out.SourcePort = ev.SourcePort;
      break;
    case RelayEventType::TCPClose:
      out.Kind = EventConnectionClosed;
      out.Protocol = "tcp";
      out.Reason = ev.Reason;
      break;
    case RelayEventType::TCPDataLocalToDaemon:
      transfer("tcp", "local_to_relay");
      break;
    case RelayEventType::TCPDataDaemonToLocal:
      transfer("tcp", "relay_to_local");
      break;
    case RelayEventType::UDPDatagramLocalToDaemon:
      transfer("udp", "local_to_relay");
      break;
    case RelayEventType::UDPDatagramDaemonToLocal:
      transfer("udp", "relay_to_local");
      break;
    case RelayEventType::UDPDatagramDrop:
      out.Kind = EventDrop;
      out.Protocol = "udp";
      out.Bytes = ev.Bytes;
      out.Reason = ev.Reason;
      break;
    case RelayEventType::TCPError:
      out.Kind = EventError;
      out.Code = ev.Error;
      out.Message = errorEventMessage(ev.Error);
      // The cause of a local failure ("connection_refused", "timeout",
      // "other"), for the local server check.
      out.Reason = ev.Reason;
      break;
    case RelayEventType::ReauthStarted:
    case RelayEventType::Reauthenticated:
      out.Kind = EventStatus;
      out.Reason = to_string(ev.Type);
      break;
    case RelayEventType::Control:
      out.Kind = EventStatus;
      out.Reason = ev.Reason;
      break;
    case RelayEventType::PlayerBlocked:
      out.Kind = EventBlocked;
      out.Protocol = ev.Reason;
      out.SourceAddress = ev.SourceAddress;
      out.SourcePort = ev.SourcePort;
      break;
    case RelayEventType::UDPSessionOpen:
      out.Kind = EventConnectionOpened;
      out.Protocol = "udp";
      out.SourceAddress = ev.SourceAddress;
      out.SourcePort = ev.SourcePort;
      break;
    case RelayEventType::UDPSessionClose:
      out.Kind = EventConnectionClosed;
      out.Protocol = "udp";
      out.Reason = ev.Reason;
      break;
    case RelayEventType::ProbeReceived:
      out.Kind = EventProbe;
      out.Protocol = ev.Reason;
      break;
    case RelayEventType::UDPSourceUnknown:
      out.Kind = EventStatus;
      out.Reason = to_string(ev.Type);
      break;
  }
  return out;
}

Error safeAuthError(const AuthResponse& answer) {
  using Kind = protocol::MessageType;
  const std::string& t = answer.Type;
  const auto kind = answer.MessageKind();
  if (kind == Kind::Error || kind == Kind::AuthError || kind == Kind::RelayError) {
    if (answer.Error) return Error{answer.Error->Code, answer.Error->Message};
    return Error{t, "authentication failed"};
  }
  if (kind == Kind::ReauthRequired) return Error{"reauth_required", "reauthentication is required"};
  return Error{"unexpected_auth_response", "unexpected auth response: " + t};
}

Error safeRegisterError(const RegisterResponse& answer) {
  using Kind = protocol::MessageType;
  const std::string& t = answer.Type;
  const auto kind = answer.MessageKind();
  if (kind == Kind::Error || kind == Kind::RelayError) {
    if (answer.Error) return Error{answer.Error->Code, answer.Error->Message};
    return Error{t, "relay registration failed"};
  }
  if (kind == Kind::ReauthRequired) return Error{"reauth_required", "reauthentication is required"};
  return Error{"unexpected_relay_register_response", "unexpected relay_register response: " + t};
}

std::optional<Err> safeRelayError(const std::optional<Err>& err) {
  if (!err) return std::nullopt;
  // Tested first, so an error that already has a coded form keeps its code instead of being
  // reclassified below.
  if (asError(*err)) return toErr(*asError(*err));
  // is() searches the whole cause chain, so these sentinels are recognised even when wrapped in
  // further context.
  if (is(*err, relayclient::ErrReauthTokenUnavailable)) {
    return makeError("reauth_token_unavailable", "relay token refresh failed");
  }
  if (is(*err, relayclient::ErrReauthRejected)) return makeError("reauth_rejected", "relay token was rejected");
  if (is(*err, relayclient::ErrReauthGraceExpired)) {
    return makeError("token_grace_expired", "relay token reauth grace period expired");
  }
  // Anything else keeps its full text under a general code.
  return makeError("relay_failed", err->text());
}

}  // namespace quorvel::clientcore
