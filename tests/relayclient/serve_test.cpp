#include <gtest/gtest.h>

#include "harness.h"
#include "protocol/data.h"
#include "support/test_ca.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::LocalTCPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;

// The checks run in the order mode, host, port, and the first failure wins. The row {"TCP_ONLY",
// "", 0} breaks all three rules and must report the mode; {"tcp_only", "", 0} breaks two and must
// report the host. Modes are matched exactly, so neither upper case nor the short form "tcp"
// passes.
TEST(RelayOptionsTest, DefaultsAndValidationOrder) {
  struct Case {
    std::string mode, host;
    // Wide enough to hold 65536, which a 16-bit port would wrap to 0, leaving the upper bound
    // untested.
    std::int64_t port;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "127.0.0.1", 25565, ""},
      {"tcp_udp", "::1", 1, ""},
      {"udp_only", "localhost", 65535, ""},
      {"TCP_ONLY", "", 0, "unsupported protocol mode: TCP_ONLY"},
      {"tcp", "127.0.0.1", 1, "unsupported protocol mode: tcp"},
      {"tcp_only", "", 0, "local host is required"},
      {"tcp_only", "h", 0, "local port must be between 1 and 65535"},
      {"tcp_only", "h", 65536, "local port must be between 1 and 65535"},
  };
  for (const auto& c : cases) {
    RelayOptions o;
    o.ProtocolMode = c.mode;
    o.LocalHost = c.host;
    o.LocalPort = c.port;
    auto s = o.setDefaultsAndValidate();
    // An empty error marks a row that must validate.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.mode << ": " << s.error().text();
      // Only an empty mode is replaced, by "tcp_only"; an accepted mode stays as given.
      EXPECT_EQ(o.ProtocolMode, c.mode.empty() ? "tcp_only" : c.mode);
      // The row sets none of the fields below, so these are the values that validation itself
      // fills in.
      EXPECT_EQ(o.TCPReadBufferBytes, 32768);
      EXPECT_EQ(o.UDPReadBufferBytes, 65536);
      EXPECT_EQ(o.UDPDatagramMaxBytes, 1400);
      EXPECT_EQ(o.UDPSessionTimeout, 30s);
      EXPECT_EQ(o.UDPQueueMaxBytes, 262144);
      EXPECT_EQ(o.UDPQueueMaxAge, 100ms);
      EXPECT_EQ(o.DialTimeout, 5s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.error);
      EXPECT_EQ(o.TCPReadBufferBytes, 0);  // defaults only after every check passed
    }
  }
}

// GoogleTest builds a new fixture for each test, so no test sees connections left by another. The
// sessions are locals of the test body and are gone before this server is destroyed.
class ServeTest : public ::testing::Test {
 protected:
  FakeRelayServer server;
};

TEST_F(ServeTest, ControlMessagesThatDoNotEndTheSession) {
  ServedSession s(server);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendControl("heartbeat");
  s.conn->sendText(R"({"type":"relay_error","payload":{"code":"quota_warning"}})");
  s.conn->sendText(R"({"type":"error","payload":"not an error record"})");
  s.conn->sendControl("something_new", "r9");
  // A late registration answer (even one that does not decode) and a type
  // meant for the server are reported by their type, like unknown ones.
  s.conn->sendText(R"({"type":"relay_registered","payload":[1]})");
  s.conn->sendText(R"({"type":"auth","payload":{"token":"t"}})");
  s.conn->sendControl("auth_ok", "", protocol::AuthOKPayload{.ExpiresAt = 0});
  s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, 99, "peer_gone"});
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPClose));
  auto evs = s.events.snapshot();
  ASSERT_EQ(evs.size(), 8u);
  EXPECT_EQ(evs[0], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "heartbeat"}));
  EXPECT_EQ(evs[1], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "relay_error"}));
  EXPECT_EQ(evs[2], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "error"}));
  EXPECT_EQ(evs[3], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "something_new"}));
  EXPECT_EQ(evs[4], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "relay_registered"}));
  EXPECT_EQ(evs[5], (TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "auth"}));
  EXPECT_EQ(evs[6], (TCPRelayEvent{.Type = RelayEventType::Reauthenticated}));
  EXPECT_EQ(evs[7], (TCPRelayEvent{.Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 99, .Reason = "peer_gone"}));
  // None of these is answered.
  EXPECT_FALSE(s.conn->next(100ms));
  EXPECT_FALSE(s.result(0ms));
}

