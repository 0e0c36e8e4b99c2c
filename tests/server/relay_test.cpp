// The relay server against the project's own client library: publications
// in each mode carry TCP streams and UDP datagrams both ways; refusals and
// token renewal reach the client as it expects them.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "harness.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

class RelayTest : public ::testing::Test {
 protected:
  void start(ServiceOptions o) {
    o.UsersFile = users.path;
    svc = startService(o);
  }
  std::vector<std::uint16_t> fixed = {freePort(), freePort()};
  TempFile users{usersTOML(fixed)};
  std::unique_ptr<Server> svc;
};

// Bytes through several parallel streams, each checked whole.
void exerciseTCP(std::uint16_t port, int streams, std::size_t bytes) {
  std::vector<std::future<bool>> done;
  for (int i = 0; i < streams; ++i) {
    done.push_back(std::async(std::launch::async, [=] {
      TcpConn c(port);
      if (!c.ok()) return false;
      std::string data = randomBytes(bytes, static_cast<std::uint32_t>(1000 + i));
      // Send and read in pieces so neither side's buffers have to hold it all.
      std::size_t chunk = 16384;
      for (std::size_t off = 0; off < data.size(); off += chunk) {
        std::string part = data.substr(off, chunk);
        if (!c.sendAll(part)) return false;
        if (c.recvN(part.size()) != part) return false;
      }
      return true;
    }));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
}

void exerciseUDP(std::uint16_t port, int peers) {
  std::vector<std::unique_ptr<UdpPeer>> ps;
  for (int i = 0; i < peers; ++i) ps.push_back(std::make_unique<UdpPeer>(port));
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < peers; ++i) {
      std::size_t size = 1 + static_cast<std::size_t>((round * 131 + i * 17) % 1200);
      if (round == 0) size = 1200;
      std::string d = randomBytes(size, static_cast<std::uint32_t>(round * 100 + i));
      EXPECT_TRUE(ps[static_cast<std::size_t>(i)]->roundTrip(d)) << "peer " << i << " round " << round;
    }
  }
}

TEST_F(RelayTest, PublishesInEachMode) {
  start(testOptions());
  for (std::string mode : {"tcp_only", "udp_only", "tcp_udp"}) {
    SCOPED_TRACE(mode);
    EchoServer echo;
    auto account = signIn(*svc, kStandardEmail, "standard-pass");
    Publication pub(*svc, relayToken(*account), echo.port(), mode);
    ASSERT_TRUE(pub.waitStarted()) << pub.endCode();
    auto port = static_cast<std::uint16_t>(pub.publicPort());
    ASSERT_NE(port, 0);
    if (mode != "udp_only") {
      exerciseTCP(port, 4, 256 * 1024);
      EXPECT_EQ(echo.tcpAccepted(), 4);
    } else {
      EXPECT_TRUE(tcpRefused(port));
    }
    if (mode != "tcp_only") {
      exerciseUDP(port, 3);
      // One local socket per public peer.
      EXPECT_EQ(echo.udpPeersSeen(), 3);
    }
    pub.stop();
    // The publication's listeners go with its connection.
    EXPECT_TRUE(eventually([&] { return statsOf(*svc).Publications == 0; }));
    EXPECT_TRUE(tcpRefused(port));
  }
}

TEST_F(RelayTest, ClosingEitherSideEndsTheStream) {
  start(testOptions());
  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  Publication pub(*svc, relayToken(*account), echo.port(), "tcp_only");
  ASSERT_TRUE(pub.waitStarted());
  auto port = static_cast<std::uint16_t>(pub.publicPort());

  // The public peer closes: the local server sees its connection end.
  {
    TcpConn c(port);
    ASSERT_TRUE(c.sendAll("hello"));
    ASSERT_EQ(c.recvN(5), "hello");
    c.close();
  }
  EXPECT_TRUE(eventually([&] { return echo.tcpEnded() == 1; }));
  EXPECT_TRUE(eventually([&] { return statsOf(*svc).PublicTCPStreams == 0; }));

  // The local server closes: the public peer sees the end, after every byte
  // sent before it.
  TcpConn c(port);
  std::string big = randomBytes(300000, 7);
  ASSERT_TRUE(c.sendAll(big));
  ASSERT_EQ(c.recvN(big.size()), big);
  ASSERT_TRUE(c.sendAll("CLOSE\n"));
  EXPECT_TRUE(c.waitClosed());
  EXPECT_TRUE(eventually([&] { return echo.tcpEnded() == 2; }));
  EXPECT_TRUE(eventually([&] { return statsOf(*svc).PublicTCPStreams == 0; }));
  EXPECT_FALSE(pub.ended());
}

