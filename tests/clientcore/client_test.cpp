/*
 * Tests the relay client from its constructor checks to a whole publication. The first tests call
 * the translation functions directly: internal relay events become public events, and server
 * answers or wrapped errors become a code with a message for the user. The later ones run Serve on
 * its own thread against a fake relay server, and the test plays the server's side step by step:
 * accept, auth, relay_register, then whatever ends the session. The order matters, since the same
 * server message gives a different error before and after registration. Serve's result and the
 * recorded events are then compared with exact values.
 */
#include "clientcore/client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "relayclient/types.h"
#include "support/fake_relay_server.h"

namespace quorvel::clientcore {
namespace {

using namespace std::chrono_literals;
using relayclient::RelayEventType;
using relayclient::TCPRelayEvent;
using testsupport::FakeRelayServer;

// The registration test compares the relay_register JSON with these values literally, so a change
// here must be made there too. The public port asked for, 10001, differs from the 20001 the fake
// server grants, which shows which of the two is published.
config::Config configFor(const std::string& url) {
  config::Config c;
  c.Relay.URL = url;
  c.Relay.LocalHost = "127.0.0.1";
  c.Relay.LocalPort = 25565;
  c.Relay.ProtocolMode = "tcp_udp";
  c.Relay.PublicPort = 10001;
  return c;
}

// A Status is true on success, so a success fails the test here and yields a blank Error. An error
// without a code does the same through value_or, so the caller's comparison goes on with a blank
// value instead of reading an empty optional.
Error codedOf(const Status& s) {
  EXPECT_FALSE(s);
  if (s) return {};
  auto e = asError(s.error());
  EXPECT_TRUE(e) << s.error().text();
  return e.value_or(Error{});
}

TEST(DriverNewTest, Checks) {
  config::Config bad;
  bad.Relay.LocalPort = 0;
  // Both the token and the port are wrong here, and the token is reported: it is checked before
  // the configuration.
  auto noToken = Client::New(bad, "", nullptr, 0s, 0s);
  ASSERT_FALSE(noToken);
  EXPECT_EQ(asError(noToken.error()), (Error{"token_required", "token is required"}));

  auto badConfig = Client::New(bad, "t", nullptr, 0s, 0s);
  ASSERT_FALSE(badConfig);
  EXPECT_EQ(asError(badConfig.error()), (Error{"bad_config", "relay.local_port must be between 1 and 65535"}));

  // The last two arguments are the renewal skew and the timeout. A negative timeout is replaced by
  // the default of 10 seconds, and a default configuration with no token provider is accepted.
  auto ok = Client::New(config::Config{}, "t", nullptr, 0s, -1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->timeout(), relayclient::Duration(10s));
}

TEST(PublicEventTest, MapsEveryEventType) {
  RelayInfo info{"relay.test", 20001, "tcp_udp", "127.0.0.1", 25565};
  struct Case {
    TCPRelayEvent in;
    Event out;
  };
  // Each case pairs an internal event with its public form; the relay info is filled in by the
  // loop below. The mapping is not always field by field. Blocked and probe events carry the
  // protocol in Reason, which moves to Protocol and leaves Reason unset. For an unknown UDP source
  // and the two reauth events the type itself becomes the Reason of a Status event, while a
  // Control event passes its own Reason through. Data events turn their type into a protocol and a
  // direction as seen from the relay.
  std::vector<Case> cases = {
      {{.Type = RelayEventType::TCPOpen, .RelayID = 1, .StreamID = 2, .SourceAddress = "203.0.113.1", .SourcePort = 5},
       {.Kind = clientcore::EventKind::ConnectionOpened,
        .Protocol = "tcp",
        .SourceAddress = "203.0.113.1",
        .SourcePort = 5,
        .RelayID = 1,
        .StreamID = 2}},
      {{.Type = RelayEventType::TCPClose, .RelayID = 1, .StreamID = 2, .Reason = "local_tcp_closed"},
       {.Kind = clientcore::EventKind::ConnectionClosed,
        .Protocol = "tcp",
        .Reason = "local_tcp_closed",
        .RelayID = 1,
        .StreamID = 2}},
      {{.Type = RelayEventType::TCPDataLocalToDaemon, .Bytes = 10},
       {.Kind = clientcore::EventKind::Transfer, .Protocol = "tcp", .Direction = "local_to_relay", .Bytes = 10}},
      {{.Type = RelayEventType::TCPDataDaemonToLocal, .Bytes = 11},
       {.Kind = clientcore::EventKind::Transfer, .Protocol = "tcp", .Direction = "relay_to_local", .Bytes = 11}},
      {{.Type = RelayEventType::UDPDatagramLocalToDaemon, .Bytes = 12},
       {.Kind = clientcore::EventKind::Transfer, .Protocol = "udp", .Direction = "local_to_relay", .Bytes = 12}},
      {{.Type = RelayEventType::UDPDatagramDaemonToLocal, .Bytes = 13},
       {.Kind = clientcore::EventKind::Transfer, .Protocol = "udp", .Direction = "relay_to_local", .Bytes = 13}},
      {{.Type = RelayEventType::UDPDatagramDrop, .Bytes = 1500, .Reason = "udp_datagram_too_large"},
       {.Kind = clientcore::EventKind::Drop, .Protocol = "udp", .Bytes = 1500, .Reason = "udp_datagram_too_large"}},
      {{.Type = RelayEventType::UDPDatagramDaemonToLocal, .RelayID = 4, .StreamID = 5, .Bytes = 6},
       {.Kind = clientcore::EventKind::Transfer,
        .Protocol = "udp",
        .Direction = "relay_to_local",
        .Bytes = 6,
        .RelayID = 4,
        .StreamID = 5}},
      {{.Type = RelayEventType::UDPSessionOpen,
        .RelayID = 4,
        .StreamID = 5,
        .SourceAddress = "2001:db8::9",
        .SourcePort = 19132},
       {.Kind = clientcore::EventKind::ConnectionOpened,
        .Protocol = "udp",
        .SourceAddress = "2001:db8::9",
        .SourcePort = 19132,
        .RelayID = 4,
        .StreamID = 5}},
      {{.Type = RelayEventType::UDPSessionClose, .RelayID = 4, .StreamID = 5, .Reason = "idle"},
       {.Kind = clientcore::EventKind::ConnectionClosed,
        .Protocol = "udp",
        .Reason = "idle",
        .RelayID = 4,
        .StreamID = 5}},
      {{.Type = RelayEventType::PlayerBlocked,
        .RelayID = 1,
        .StreamID = 3,
        .Reason = "tcp",
        .SourceAddress = "198.51.100.7",
        .SourcePort = 4000},
       {.Kind = clientcore::EventKind::Blocked,
        .Protocol = "tcp",
        .SourceAddress = "198.51.100.7",
        .SourcePort = 4000,
        .RelayID = 1,
        .StreamID = 3}},
      {{.Type = RelayEventType::ProbeReceived, .RelayID = 1, .StreamID = 8, .Reason = "udp"},
       {.Kind = clientcore::EventKind::Probe, .Protocol = "udp", .RelayID = 1, .StreamID = 8}},
      {{.Type = RelayEventType::UDPSourceUnknown, .RelayID = 1, .StreamID = 9},
       {.Kind = clientcore::EventKind::Status, .Reason = "udp_source_unknown", .RelayID = 1, .StreamID = 9}},
      {{.Type = RelayEventType::ReauthStarted}, {.Kind = clientcore::EventKind::Status, .Reason = "reauth_started"}},
      {{.Type = RelayEventType::Reauthenticated}, {.Kind = clientcore::EventKind::Status, .Reason = "reauthenticated"}},
      {{.Type = RelayEventType::Control, .Reason = "heartbeat"},
       {.Kind = clientcore::EventKind::Status, .Reason = "heartbeat"}},
      {{.Type = RelayEventType::Control, .Reason = "r"}, {.Kind = clientcore::EventKind::Status, .Reason = "r"}},
      // A local failure's cause goes along, for the local server check.
      {{.Type = RelayEventType::TCPError,
        .RelayID = 3,
        .StreamID = 4,
        .Reason = "connection_refused",
        .Error = "local_tcp_unavailable"},
       {.Kind = clientcore::EventKind::Error,
        .Reason = "connection_refused",
        .Code = "local_tcp_unavailable",
        .Message = "local server is not reachable",
        .RelayID = 3,
        .StreamID = 4}},
  };
  struct ErrorCase {
    std::string code, message;
  };
  // Several codes share one message, so the code is what tells them apart. A code with no message
  // of its own, such as tcp_disabled, gets the general "relay connection error" but still reaches
  // the public event unchanged.
  for (const auto& e : std::vector<ErrorCase>{
           {"auth_failed", "relay token was rejected"},
           {"token_expired", "relay token was rejected"},
           {"reauth_rejected", "relay token was rejected"},
           {"reauth_token_failed", "relay token refresh failed"},
           {"reauth_token_unavailable", "relay token refresh failed"},
           {"unknown_tcp_stream", "connection was no longer available"},
           {"tcp_data_send_failed", "relay connection failed while sending data"},
           {"udp_data_send_failed", "relay connection failed while sending UDP data"},
           {"local_tcp_unavailable", "local server is not reachable"},
           {"local_tcp_read_failed", "local server connection failed"},
           {"local_tcp_write_failed", "local server connection failed"},
           {"local_udp_unavailable", "local UDP server is not reachable"},
           {"local_udp_read_failed", "local UDP server connection failed"},
           {"local_udp_write_failed", "local UDP server connection failed"},
           {"udp_datagram_too_large", "UDP datagram exceeded the 1400 byte limit"},
           {"tcp_disabled", "relay connection error"},
           {"", "relay connection error"},
       }) {
    // These join the table above, so each code is also checked for keeping its relay and stream
    // numbers.
    cases.push_back({{.Type = RelayEventType::TCPError, .RelayID = 3, .StreamID = 4, .Error = e.code},
                     {.Kind = clientcore::EventKind::Error,
                      .Code = e.code,
                      .Message = e.message,
                      .RelayID = 3,
                      .StreamID = 4}});
  }
  // The same info goes into publicEvent and into the expected event, so an event published without
  // its relay fails the comparison.
  for (auto& c : cases) {
    c.out.Relay = info;
    EXPECT_EQ(publicEvent(info, c.in), c.out) << to_string(c.in.Type) << " " << c.in.Error;
  }
}

TEST(SafeErrorTest, AuthAndRegisterAnswers) {
  using relayclient::AuthResponse;
  using relayclient::RegisterResponse;
  // A payload from the server is passed on as it stands, code and message both. Fallback texts are
  // used when there is no payload.
  protocol::ErrorPayload payload{"plan_limit", "too many relays"};
  EXPECT_EQ(safeAuthError(AuthResponse{.Type = "auth_error", .Error = payload}),
            (Error{"plan_limit", "too many relays"}));
  // The choice depends on whether a payload is present, not on what it holds: one with no fields
  // set still wins over the fallback.
  EXPECT_EQ(safeAuthError(AuthResponse{.Type = "error", .Error = protocol::ErrorPayload{}}), (Error{"", ""}));
  // With no payload the message type serves as the code, next to a fixed text.
  EXPECT_EQ(safeAuthError(AuthResponse{.Type = "relay_error"}), (Error{"relay_error", "authentication failed"}));
  EXPECT_EQ(safeAuthError(AuthResponse{.Type = "reauth_required"}),
            (Error{"reauth_required", "reauthentication is required"}));
  // A type that is no answer to auth gets a code of its own, and the type moves into the message.
  EXPECT_EQ(safeAuthError(AuthResponse{.Type = "heartbeat"}),
            (Error{"unexpected_auth_response", "unexpected auth response: heartbeat"}));

  EXPECT_EQ(safeRegisterError(RegisterResponse{.Type = "relay_error", .Error = payload}),
            (Error{"plan_limit", "too many relays"}));
  EXPECT_EQ(safeRegisterError(RegisterResponse{.Type = "error"}), (Error{"error", "relay registration failed"}));
  EXPECT_EQ(safeRegisterError(RegisterResponse{.Type = "reauth_required"}),
            (Error{"reauth_required", "reauthentication is required"}));
  // auth_error is a normal refusal during auth but unexpected here, so the two functions must not
  // share one list of types.
  EXPECT_EQ(safeRegisterError(RegisterResponse{.Type = "auth_error"}),
            (Error{"unexpected_relay_register_response", "unexpected relay_register response: auth_error"}));
}

TEST(SafeErrorTest, RelayErrors) {
  // No error in gives no error out, so a session that ended normally is not turned into a failure.
  EXPECT_FALSE(safeRelayError(std::nullopt));
  struct Case {
    Err in;
    Error out;
  };
  // The known causes are found through layers of wrapping: ErrReauthTokenUnavailable sits two
  // levels deep and is still recognised. An error that already has a code keeps its code and
  // message and loses the wrapper's text. An error that matches nothing becomes relay_failed with
  // its full text, wrapping included.
  std::vector<Case> cases = {
      {Err::Wrap("x", makeError("already_coded", "m")), {"already_coded", "m"}},
      {Err::Wrap("a", Err::Wrap("b", relayclient::ErrReauthTokenUnavailable)),
       {"reauth_token_unavailable", "relay token refresh failed"}},
      {Err::WithCause("reauth rejected: code", relayclient::ErrReauthRejected),
       {"reauth_rejected", "relay token was rejected"}},
      {relayclient::ErrReauthGraceExpired, {"token_grace_expired", "relay token reauth grace period expired"}},
      {Err::Wrap("read relay message", Err::New("unexpected EOF")),
       {"relay_failed", "read relay message: unexpected EOF"}},
  };
  for (const auto& c : cases) {
    auto coded = safeRelayError(c.in);
    ASSERT_TRUE(coded);
    EXPECT_EQ(asError(*coded), c.out) << c.in.text();
  }
}

// Runs Serve on a thread, recording public events.
class ServeRun {
 public:
  // The thread starts in the constructor's body, when the members declared after result_ are
  // already built; starting it from the initialiser list would let the callback use a mutex that
  // does not exist yet. The 2 second timeout is shorter than the client's default, so a stuck
  // handshake fails sooner.
  explicit ServeRun(const std::string& url, std::string token = "tok", relayclient::TokenProvider provider = nullptr,
                    relayclient::Duration skew = 0s) {
    auto c = Client::New(configFor(url), std::move(token), std::move(provider), skew, 2s);
    EXPECT_TRUE(c);
    client_ = std::move(*c);
    auto cc = Context::withCancel(Context::background());
    ctx_ = cc.ctx;
    cancel = cc.cancel;
    // launch::async forces a thread of its own. With the default policy the call could be deferred
    // until result() asks for it, and the test would wait in accept() for a client that never
    // connects.
    result_ = std::async(std::launch::async, [this] {
      return client_->Serve(ctx_, [this](Event e) {
        // The callback runs outside the test's thread, so events_ is touched only under the lock.
        std::lock_guard lock(mu_);
        events_.push_back(std::move(e));
        cv_.notify_all();
      });
    });
  }
  // The thread uses this object's members, so it must end before they are destroyed. Cancelling
  // first lets Serve return even when a failed ASSERT left the test early.
  ~ServeRun() {
    cancel();
    // After result() the future is no longer valid, and waiting on it then would be undefined
    // behaviour.
    if (result_.valid()) result_.wait();
  }
  // Blocks until Serve returns. Call it at most once, because get() gives up the shared state.
  Status result() { return result_.get(); }
  bool waitEvents(std::size_t n) {
    std::unique_lock lock(mu_);
    // The condition is tested before sleeping, so events that came in earlier count. After 10
    // seconds it returns false, and a missing event fails the test instead of hanging it.
    return cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can compare it while Serve is still adding
    // events.
    return events_;
  }
  // Public so that a test can end the session itself; the destructor calls it again, which does no
  // harm.
  CancelFunc cancel;

