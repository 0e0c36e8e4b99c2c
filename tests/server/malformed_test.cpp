// Bad input on the relay endpoint and the HTTP listener: each bad
// connection is answered or closed, the service keeps serving a good
// publication meanwhile, and no listener or connection is left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "harness.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

// Drives a running service over raw WebSocket and TCP with broken, oversized and random input. The
// fixture starts the service with one healthy publication, and the tests open further connections
// beside it. Bad frames come from dataFrame, which lets the declared length differ from the
// payload. The tests that expect connections to be cut finish by waiting until the service's
// counters are back to that one publication and then sending traffic through it, so a leak and
// collateral damage both show up.
std::string dataFrame(std::uint8_t version, std::uint8_t kind, std::uint64_t relay, std::uint64_t stream,
                      std::uint32_t declared, const std::string& payload) {
  // Header layout: version at byte 0, kind at 1, bytes 2 and 3 left zero, relay at 4 to 11, stream
  // at 12 to 19, declared length at 20 to 23. Numbers are big-endian, so the loops fill from the
  // last byte back: relay 999 (0x03e7) puts 0xe7 at byte 11 and 0x03 at byte 10.
  std::string f(24, '\0');
  f[0] = static_cast<char>(version);
  f[1] = static_cast<char>(kind);
  for (int i = 0; i < 8; ++i) f[static_cast<std::size_t>(11 - i)] = static_cast<char>((relay >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) f[static_cast<std::size_t>(19 - i)] = static_cast<char>((stream >> (8 * i)) & 0xff);
  for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(23 - i)] = static_cast<char>((declared >> (8 * i)) & 0xff);
  return f + payload;
}

// googletest builds a fresh fixture for each test, so a service harmed by one test is not carried
// into the next.
class MalformedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = testOptions();
    o.UsersFile = users.path;
    // Short, so that the silent peer is cut well within the 10 seconds its test waits.
    o.HandshakeTimeout = 2s;
    svc = startService(o);
    account = signIn(*svc, kStandardEmail, "standard-pass");
    token = relayToken(*account);
    good = std::make_unique<Publication>(*svc, token, echo.port(), "tcp_udp");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs without the
    // good publication. The public port is read after this wait.
    ASSERT_TRUE(good->waitStarted());
    goodPort = static_cast<std::uint16_t>(good->publicPort());
  }

  // The good publication still carries both protocols.
  void expectGoodStillServes() {
    TcpConn c(goodPort);
    std::string d = randomBytes(10000, 99);
    ASSERT_TRUE(c.sendAll(d));
    EXPECT_EQ(c.recvN(d.size()), d);
    UdpPeer u(goodPort);
    EXPECT_TRUE(u.roundTrip("still here"));
    EXPECT_FALSE(good->ended()) << good->endCode();
  }

  // Nothing is left of the bad connections.
  void expectOnlyTheGoodOneLeft() {
    // Polled because connections are torn down asynchronously. Equality matters: 2 means a bad
    // connection was left behind, 0 means the good one was lost.
    EXPECT_TRUE(eventually([&] {
      auto s = statsOf(*svc);
      return s.RelayConnections == 1 && s.Publications == 1;
    })) << statsOf(*svc).RelayConnections
        << " " << statsOf(*svc).Publications;
  }

  // A connection that is authenticated and registered, with its public port.
  std::unique_ptr<WsClient> registered(std::uint16_t& port) {
    // Uses EXPECT because googletest's ASSERT macros need a function returning void. On a failed
    // registration the caller therefore still gets a client, with port 0.
    auto ws = std::make_unique<WsClient>();
    EXPECT_TRUE(ws->connect(svc->port()));
    EXPECT_EQ(ws->auth(token), "auth_ok");
    auto reg = ws->registerRelay("tcp_udp", echo.port(), 0);
    EXPECT_TRUE(reg && controlType(reg->data) == "relay_registered");
    port = reg ? static_cast<std::uint16_t>(std::stoi(payloadField(reg->data, "public_port"))) : 0;
    return ws;
  }

  // Members are destroyed in reverse order: the publication goes before the service it uses, and
  // the service before the echo server and the users file. Keep this order when adding members.
  TempFile users{usersTOML({})};
  EchoServer echo;
  std::unique_ptr<Server> svc;
  std::shared_ptr<accountclient::Client> account;
  std::string token;
  std::unique_ptr<Publication> good;
  std::uint16_t goodPort = 0;
};