TEST_F(ServeTest, MessagesThatEndTheSession) {
  struct Case {
    std::string name;
    std::string text;  // control frame, or raw binary when `binary`
    bool binary;
    std::string error;
    std::vector<TCPRelayEvent> events;
  };
  std::vector<Case> cases = {
      {"grace expired",
       R"({"type":"relay_error","payload":{"code":"token_grace_expired"}})",
       false,
       "reauth grace expired",
       {}},
      {"error grace expired",
       R"({"type":"error","payload":{"code":"token_grace_expired","message":"m"}})",
       false,
       "reauth grace expired",
       {}},
      {"auth_error without payload",
       R"({"type":"auth_error"})",
       false,
       "reauth rejected: ",
       {{.Type = RelayEventType::TCPError, .Error = ""}}},
      {"auth_error with code",
       R"({"type":"auth_error","payload":{"code":"token_revoked"}})",
       false,
       "reauth rejected: token_revoked",
       {{.Type = RelayEventType::TCPError, .Error = "token_revoked"}}},
      {"auth_error bad payload",
       R"({"type":"auth_error","payload":[1]})",
       false,
       "decode error payload: json: cannot unmarshal array into value of type ErrorPayload",
       {}},
      {"reauth_required without provider",
       R"({"type":"reauth_required","payload":{"exp":1}})",
       false,
       "reauth token unavailable",
       {{.Type = RelayEventType::Control, .Reason = "reauth_required"}, {.Type = RelayEventType::TCPError, .Error = "reauth_token_unavailable"}}},
      {"reauth_required without payload",
       R"({"type":"reauth_required"})",
       false,
       "decode reauth_required payload: missing payload",
       {}},
      {"tcp_open without payload", R"({"type":"tcp_open"})", false, "decode tcp_open payload: missing payload", {}},
      {"tcp_close bad payload",
       R"({"type":"tcp_close","payload":{"stream_id":"x"}})",
       false,
       "decode tcp_close payload: json: cannot unmarshal string into field TCPClosePayload.stream_id of type uint64",
       {}},
      {"auth_ok without payload", R"({"type":"auth_ok"})", false, "decode auth_ok payload: missing payload", {}},
      {"undecodable control", R"({"type":""})", false, "decode control frame: missing type", {}},
      {"control nested 100000 deep",
       R"({"type":"tcp_open","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
       false,
       "decode control frame: json: nested deeper than 64 levels",
       {}},
      {"short data frame", "abc", true, "data frame too short: 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedSession s(server);
    ASSERT_TRUE(s.start()) << s.failure;
    if (c.binary) {
      s.conn->sendBinary(c.text);
    } else {
      s.conn->sendText(c.text);
    }
    auto result = s.result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), c.error);
    EXPECT_EQ(s.events.snapshot(), c.events);
  }
}

// Callers can tell the reasons apart with is() instead of comparing texts: the error keeps its
// identity although the server's code is added to its message.
TEST_F(ServeTest, SessionErrorsAreIdentifiable) {
  ServedSession s(server);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendText(R"({"type":"auth_error","payload":{"code":"x"}})");
  auto result = s.result();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(is(result->error(), ErrReauthRejected));
  EXPECT_FALSE(is(result->error(), ErrReauthGraceExpired));
}