 private:
  std::unique_ptr<Client> client_;
  Context ctx_;
  std::future<Status> result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

TEST(DriverServeTest, ConnectAndAuthFailures) {
  FakeRelayServer server;
  {
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    // The server's own code and message come out of Serve unchanged.
    conn->sendControl("auth_error", "auth-1", protocol::ErrorPayload{"token_expired", "expired"});
    EXPECT_EQ(codedOf(run.result()), (Error{"token_expired", "expired"}));
  }
  {
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    conn->sendControl("reauth_required", "auth-1", protocol::ReauthRequiredPayload{});
    EXPECT_EQ(codedOf(run.result()), (Error{"reauth_required", "reauthentication is required"}));
  }
  {
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    // A heartbeat in place of an auth answer fails as a connection error. The code and wording
    // differ from those safeAuthError gives for the same type when called directly.
    conn->sendControl("heartbeat");
    auto e = codedOf(run.result());
    EXPECT_EQ(e.Code, "relay_connection_failed");
    EXPECT_EQ(e.Message, "unexpected auth response type: heartbeat");
  }
}

TEST(DriverServeTest, RefusedConnection) {
  std::string url;
  {
    // The server lives just long enough to get a port. Once it is destroyed nothing should listen
    // there, so the dial is refused.
    FakeRelayServer gone;
    url = gone.url();
  }
  ServeRun run(url);
  auto e = codedOf(run.result());
  EXPECT_EQ(e.Code, "relay_connection_failed");
  // rfind with position 0 is a starts-with test. The rest of the message holds the port and the
  // system's own error text, which vary.
  EXPECT_EQ(e.Message.rfind("connect relay daemon: dial tcp 127.0.0.1:", 0), 0u) << e.Message;
  // A failure before the relay is up is reported by Serve's result alone, with no event.
  EXPECT_TRUE(run.events().empty());
}

TEST(DriverServeTest, RegistrationFailures) {
  FakeRelayServer server;
  {
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
    auto reg = conn->expectControl("relay_register");
    ASSERT_TRUE(reg);
    // The comparison is on the raw text, so field names, their order and the absence of spaces are
    // all fixed by this line.
    EXPECT_EQ(reg->Payload,
              R"({"local_host":"127.0.0.1","local_port":25565,"protocol_mode":"tcp_udp","public_port":10001})");
    conn->sendControl("relay_error", "relay-1", protocol::ErrorPayload{"port_taken", "port in use"});
    EXPECT_EQ(codedOf(run.result()), (Error{"port_taken", "port in use"}));
    EXPECT_TRUE(conn->waitEnded().ended);  // the driver closed the session
  }
  {
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
    ASSERT_TRUE(conn->expectControl("relay_register"));
    // The connection is lost while the client waits for the registration answer. The result is a
    // fixed text with no detail from the transport.
    conn->drop();
    EXPECT_EQ(codedOf(run.result()), (Error{"relay_register_failed", "relay registration failed"}));
  }
}

TEST(DriverServeTest, PublicationFromStartToCancellation) {
  FakeRelayServer server;
  ServeRun run(server.url());
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->expectControl("auth"));
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{.ExpiresAt = 1800000000});
  ASSERT_TRUE(conn->expectControl("relay_register"));
  // The server grants tcp_only although the configuration asked for tcp_udp.
  conn->sendControl("relay_registered", "relay-1",
                    protocol::RelayRegisteredPayload{7, "relay.test", 20001, "tcp_only"});
  conn->sendControl("heartbeat");
  ASSERT_TRUE(run.waitEvents(2));
  // Host, public port and protocol mode come from the server's answer; the local address comes
  // from the configuration.
  RelayInfo info{"relay.test", 20001, "tcp_only", "127.0.0.1", 25565};
  // RelayStarted must come before anything else, and the heartbeat follows as a Status event.
  EXPECT_EQ(run.events(),
            (std::vector<Event>{{.Kind = clientcore::EventKind::RelayStarted, .Relay = info},
                                {.Kind = clientcore::EventKind::Status, .Relay = info, .Reason = "heartbeat"}}));
  run.cancel();
  // Ending by cancellation counts as success, not as an error.
  EXPECT_TRUE(run.result());
  auto ended = conn->waitEnded();
  EXPECT_TRUE(ended.ended);
  // Cancelling ends the connection without a websocket close frame.
  EXPECT_FALSE(ended.closeFrameReceived);
}

TEST(DriverServeTest, TokenProviderExpiryAndSkewReachTheSession) {
  // With a skew longer than the token's remaining hour, the session renews at
  // once with a token from the driver's provider.
  FakeRelayServer server;
  // The first auth uses "tok" and the provider returns "fresh", so the token seen in the second
  // auth shows where it came from.
  ServeRun run(
      server.url(), "tok", [](const Context&) -> Result<std::string> { return std::string("fresh"); }, 2h);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->expectControl("auth"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Expiry is 3600 seconds away and the skew is 7200, so the renewal was due an hour ago. The real
  // clock is needed because the session compares the expiry with the current time.
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{.ExpiresAt = now + 3600});
  ASSERT_TRUE(conn->expectControl("relay_register"));
  conn->sendControl("relay_registered", "relay-1",
                    protocol::RelayRegisteredPayload{7, "relay.test", 20001, "tcp_only"});
  auto renewal = conn->expectControl("auth");
  ASSERT_TRUE(renewal) << renewal.error().text();
  // The renewal has a request ID of its own, which sets it apart from the first auth, answered as
  // auth-1.
  EXPECT_EQ(renewal->RequestID, "auth-refresh-1");
  auto payload = protocol::DecodePayload<protocol::AuthPayload>(renewal->Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Token, "fresh");
}

TEST(DriverServeTest, ServingErrorsAreCoded) {
  struct Case {
    std::string name;
    std::function<void(testsupport::FakeRelayConnection&)> act;
    Error want;  // empty message: prefix check on code only
  };
  // Each case breaks a session that is already registered. An auth_error now means a rejected
  // renewal, and the server's code "bad" is replaced, whereas during the first auth it would be
  // passed on. ServeRun gives no token provider here, so reauth_required cannot be met and ends
  // the session. A close with status 1001 matches no known cause and becomes relay_failed with the
  // full text.
  std::vector<Case> cases = {
      {"rejected",
       [](auto& c) {
         c.sendControl("auth_error", "", protocol::ErrorPayload{"bad", ""});
       },
       {"reauth_rejected", "relay token was rejected"}},
      {"grace",
       [](auto& c) {
         c.sendControl("relay_error", "", protocol::ErrorPayload{"token_grace_expired", ""});
       },
       {"token_grace_expired", "relay token reauth grace period expired"}},
      {"no provider",
       [](auto& c) { c.sendControl("reauth_required", "", protocol::ReauthRequiredPayload{}); },
       {"reauth_token_unavailable", "relay token refresh failed"}},
      {"going away",
       [](auto& c) { c.close(1001); },
       {"relay_failed", "relay connection closed by server: websocket: close 1001 (going away)"}},
  };
  FakeRelayServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRun run(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
    ASSERT_TRUE(conn->expectControl("relay_register"));
    conn->sendControl("relay_registered", "relay-1", protocol::RelayRegisteredPayload{7, "h", 1, "tcp_udp"});
    // Waits for the RelayStarted event, so that the failure falls into the serving phase and not
    // into registration.
    ASSERT_TRUE(run.waitEvents(1));
    c.act(*conn);
    // Code and message are both compared.
    EXPECT_EQ(codedOf(run.result()), c.want);
  }
}

// The kind names reach logs and the app's messages: each kind has its own
// name, parsing gives the kind back, and nothing else parses.
TEST(EventKindNames, RoundTripAndRejectUnknownNames) {
  // A new kind needs a row here; the loop checks just the kinds listed.
  const std::vector<std::pair<EventKind, std::string>> table = {
      {EventKind::RelayStarted, "relay_started"},
      {EventKind::ConnectionOpened, "connection_opened"},
      {EventKind::ConnectionClosed, "connection_closed"},
      {EventKind::Transfer, "transfer"},
      {EventKind::Drop, "drop"},
      {EventKind::Error, "error"},
      {EventKind::Status, "status"},
      {EventKind::Blocked, "blocked"},
      {EventKind::Probe, "probe"},
  };
  for (const auto& [kind, name] : table) {
    EXPECT_EQ(to_string(kind), name);
    EXPECT_EQ(parseEventKind(name), kind) << name;
  }
  // Matching is exact: a capital letter, a trailing space or only the first part of a name is
  // refused.
  for (const char* bad : {"", "Status", "status ", "tcp_open", "connection"}) {
    EXPECT_EQ(parseEventKind(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvel::clientcore