TEST_F(RelayTest, SlowPublicPeerIsBoundedAndOthersGoOn) {
  auto o = testOptions();
  o.StreamPendingLimit = 256 * 1024;
  start(o);
  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  Publication pub(*svc, relayToken(*account), echo.port(), "tcp_only");
  ASSERT_TRUE(pub.waitStarted());
  auto port = static_cast<std::uint16_t>(pub.publicPort());

  // A peer that sends a lot and reads nothing: its echo backs up to the
  // service, which stops taking more than its limit.
  TcpConn slow(port, 2s);
  std::string chunk = randomBytes(65536, 3);
  std::size_t sent = 0;
  const std::size_t cap = 128u * 1024 * 1024;
  while (sent < cap && slow.sendAll(chunk)) sent += chunk.size();
  // The sender got stuck: somewhere on the way the relay stopped reading
  // instead of holding everything in memory.
  EXPECT_LT(sent, cap);
  // Everything sent still comes back, in order, once the peer reads.
  std::string back = slow.recvN(sent);
  EXPECT_EQ(back.size(), sent);
  if (back.size() != sent) {
    for (const auto& e : pub.events()) {
      if (e.Kind != clientcore::EventTransfer) ADD_FAILURE() << e.Kind << " " << e.Reason << " " << e.Code;
    }
  }
  for (std::size_t off = 0; off + chunk.size() <= back.size(); off += chunk.size()) {
    if (back.compare(off, chunk.size(), chunk) != 0) {
      ADD_FAILURE() << "mismatch at " << off;
      break;
    }
  }
  exerciseTCP(port, 2, 64 * 1024);
}

TEST_F(RelayTest, RefusalsReachTheClientAsCodedErrors) {
  start(testOptions());
  EchoServer echo;
  auto free = signIn(*svc, kFreeEmail, "free-pass");
  Publication first(*svc, relayToken(*free), echo.port(), "tcp_udp");
  ASSERT_TRUE(first.waitStarted());
  Publication second(*svc, relayToken(*free), echo.port(), "tcp_udp");
  ASSERT_TRUE(second.waitEnded());
  EXPECT_EQ(second.endCode(), "relay_limit_reached");

  auto standard = signIn(*svc, kStandardEmail, "standard-pass");
  const std::string token = relayToken(*standard);
  Publication notMine(*svc, token, echo.port(), "tcp_only", first.publicPort());
  ASSERT_TRUE(notMine.waitEnded());
  EXPECT_EQ(notMine.endCode(), "fixed_port_not_in_token");

  Publication onFixed(*svc, token, echo.port(), "tcp_udp", fixed[0]);
  ASSERT_TRUE(onFixed.waitStarted()) << onFixed.endCode();
  EXPECT_EQ(onFixed.publicPort(), fixed[0]);
  exerciseTCP(fixed[0], 1, 1000);
  Publication again(*svc, token, echo.port(), "udp_only", fixed[0]);
  ASSERT_TRUE(again.waitEnded());
  EXPECT_EQ(again.endCode(), "public_port_in_use");
  // A refused registration holds no place of the plan: a third relay fits.
  Publication other(*svc, token, echo.port(), "tcp_only", fixed[1]);
  EXPECT_TRUE(other.waitStarted()) << other.endCode();

  Publication badToken(*svc, "not-a-token", echo.port(), "tcp_only");
  ASSERT_TRUE(badToken.waitEnded());
  EXPECT_EQ(badToken.endCode(), "auth_failed");
}