// Codes 1000 and 1001 are worded as a close by the server, while 1011 and a connection lost
// without a close frame count as read failures. The session ends with an error in all four cases;
// only a cancellation ends it without one.
TEST_F(ServeTest, ServerCloseAndLostConnection) {
  struct Case {
    std::string name;
    int code;  // 0: drop without close frame
    std::string error;
  };
  std::vector<Case> cases = {
      {"normal", 1000, "relay connection closed by server: websocket: close 1000 (normal): bye"},
      {"going away", 1001, "relay connection closed by server: websocket: close 1001 (going away): bye"},
      {"internal error", 1011, "read relay message: websocket: close 1011 (internal server error): bye"},
      {"dropped", 0, "read relay message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedSession s(server);
    ASSERT_TRUE(s.start()) << s.failure;
    if (c.code) {
      s.conn->close(static_cast<std::uint16_t>(c.code), "bye");
    } else {
      s.conn->drop();
    }
    auto result = s.result();
    ASSERT_TRUE(result && !*result);
    // Only the beginning is compared, because what follows "read relay message: " after a dropped
    // connection depends on how the loss shows up.
    EXPECT_EQ(result->error().text().substr(0, c.error.size()), c.error) << result->error().text();
    if (c.code) {
      // The close code must stay reachable through the wrapping error, not just in its text. After
      // a drop there was no close frame whose code could be checked.
      auto close = as<CloseError>(result->error());
      ASSERT_TRUE(close);
      EXPECT_EQ(close->Code, c.code);
    }
  }
}

TEST_F(ServeTest, AFrameWithAReservedOpcodeEndsTheSession) {
  ServedSession s(server);
  ASSERT_TRUE(s.start()) << s.failure;
  // The explicit length of 2 is needed: built from the bare literal, the string would stop at the
  // zero byte and send only half of the frame header.
  s.conn->sendRawBytes(std::string("\x83\x00", 2));  // FIN + opcode 3, empty, unmasked
  auto result = s.result();
  ASSERT_TRUE(result && !*result);
  // rfind with position 0 can match only at the start, so this is a prefix test. The detail after
  // the prefix is left open.
  EXPECT_EQ(result->error().text().rfind("read relay message: ", 0), 0u) << result->error().text();
}

TEST_F(ServeTest, CancellationEndsQuietly) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  ServedSession::Options opts;
  opts.localPort = echo.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 1, "203.0.113.9", 40000, 0});
  ASSERT_TRUE(echo.waitAccepted(1));
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPOpen));
  // The stream is in service (its reader has carried the echo back) before
  // the cancellation: a connect still under way when the session ends is
  // given up without a word.
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "ping");
  auto echoed = s.conn->expectData();
  ASSERT_TRUE(echoed) << echoed.error().text();
  s.cancel();
  auto result = s.result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result) << result->error().text();
  // The server sees the connection drop: no close frame, no "tcp_close".
  auto ended = s.conn->waitEnded();
  EXPECT_TRUE(ended.ended);
  EXPECT_FALSE(ended.closeFrameReceived);
  EXPECT_FALSE(s.conn->next(0ms));
  // The stream's reader still reports its end.
  EXPECT_TRUE(s.events.waitFor([](const auto& evs) {
    return !evs.empty() &&
           evs.back() ==
               TCPRelayEvent{.Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 1, .Reason = "local_tcp_read_failed"};
  })) << [&] {
    std::string seen;
    for (const auto& e : s.events.snapshot()) seen += " [" + std::string(to_string(e.Type)) + " " + e.Reason + " " + e.Error + "]";
    return seen;
  }();
}

// Cancelled while several streams carry data both ways: messages already
// read when the cancellation closes the connection and the stream table must
// not turn it into an error, however the cancellation falls.
TEST_F(ServeTest, CancellationWhileStreamsCarryDataBothWays) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  const std::string chunk(16384, 'd');
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    ServedSession::Options opts;
    opts.localPort = echo.port();
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    constexpr std::uint64_t streams = 4;
    for (std::uint64_t id = 1; id <= streams; ++id) {
      s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, id, "203.0.113.9", 40000, 0});
    }
    ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPOpen, streams));
    for (int i = 0; i < 64; ++i) {
      for (std::uint64_t id = 1; id <= streams; ++id) s.conn->sendData(protocol::DataKindTCP, 7, id, chunk);
    }
    // Cancel at a different point of the transfer each round.
    for (int i = 0; i < round * 4; ++i) {
      auto back = s.conn->expectData();
      ASSERT_TRUE(back) << back.error().text();
    }
    s.cancel();
    auto result = s.result();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().text();
  }
}