TEST_F(MalformedTest, BadMessagesAreAnsweredOrClosed) {
  struct Case {
    std::string name;
    bool registerFirst;
    bool text;
    std::string message;
    std::string answer;  // expected control type, or "" for a plain close
  };
  // Each data frame breaks one thing: the wrong version and wrong kind rows declare the true
  // length 3, while the huge one declares 4294967295 for 3 bytes. The truncated frame passes its
  // size explicitly, since a plain literal would stop at the zero byte.
  std::vector<Case> cases = {
      {"binary before auth", false, false, "\x01\x01", "error"},
      {"not json", false, true, "{not json", "error"},
      {"json without type", false, true, R"({"payload":{}})", "error"},
      {"auth payload of the wrong kind", false, true, R"({"type":"auth","payload":{"token":5}})", "auth_error"},
      {"auth without payload", false, true, R"({"type":"auth"})", "auth_error"},
      {"unknown token", false, true, R"({"type":"auth","payload":{"token":"forged"}})", "auth_error"},
      {"register before auth", false, true, R"({"type":"relay_register","payload":{"local_port":1}})", "error"},
      {"truncated data frame", true, false, std::string("\x01\x01\x00", 3), "error"},
      {"huge declared length", true, false, dataFrame(1, 1, 1, 1, 0xffffffffu, "abc"), "error"},
      {"wrong version", true, false, dataFrame(7, 1, 1, 1, 3, "abc"), "error"},
      {"wrong kind", true, false, dataFrame(1, 9, 1, 1, 3, "abc"), "error"},
      {"tcp_close of the wrong shape", true, true, R"({"type":"tcp_close","payload":[1,2]})", "error"},
  };
  // A new connection for each case, because each one is expected to end closed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = 0;
    std::unique_ptr<WsClient> ws;
    if (c.registerFirst) {
      ws = registered(port);
    } else {
      ws = std::make_unique<WsClient>();
      ASSERT_TRUE(ws->connect(svc->port()));
    }
    ASSERT_TRUE(c.text ? ws->sendText(c.message) : ws->sendBinary(c.message));
    auto answer = ws->read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(controlType(answer->data), c.answer) << answer->data;
    EXPECT_TRUE(ws->waitClosed());
    // Port 0 means the case never registered, so there is no public listener to check.
    if (port) {
      EXPECT_TRUE(eventually([&] { return tcpRefused(port); })) << "public listener left open";
    }
  }
  expectOnlyTheGoodOneLeft();
  expectGoodStillServes();
}

TEST_F(MalformedTest, DataForStreamsThatDoNotExistIsDropped) {
  std::uint16_t port = 0;
  auto ws = registered(port);
  // Frames for unknown streams and relays, and unknown control types, are
  // part of normal races: ignored, the connection stays.
  ASSERT_TRUE(ws->sendBinary(dataFrame(1, 1, 999, 5, 3, "abc")));
  ASSERT_TRUE(ws->sendBinary(dataFrame(1, 2, 1, 12345, 3, "abc")));
  ASSERT_TRUE(ws->sendText(R"({"type":"tcp_close","payload":{"relay_id":1,"stream_id":77}})"));
  ASSERT_TRUE(ws->sendText(R"({"type":"something_new","payload":{}})"));
  ASSERT_TRUE(ws->sendBinary(dataFrame(1, 1, 1, 1, 0, "")));
  // Still registered: its public port answers.
  TcpConn c(port);
  EXPECT_TRUE(c.ok());
  // The first message read must be tcp_open. Had one of the frames above been answered with an
  // error, that answer would be read here instead.
  auto open = ws->read();
  ASSERT_TRUE(open);
  EXPECT_EQ(controlType(open->data), "tcp_open");
}

