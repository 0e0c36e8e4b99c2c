/*
 * Tests how a session is opened: dialling the relay, directly, over TLS or through a proxy, then
 * the auth exchange and the registration of a relay. Both client calls block until they are
 * answered, so most tests run them on another thread through a future while the test thread plays
 * the relay: accept, read the request, answer, then collect the result. A dial has three outcomes
 * that the tests keep apart: an error, a response without a session when the relay refuses, and a
 * response with a live session. Environment variables are set through scoped objects before the
 * dial they are meant for.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>
#include <thread>

#include "harness.h"
#include "relayclient/session.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testsupport::FakeConnectProxy;
using testsupport::FakeRelayServer;
using testsupport::TestCA;

// Dials on a background thread while the test plays the server.
std::future<Result<Session::Dialed>> dialAsync(const std::string& url, Duration timeout = 10s,
                                               std::string token = "relay-token") {
  // The arguments are captured by value because the caller's temporaries are gone when the thread
  // runs. The async policy is needed: a deferred call would start only at get(), after the test
  // had already waited in accept() for a client that never came.
  return std::async(std::launch::async, [url, timeout, token] {
    return Session::DialAuthenticated(Context::background(), token, nullptr, timeout, url);
  });
}

TEST(HandshakeTest, EmptyTokenFailsBeforeDialling) {
  FakeRelayServer server;
  auto dialed = Session::DialAuthenticated(Context::background(), "", nullptr, 1s, server.url());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "token is required");
  // An empty token must be refused without even a TCP connection.
  EXPECT_EQ(server.tcpAccepted(), 0);
}

TEST(HandshakeTest, AuthRequestCarriesTheTokenOnlyInTheFirstMessage) {
  FakeRelayServer server;
  auto pending = dialAsync(server.url());
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->requestTarget(), "/v1/client");
  auto headers = conn->requestHeaders();
  // The token may appear in the message after the upgrade but in no header of the upgrade request,
  // where servers and proxies commonly log values.
  for (const auto& [name, value] : headers) {
    EXPECT_EQ(value.find("relay-token"), std::string::npos) << name;
  }
  EXPECT_EQ(headers.count("authorization"), 0u);
  EXPECT_EQ(headers.count("user-agent"), 0u);
  auto msg = conn->next();
  ASSERT_TRUE(msg);
  EXPECT_TRUE(msg->text);
  // Compared as exact text, so the order of the fields and the absence of further ones are fixed
  // too.
  EXPECT_EQ(msg->data, R"({"type":"auth","request_id":"auth-1","payload":{"token":"relay-token"}})");
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{.AccountID = "acc", .ExpiresAt = 1800000000});
  auto dialed = pending.get();
  ASSERT_TRUE(dialed) << dialed.error().text();
  ASSERT_TRUE(dialed->session);
  EXPECT_EQ(dialed->response.Type, "auth_ok");
  EXPECT_EQ(dialed->response.RequestID, "auth-1");
  ASSERT_TRUE(dialed->response.AuthOK);
  EXPECT_EQ(dialed->response.AuthOK->ExpiresAt, 1800000000);
}

TEST(HandshakeTest, AuthAnswers) {
  struct Case {
    std::string name;
    bool binary;
    std::string answer;
    std::string error;      // empty: no error
    std::string type;       // expected response type when no error
    std::string errorCode;  // of response.Error
    bool reauth = false;    // response.ReauthRequired present
  };
  // Three kinds of rows. A refusal that may come without a payload gives a response whose Error is
  // present with an empty code, and null counts as no payload. A reauth_required or auth_ok
  // without its payload is an error. A binary message is refused for its type, whatever it holds.
  std::vector<Case> cases = {
      {"auth_error without payload", false, R"({"type":"auth_error","request_id":"x"})", "", "auth_error", ""},
      {"auth_error null payload", false, R"({"type":"auth_error","payload":null})", "", "auth_error", ""},
      {"relay_error with code", false, R"({"type":"relay_error","payload":{"code":"plan_limit","message":"m"}})", "",
       "relay_error", "plan_limit"},
      {"error", false, R"({"type":"error","payload":{"code":"x"}})", "", "error", "x"},
      {"reauth_required", false, R"({"type":"reauth_required","payload":{"account_id":"a","exp":5}})", "",
       "reauth_required", "", true},
      {"reauth_required without payload", false, R"({"type":"reauth_required"})",
       "decode reauth_required payload: missing payload"},
      {"auth_ok without payload", false, R"({"type":"auth_ok"})", "decode auth_ok payload: missing payload"},
      {"error with bad payload", false, R"({"type":"auth_error","payload":"nope"})",
       "decode error payload: json: cannot unmarshal string into value of type ErrorPayload"},
      {"heartbeat", false, R"({"type":"heartbeat"})", "unexpected auth response type: heartbeat"},
      {"binary", true, std::string(24, '\0'), "unexpected auth websocket message type: 2"},
      {"no type", false, R"({"payload":{}})", "decode control frame: missing type"},
  };
  // One server for all rows; each dial makes a new connection, which accept() hands out.
  FakeRelayServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = dialAsync(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    if (c.binary) {
      conn->sendBinary(c.answer);
    } else {
      conn->sendText(c.answer);
    }
    auto dialed = pending.get();
    if (!c.error.empty()) {
      ASSERT_FALSE(dialed);
      EXPECT_EQ(dialed.error().text(), c.error);
    } else {
      ASSERT_TRUE(dialed) << dialed.error().text();
      // A refusal by the relay is not a failed dial: the result holds the response, and only the
      // missing session shows that there is nothing to use.
      EXPECT_FALSE(dialed->session);
      EXPECT_EQ(dialed->response.Type, c.type);
      if (c.reauth) {
        ASSERT_TRUE(dialed->response.ReauthRequired);
        EXPECT_EQ(dialed->response.ReauthRequired->ExpiresAt, 5);
      } else {
        ASSERT_TRUE(dialed->response.Error);
        EXPECT_EQ(dialed->response.Error->Code, c.errorCode);
      }
    }
    // Every answer but "auth_ok" leaves the connection closed, without a close frame.
    auto ended = conn->waitEnded();
    EXPECT_TRUE(ended.ended);
    EXPECT_FALSE(ended.closeFrameReceived);
  }
}

TEST(HandshakeTest, UnansweredAuthTimesOut) {
  FakeRelayServer server;
  auto pending = dialAsync(server.url(), 200ms);
  // The connection is accepted and kept, so the upgrade succeeds and the auth answer is the only
  // thing missing when the 200 ms run out.
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  auto dialed = pending.get();
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text(), "read auth response: i/o timeout");
  // The text gains a prefix on its way up, while the original error must stay in the chain for
  // callers that test for it.
  EXPECT_TRUE(is(dialed.error(), ErrIOTimeout));
}

TEST(HandshakeTest, ConnectFailures) {
  int port;
  {
    // The server is created only to obtain a port and is destroyed at the end of this block, which
    // leaves a port where nobody listens.
    FakeRelayServer gone;
    port = gone.port();
  }
  auto refused = Session::DialAuthenticated(Context::background(), "t", nullptr, 2s,
                                            "ws://127.0.0.1:" + std::to_string(port) + "/v1/client");
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // rest is the system's own reason for the refusal and is not fixed.
  EXPECT_EQ(refused.error().text().rfind("connect relay daemon: dial tcp 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << refused.error().text();

  auto badScheme = Session::DialAuthenticated(Context::background(), "t", nullptr, 2s, "http://127.0.0.1:1/");
  ASSERT_FALSE(badScheme);
  EXPECT_EQ(badScheme.error().text(), "connect relay daemon: malformed ws or wss URL");

  // A cancelled caller abandons the dial with the cancellation in the chain.
  auto c = Context::withCancel(Context::background());
  c.cancel();
  FakeRelayServer server;
  auto cancelled = Session::DialAuthenticated(c.ctx, "t", nullptr, 2s, server.url());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(is(cancelled.error(), ErrCanceled)) << cancelled.error().text();
}

TEST(HandshakeTest, RegisterAnswers) {
  struct Case {
    std::string name;
    bool binary;
    std::string answer;
    std::string error;
    std::string type;
  };
  // The accepted answers differ from those to "auth": an auth_error is unexpected at this stage,
  // while relay_error and reauth_required are handled as before. A registration without its
  // payload is an error, as there would be no relay id to work with.
  std::vector<Case> cases = {
      {"registered", false,
       R"({"type":"relay_registered","request_id":"relay-1","payload":{"relay_id":7,"public_host":"h","public_port":20001,"protocol_mode":"tcp_udp"}})",
       "", "relay_registered"},
      {"relay_error without payload", false, R"({"type":"relay_error"})", "", "relay_error"},
      {"reauth_required", false, R"({"type":"reauth_required","payload":{"exp":9}})", "", "reauth_required"},
      {"reauth_required without payload", false, R"({"type":"reauth_required"})",
       "decode reauth_required payload: missing payload"},
      {"registered without payload", false, R"({"type":"relay_registered"})",
       "decode relay_registered payload: missing payload"},
      {"heartbeat", false, R"({"type":"heartbeat"})", "unexpected relay_register response type: heartbeat"},
      {"auth_error", false, R"({"type":"auth_error"})", "unexpected relay_register response type: auth_error"},
      {"binary", true, "xx", "unexpected relay_register websocket message type: 2"},
  };
  FakeRelayServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pending = dialAsync(server.url());
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->expectControl("auth"));
    conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
    auto dialed = pending.get();
    ASSERT_TRUE(dialed && dialed->session);
    // The lambda refers to dialed, which must outlive the call. The future is declared after it
    // and is destroyed first, waiting for the thread even when an ASSERT leaves the loop early.
    auto reg = std::async(std::launch::async,
                          [&] { return dialed->session->RegisterRelay("", "::1", 25565, "tcp_udp", 10001); });
    auto request = conn->next();
    ASSERT_TRUE(request);
    // The empty first argument leaves no trace in the request, and the IPv6 address is sent
    // without brackets.
    EXPECT_EQ(
        request->data,
        R"({"type":"relay_register","request_id":"relay-1","payload":{"local_host":"::1","local_port":25565,"protocol_mode":"tcp_udp","public_port":10001}})");
    if (c.binary) {
      conn->sendBinary(c.answer);
    } else {
      conn->sendText(c.answer);
    }
    auto answer = reg.get();
    if (!c.error.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), c.error);
      // A row that expects an error has no type to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->Type, c.type);
    if (c.type == "relay_registered") {
      ASSERT_TRUE(answer->Registered);
      EXPECT_EQ(answer->Registered->RelayID, 7u);
      EXPECT_EQ(answer->Registered->PublicPort, 20001);
    } else if (c.type == "relay_error") {
      // As with auth, a relay_error without a payload still fills Error, with an empty code.
      ASSERT_TRUE(answer->Error);
      EXPECT_EQ(answer->Error->Code, "");
    } else {
      ASSERT_TRUE(answer->ReauthRequired);
      EXPECT_EQ(answer->ReauthRequired->ExpiresAt, 9);
    }
  }
}

// A relay that never answers: the caller's cancellation ends the waiting
// read of either handshake answer at once, not when the (hour-long) timeout
// passes.
TEST(HandshakeTest, CancellingEndsAHandshakeReadOfASilentRelay) {
  for (bool duringRegister : {false, true}) {
    SCOPED_TRACE(duringRegister ? "register" : "auth");
    FakeRelayServer server;
    auto c = Context::withCancel(Context::background());
    auto pending = std::async(std::launch::async, [&] {
      // With an hour as the timeout, only the cancellation can end the read within the 60 seconds
      // waited below.
      auto dialed = Session::DialAuthenticated(c.ctx, "relay-token", nullptr, 1h, server.url());
      // In the auth round a dial that succeeds returns an empty Status, which counts as success
      // and fails the check on ended further down.
      if (!dialed || !duringRegister) return dialed ? Status{} : Status(fail(dialed.error()));
      if (!dialed->session) return Status(fail("refused"));
      auto answer = dialed->session->RegisterRelay("", "127.0.0.1", 1, "tcp_only", 0);
      return answer ? Status{} : Status(fail(answer.error()));
    });
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    // Receiving the request shows that the client has sent it and has nothing left to do but read
    // the answer. Cancelling earlier could hit the dial or the upgrade and test something else.
    ASSERT_TRUE(conn->expectControl("auth"));
    if (duringRegister) {
      conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
      ASSERT_TRUE(conn->expectControl("relay_register"));
    }
    c.cancel();
    if (pending.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits for the relay";
      // Dropping the connection ends the stuck read, so the get() below returns now and not after
      // an hour.
      conn->drop();
    }
    Status ended = pending.get();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(is(ended.error(), ErrCanceled)) << ended.error().text();
    EXPECT_TRUE(conn->waitEnded().ended);
  }
}

TEST(HandshakeTest, UnansweredRegisterTimesOutAndLeavesTheConnectionOpen) {
  FakeRelayServer server;
  auto pending = dialAsync(server.url(), 200ms);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->expectControl("auth"));
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
  auto dialed = pending.get();
  ASSERT_TRUE(dialed && dialed->session);
  // The request is sent but never read or answered by the test. The session outlives the failed
  // call, and it is the caller who closes it below.
  auto answer = dialed->session->RegisterRelay("", "127.0.0.1", 1, "tcp_only", 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "read relay_register response: i/o timeout");
  dialed->session->Close();
  EXPECT_TRUE(conn->waitEnded().ended);
}

TEST(HandshakeTest, TLSWithTheTestAuthority) {
  TestCA ca({"localhost"}, {});
  // OpenSSL takes its trusted certificates from the file this variable names. It has to be set
  // before the dial and stay set until the dial is over, which the scope of the object ensures.
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  FakeRelayServer server(FakeRelayServer::Options{.tls = &ca});
  // The host in the URL has to be the name in the certificate; the default address would not match
  // it.
  auto pending = dialAsync(server.url("localhost"));
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->tlsServerName(), "localhost");
  ASSERT_TRUE(conn->expectControl("auth"));
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
  auto dialed = pending.get();
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_TRUE(dialed->session);
}

TEST(HandshakeTest, TLSRefusesAWrongHostName) {
  // The authority is trusted in this test, so the name is the only thing wrong: the certificate is
  // for relay.test and the URL says localhost.
  TestCA ca({"relay.test"}, {});
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  FakeRelayServer server(FakeRelayServer::Options{.tls = &ca});
  auto dialed = Session::DialAuthenticated(Context::background(), "t", nullptr, 5s, server.url("localhost"));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text().rfind("connect relay daemon: tls: ", 0), 0u) << dialed.error().text();
  // The server notices the refused handshake on its own thread.
  for (int i = 0; i < 500 && server.handshakeFailures() == 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls up to 500 times, 10 ms apart, for about 5 seconds. A count of exactly 1
  // also shows that the client did not try again.
  EXPECT_EQ(server.handshakeFailures(), 1);
}

TEST(HandshakeTest, TLSRefusesAnUnknownAuthority) {
  TestCA ca({"localhost"}, {});
  // Both authorities issue for localhost, so the name matches and only the issuer is unknown to
  // the client.
  TestCA other({"localhost"}, {});
  ScopedEnv trust("SSL_CERT_FILE", other.caFile());
  FakeRelayServer server(FakeRelayServer::Options{.tls = &ca});
  auto dialed = Session::DialAuthenticated(Context::background(), "t", nullptr, 5s, server.url("localhost"));
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().text().rfind("connect relay daemon: tls: ", 0), 0u) << dialed.error().text();
}

TEST(HandshakeTest, ThroughAConnectProxy) {
  TestCA ca({"relay.test"}, {});
  ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  FakeRelayServer server(FakeRelayServer::Options{.tls = &ca});
  FakeConnectProxy proxy;
  ScopedEnv httpsProxy("https_proxy", proxy.url());
  // Neither entry covers relay.test: example.org is another host, and the name does not end in
  // .other.test. The list is consulted and the proxy still used.
  ScopedEnv noProxy("NO_PROXY", "example.org,.other.test");
  // relay.test resolves nowhere: only the proxy can reach it.
  std::string url = "wss://relay.test:" + std::to_string(server.port()) + "/v1/client";
  auto pending = dialAsync(url);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  // The server sees the name of the relay and not of the proxy, as TLS runs inside the tunnel
  // between client and relay.
  EXPECT_EQ(conn->tlsServerName(), "relay.test");
  ASSERT_TRUE(conn->expectControl("auth"));
  conn->sendControl("auth_ok", "auth-1", protocol::AuthOKPayload{});
  auto dialed = pending.get();
  ASSERT_TRUE(dialed) << dialed.error().text();
  EXPECT_TRUE(dialed->session);
  // The proxy is asked once, and by name: the client must not try to resolve the host itself.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"relay.test:" + std::to_string(server.port())});
}

TEST(HandshakeTest, NoProxyAndLoopbackBypassTheProxy) {
  FakeConnectProxy proxy;
  // The proxy named here works, so a dial that went through it would succeed and be noticed only
  // by the list of targets.
  ScopedEnv httpProxy("http_proxy", proxy.url());
  FakeRelayServer server;
  auto pending = dialAsync(server.url());  // 127.0.0.1: never proxied
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->expectControl("auth"));
  conn->sendControl("auth_error", "auth-1");
  // A refusal is enough for this test: the dial still yields a response, which proves that the
  // relay was reached.
  ASSERT_TRUE(pending.get());
  EXPECT_TRUE(proxy.targets().empty());
}

}  // namespace
}  // namespace quorvel::relayclient