TEST_F(ServeTest, ReadDeadlineStartsWithTheFirstPing) {
  ServedSession::Options opts;
  opts.seams.PingReadTimeout = 300ms;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  // Idle without pings: no deadline.
  EXPECT_FALSE(s.result(600ms));
  // Pings answered, and each one moves the deadline.
  for (int i = 0; i < 4; ++i) {
    s.conn->ping("p" + std::to_string(i));
    EXPECT_EQ(s.conn->waitPong(), "p" + std::to_string(i));
    EXPECT_FALSE(s.result(150ms));
  }
  // Data does not move it.
  s.conn->sendControl("heartbeat");
  auto result = s.result();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().text(), "read relay message: i/o timeout");
  EXPECT_TRUE(is(result->error(), ErrIOTimeout));
}

TEST_F(ServeTest, DataFramesForDisabledTransports) {
  ServedSession::Options opts;
  opts.mode = "udp_only";
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindTCP, 7, 3, "tcp bytes");
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 4, "198.51.100.1", 1234, 0});
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":4,"reason":"tcp_disabled"})");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPError, 2));
  EXPECT_EQ(s.events.snapshot(),
            (std::vector<TCPRelayEvent>{{.Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = 3, .Error = "tcp_disabled"},
                                        {.Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = 4, .Error = "tcp_disabled"}}));
  EXPECT_FALSE(s.conn->next(100ms));  // only the one "tcp_close"

  ServedSession tcpOnly(server);
  ASSERT_TRUE(tcpOnly.start()) << tcpOnly.failure;
  tcpOnly.conn->sendData(protocol::DataKindUDP, 7, 5, "udp bytes");
  ASSERT_TRUE(tcpOnly.events.waitForType(RelayEventType::TCPError));
  EXPECT_EQ(tcpOnly.events.snapshot()[0],
            (TCPRelayEvent{.Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = 5, .Error = "udp_disabled"}));
}

TEST_F(ServeTest, UDPFailuresDoNotEndTheSession) {
  // Nothing listens on the discard port: sends may fail and reads report the
  // refusal, each as an event of its own UDP session only.
  ServedSession::Options opts;
  opts.mode = "tcp_udp";
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  for (int i = 0; i < 10; ++i) s.conn->sendData(protocol::DataKindUDP, 7, 1, "datagram");
  s.conn->sendControl("heartbeat");
  EXPECT_TRUE(s.events.waitFor([](const auto& evs) {
    for (const auto& e : evs) {
      if (e == TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "heartbeat"}) return true;
    }
    return false;
  }));
  for (const auto& e : s.events.snapshot()) {
    if (e.Type == RelayEventType::TCPError) {
      EXPECT_TRUE(e.Error == "local_udp_read_failed" || e.Error == "local_udp_write_failed") << e.Error;
    }
  }
  EXPECT_FALSE(s.result(0ms));
}