TEST_F(MalformedTest, SilentAndOversizedPeersAreCut) {
  // Connects and never authenticates: cut after the handshake bound.
  WsClient silent;
  ASSERT_TRUE(silent.connect(svc->port()));
  EXPECT_TRUE(silent.waitClosed(10s));

  // A WebSocket frame that declares 2^62 bytes, written by hand.
  {
    TcpConn raw(svc->port());
    ASSERT_TRUE(
        raw.sendAll("GET /v1/client HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
    std::string head;
    // Read byte by byte so that nothing after the blank line is consumed.
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string b = raw.recvN(1);
      ASSERT_EQ(b.size(), 1u);
      head += b;
    }
    ASSERT_NE(head.find("101"), std::string::npos);
    // 0x82 is a final binary frame; 0xff sets the mask bit and length code 127, meaning a 64-bit
    // length follows. 0x40 and seven zero bytes make 2^62, and the last four bytes are the mask
    // key.
    std::string frame = {'\x82', '\xff', '\x40', 0, 0, 0, 0, 0, 0, 0, '\x01', '\x02', '\x03', '\x04'};
    // Far less than declared, so the service has to cut the connection on the header without
    // waiting for the rest.
    frame += std::string(1000, 'x');
    raw.sendAll(frame);
    EXPECT_TRUE(raw.waitClosed());
  }

  // A message over the size limit.
  {
    std::uint16_t port = 0;
    auto ws = registered(port);
    // The declared length is true here, so size is the sole fault. The send result is ignored
    // because the service may close midway.
    ws->sendBinary(dataFrame(1, 1, 1, 1, 2 * 1024 * 1024, std::string(2 * 1024 * 1024, 'y')));
    EXPECT_TRUE(ws->waitClosed());
    EXPECT_TRUE(eventually([&] { return tcpRefused(port); }));
  }

  // An abrupt end in the middle of a registered publication with a stream.
  {
    std::uint16_t port = 0;
    auto ws = registered(port);
    TcpConn peer(port);
    // Waiting for tcp_open proves the stream exists before the client vanishes; otherwise the drop
    // could come first and test less.
    auto open = ws->read();
    ASSERT_TRUE(open);
    ws.reset();  // the socket closes without a close frame
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(eventually([&] { return tcpRefused(port); }));
  }
  expectOnlyTheGoodOneLeft();
  expectGoodStillServes();
}

TEST_F(MalformedTest, RandomGarbageNeverHurtsTheService) {
  // The fixed seed lets a failing run be repeated with the same build.
  std::mt19937 rng(12345);
  const auto randomText = [&](std::size_t n) {
    static const std::string pieces[] = {"{",
                                         "}",
                                         "[",
                                         "]",
                                         "\"type\"",
                                         ":",
                                         ",",
                                         "\"auth\"",
                                         "\"payload\"",
                                         "\"relay_register\"",
                                         "\"tcp_close\"",
                                         "null",
                                         "1e999",
                                         "-1",
                                         "\"\\u0000\"",
                                         "\"stream_id\"",
                                         "18446744073709551616",
                                         "true",
                                         " ",
                                         "\"token\""};
    // Whole pieces are appended, so the text can overshoot n by up to 19 characters. The pieces
    // include 18446744073709551616, which is 2^64, one past the largest 64-bit unsigned value.
    std::string s;
    while (s.size() < n) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  for (int i = 0; i < 60; ++i) {
    std::uint16_t port = 0;
    std::unique_ptr<WsClient> ws;
    // Odd rounds register first, so garbage reaches both the handshake and the relay stage.
    if (i % 2) {
      ws = registered(port);
    } else {
      ws = std::make_unique<WsClient>();
      ASSERT_TRUE(ws->connect(svc->port()));
    }
    // Send results are ignored: an earlier message may already have made the service close the
    // connection.
    for (int k = 0; k < 5; ++k) {
      std::size_t n = rng() % 200;
      switch (rng() % 4) {
        case 0:
          ws->sendBinary(randomBytes(n, static_cast<std::uint32_t>(rng())));
          break;
        case 1:
          ws->sendText(randomText(n));
          break;
        // Mostly plausible frames: kind 1 or 2, relay 1 to 3, stream 0 to 3, and the true length
        // two times in three. This gets past the header checks to the relay and stream lookup.
        case 2: {
          std::string payload = randomBytes(n, static_cast<std::uint32_t>(rng()));
          ws->sendBinary(dataFrame(1, static_cast<std::uint8_t>(1 + rng() % 2), 1 + rng() % 3, rng() % 4,
                                   rng() % 3 ? static_cast<std::uint32_t>(n) : static_cast<std::uint32_t>(rng()),
                                   payload));
          break;
        }
        default: {
          std::string s = R"({"type":"tcp_close","payload":{"relay_id":)" + std::to_string(rng() % 3) +
                          R"(,"stream_id":)" + std::to_string(rng() % 4) + "}}";
          ws->sendText(s);
        }
      }
    }
  }
  // HTTP garbage on the same listener.
  for (int i = 0; i < 20; ++i) {
    rawHTTP(svc->port(), randomBytes(rng() % 3000, static_cast<std::uint32_t>(rng())));
    // The declared length can reach 4294967295 while the body stays under 520 bytes, so the
    // request usually promises more than it sends.
    rawHTTP(svc->port(), "POST /api/auth/relay-client/login HTTP/1.1\r\nContent-Length: " + std::to_string(rng()) +
                             "\r\n\r\n" + randomText(rng() % 500));
  }
  expectOnlyTheGoodOneLeft();
  expectGoodStillServes();
}

}  // namespace
}  // namespace quorvel::server::test