TEST_F(RelayTest, ShortTokenLifetimeRenewsOnTheOpenConnection) {
  auto o = testOptions();
  o.TokenLifetime = 6s;
  o.ReauthLead = 3s;
  o.TokenGrace = 2s;
  start(o);
  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  relayclient::TokenProvider provider = renewingProvider(account);
  // A short client skew: the renewals here answer the service's
  // "reauth_required".
  Publication pub(*svc, relayToken(*account), echo.port(), "tcp_only", 0, provider, 1s);
  ASSERT_TRUE(pub.waitStarted());
  auto port = static_cast<std::uint16_t>(pub.publicPort());

  // One stream carries data the whole time, across the renewals. The
  // client reads no relay message while a renewal attempt waits for its
  // spacing and the token provider, so an echo may take several seconds
  // (more in sanitizer builds); the stream must never break.
  TcpConn c(port, 45s);
  std::uint32_t seed = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (pub.countStatus("reauthenticated") < 2 && std::chrono::steady_clock::now() < until) {
    std::string d = randomBytes(8192, ++seed);
    ASSERT_TRUE(c.sendAll(d));
    const std::string got = c.recvN(d.size());
    ASSERT_EQ(got.size(), d.size()) << "renewals so far: " << pub.countStatus("reauthenticated")
                                    << ", run ended: " << pub.ended();
    ASSERT_EQ(got, d);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(pub.countStatus("reauthenticated"), 2);
  EXPECT_GE(pub.countStatus("reauth_required"), 1);
  EXPECT_FALSE(pub.ended()) << pub.endCode();
  EXPECT_EQ(echo.tcpAccepted(), 1);
}

TEST_F(RelayTest, WithoutRenewalTheGracePeriodEndsThePublication) {
  auto o = testOptions();
  o.TokenLifetime = 2s;
  o.ReauthLead = 1s;
  o.TokenGrace = 1s;
  start(o);
  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  relayclient::TokenProvider failing = [](const Context&) -> Result<std::string> {
    return fail("account service unreachable");
  };
  Publication pub(*svc, relayToken(*account), echo.port(), "tcp_only", 0, failing, 1s);
  ASSERT_TRUE(pub.waitStarted());
  ASSERT_TRUE(pub.waitEnded(20s));
  EXPECT_EQ(pub.endCode(), "token_grace_expired");
  EXPECT_TRUE(eventually([&] { return statsOf(*svc).Publications == 0; }));

  // Without any token provider the client gives up at the first request.
  Publication bare(*svc, relayToken(*account), echo.port(), "tcp_only");
  ASSERT_TRUE(bare.waitStarted());
  ASSERT_TRUE(bare.waitEnded(20s));
  EXPECT_EQ(bare.endCode(), "reauth_token_unavailable");
}

TEST_F(RelayTest, StopSaysGoodbyeToEveryClient) {
  start(testOptions());
  EchoServer echo;
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  Publication a(*svc, relayToken(*account), echo.port(), "tcp_only");
  Publication b(*svc, relayToken(*account), echo.port(), "udp_only");
  ASSERT_TRUE(a.waitStarted());
  ASSERT_TRUE(b.waitStarted());
  TcpConn open(static_cast<std::uint16_t>(a.publicPort()));
  ASSERT_TRUE(open.sendAll("x"));
  ASSERT_EQ(open.recvN(1), "x");
  svc->Stop();
  ASSERT_TRUE(a.waitEnded());
  ASSERT_TRUE(b.waitEnded());
  // Close code 1001: the client reads it as the server going away.
  EXPECT_EQ(a.endCode(), "relay_failed");
  EXPECT_TRUE(open.waitClosed());
  EXPECT_TRUE(tcpRefused(static_cast<std::uint16_t>(a.publicPort())));
  EXPECT_TRUE(tcpRefused(svc->port()));
}

}  // namespace
}  // namespace quorvel::server::test

namespace quorvel::server::test {
namespace {

// Publications that ask for no particular port get one from the random
// range, never one of the fixed-port range (which accounts own).
TEST_F(RelayTest, RandomPortsComeFromTheirOwnRangeNeverTheFixedOne) {
  auto o = testOptions();
  o.FixedPorts = PortRange{45000, 45999};
  o.RandomPorts = PortRange{46000, 46063};
  start(o);
  const std::string token = relayToken(*signIn(*svc, kStandardEmail, "standard-pass"));
  std::set<int> seen;
  for (int i = 0; i < 60; ++i) {
    std::optional<WsMessage> registered;
    // The previous publication's end reaches the server a moment after its
    // socket closes; until then the plan's limit may refuse this one.
    ASSERT_TRUE(eventually([&] {
      WsClient c;
      if (!c.connect(svc->port()) || c.auth(token) != "auth_ok") return false;
      registered = c.registerRelay("tcp_udp", 9, 0);
      return registered && controlType(registered->data) == "relay_registered";
    })) << (registered ? registered->data : "no answer");
    const int port = std::stoi(payloadField(registered->data, "public_port"));
    EXPECT_GE(port, 46000) << i;
    EXPECT_LE(port, 46063) << i;
    seen.insert(port);
  }
  EXPECT_GT(seen.size(), 1u);  // drawn, not one port over and over

  auto overlapping = testOptions();
  overlapping.FixedPorts = PortRange{45000, 45999};
  overlapping.RandomPorts = PortRange{45900, 46100};
  auto refused = Server::Start(overlapping);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("overlaps --fixed-ports"), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace quorvel::server::test