// Servers that send a close frame and then skip the closing handshake: the
// session ends at once with the close frame's code, whether the server then
// resets the connection, drops it without a TLS shutdown, or keeps it open.
TEST(ServeCloseTest, CloseFrameWithoutTheClosingHandshake) {
  using After = testsupport::FakeRelayConnection::AfterClose;
  // Declared before the loop because the TLS servers hold a pointer to it and the client must
  // trust its certificate.
  testsupport::TestCA ca;
  testing::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  struct Case {
    std::string name;
    bool tls;
    // Empty sends a close frame without a status. The client reports that as 1005, a code that
    // never travels in a frame.
    std::optional<std::uint16_t> code;
    After after;
    std::string error;
    int wantCode;
  };
  const std::string normal = "relay connection closed by server: websocket: close 1000 (normal): bye";
  std::vector<Case> cases = {
      {"reset", false, 1000, After::Reset, normal, 1000},
      {"tls reset", true, 1000, After::Reset, normal, 1000},
      {"tls without shutdown", true, 1001, After::CloseSocket,
       "relay connection closed by server: websocket: close 1001 (going away): bye", 1001},
      {"kept open", false, 1000, After::KeepOpen, normal, 1000},
      {"tls kept open", true, 1011, After::KeepOpen,
       "read relay message: websocket: close 1011 (internal server error): bye", 1011},
      {"no status", false, std::nullopt, After::Reset, "read relay message: websocket: close 1005 (no status)", 1005},
      {"tls no status kept open", true, std::nullopt, After::KeepOpen,
       "read relay message: websocket: close 1005 (no status)", 1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null CA gives a plain connection.
    FakeRelayServer server(FakeRelayServer::Options{.tls = c.tls ? &ca : nullptr});
    LocalTCPServer echo(LocalTCPServer::Mode::Echo);
    ServedSession::Options opts;
    opts.localPort = echo.port();
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    if (c.after == After::KeepOpen) {
      // A stream carrying data both ways, so that writers are busy too and
      // would stall behind a closing handshake that never ends. (Before a
      // reset, the close frame must be read first, so no data there.)
      s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 1, "203.0.113.9", 40000, 0});
      ASSERT_TRUE(echo.waitAccepted(1));
      for (int i = 0; i < 20; ++i) s.conn->sendData(protocol::DataKindTCP, 7, 1, std::string(30000, 'x'));
    }
    // The reason is left out along with the code, since in a close frame the text can only follow
    // a status.
    s.conn->closeFrameThen(c.code, c.code ? "bye" : "", c.after);
    // A session that waited for the server to finish the handshake would hang in the "kept open"
    // cases and fail here.
    auto result = s.result(5s);
    ASSERT_TRUE(result) << "the session did not end";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().text(), c.error);
    auto close = as<CloseError>(result->error());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->Code, c.wantCode);
  }
}

// Event names go to logs and become the driver's status reasons: each type
// has its own name, parsing gives the type back, and nothing else parses.
TEST(RelayEventNames, RoundTripAndRejectUnknownNames) {
  const std::vector<std::pair<RelayEventType, std::string>> table = {
      {RelayEventType::TCPOpen, "tcp_open"},
      {RelayEventType::TCPClose, "tcp_close"},
      {RelayEventType::TCPError, "tcp_error"},
      {RelayEventType::TCPDataLocalToDaemon, "tcp_data_local_to_daemon"},
      {RelayEventType::TCPDataDaemonToLocal, "tcp_data_daemon_to_local"},
      {RelayEventType::UDPDatagramLocalToDaemon, "udp_datagram_local_to_daemon"},
      {RelayEventType::UDPDatagramDaemonToLocal, "udp_datagram_daemon_to_local"},
      {RelayEventType::UDPDatagramDrop, "udp_datagram_drop"},
      {RelayEventType::Control, "control"},
      {RelayEventType::ReauthStarted, "reauth_started"},
      {RelayEventType::Reauthenticated, "reauthenticated"},
      {RelayEventType::PlayerBlocked, "player_blocked"},
      {RelayEventType::UDPSessionOpen, "udp_session_open"},
      {RelayEventType::UDPSessionClose, "udp_session_close"},
      {RelayEventType::ProbeReceived, "probe_received"},
      {RelayEventType::UDPSourceUnknown, "udp_source_unknown"},
  };
  for (const auto& [type, name] : table) {
    EXPECT_EQ(to_string(type), name);
    EXPECT_EQ(parseRelayEventType(name), type) << name;
  }
  for (const char* bad : {"", "TCP_OPEN", "tcp_open ", "heartbeat", "provider_called"}) {
    EXPECT_EQ(parseRelayEventType(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quorvel::relayclient
