// Anonymous public peers of a publication share it fairly: one source
// address holds only its share of TCP streams and UDP sessions, a stream
// still draining keeps its place, and idle streams are closed.
#include <gtest/gtest.h>

#include "harness.h"
#include "options.h"

namespace quorvel::server::test {
namespace {

// A signed-in publication of a local echo server (TCP and UDP).
struct Published {
  explicit Published(ServiceOptions o) {
    o.UsersFile = users.path;
    svc = startService(std::move(o));
    auto account = signIn(*svc, kStandardEmail, "standard-pass");
    pub = std::make_unique<Publication>(*svc, relayToken(*account), echo.port(), "tcp_udp");
  }
  std::uint16_t port() { return static_cast<std::uint16_t>(pub->publicPort()); }

  TempFile users{usersTOML({})};
  std::unique_ptr<Server> svc;
  EchoServer echo;
  std::unique_ptr<Publication> pub;
};

// A public connection the relay serves: what it sends comes back.
bool echoes(TcpConn& c, const std::string& text = "ping") {
  return c.ok() && c.sendAll(text) && c.recvN(text.size()) == text;
}

TEST(PublicPeersTest, OneAddressHoldsItsShareOfStreamsAndOthersAreServed) {
  ServiceOptions o = testOptions();
  o.MaxStreamsPerAddress = 4;
  Published p(o);
  ASSERT_TRUE(p.pub->waitStarted()) << p.pub->endCode();

  // Ten connections from 127.0.0.2: four are carried, six are closed.
  std::vector<std::unique_ptr<TcpConn>> crowd;
  for (int i = 0; i < 10; ++i) crowd.push_back(std::make_unique<TcpConn>(p.port(), 30s, "127.0.0.2"));
  int served = 0, closed = 0;
  for (auto& c : crowd) {
    if (echoes(*c)) {
      ++served;
    } else if (c->waitClosed()) {
      ++closed;
    }
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(closed, 6);
  // Another address is served meanwhile.
  TcpConn other(p.port(), 30s, "127.0.0.3");
  EXPECT_TRUE(echoes(other));

  // Places come back when streams end.
  int left = 0;
  for (auto& c : crowd) {
    if (c->ok() && left < 2) {
      c->close();
      ++left;
    }
  }
  std::unique_ptr<TcpConn> again;
  EXPECT_TRUE(eventually([&] {
    again = std::make_unique<TcpConn>(p.port(), 30s, "127.0.0.2");
    return echoes(*again);
  }));
}

TEST(PublicPeersTest, AStreamStillDrainingKeepsItsAddresssPlace) {
  ServiceOptions o = testOptions();
  o.MaxStreamsPerAddress = 1;
  o.StreamWriteTimeout = 120s;  // the reader below takes its time
  o.StreamPendingLimit = 64u << 20;  // the peer is read from throughout
  o.StreamBudget = 64u << 20;
  Published p(o);
  ASSERT_TRUE(p.pub->waitStarted()) << p.pub->endCode();

  // The peer sends 24 MiB and reads nothing: past what the kernel's
  // buffers take (several MiB each way), the echo queues up on the relay; then the local server ends the
  // connection, and the stream drains after the client has said it is
  // closed.
  TcpConn slow(p.port(), 60s, "127.0.0.2");
  ASSERT_TRUE(slow.sendAll(randomBytes(24u << 20, 3) + "CLOSE\n"));
  ASSERT_TRUE(eventually([&] { return p.echo.tcpEnded() >= 1; }, 30s));
  std::this_thread::sleep_for(300ms);  // the client's "tcp_close" reaches the relay

  TcpConn second(p.port(), 30s, "127.0.0.2");
  EXPECT_FALSE(echoes(second));
  // All of it arrives, then the end; the place is free again.
  EXPECT_TRUE(slow.waitClosed());
  std::unique_ptr<TcpConn> third;
  EXPECT_TRUE(eventually([&] {
    third = std::make_unique<TcpConn>(p.port(), 30s, "127.0.0.2");
    return echoes(*third);
  }));
}

TEST(PublicPeersTest, IdleStreamsAreClosedAndBusyOnesKept) {
  ServiceOptions o = testOptions();
  o.PublicIdleTimeout = 2s;
  Published p(o);
  ASSERT_TRUE(p.pub->waitStarted()) << p.pub->endCode();

  TcpConn idle(p.port(), 60s);
  TcpConn busy(p.port(), 60s);
  ASSERT_TRUE(echoes(idle));
  ASSERT_TRUE(echoes(busy));
  // The busy one talks every 200 ms until the idle one is closed, and
  // goes on after it.
  std::atomic<bool> idleClosed{false};
  std::thread waiter([&] { idleClosed = idle.waitClosed(); });
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!idleClosed && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(echoes(busy));
    std::this_thread::sleep_for(200ms);
  }
  waiter.join();
  EXPECT_TRUE(idleClosed);
  EXPECT_TRUE(echoes(busy));
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : p.pub->events()) {
      if (e.Kind == clientcore::EventConnectionClosed && e.Reason == "public_tcp_idle") return true;
    }
    return false;
  }));
}

TEST(PublicPeersTest, UDPSessionsOfOneAddressLeaveRoomForNewPlayers) {
  ServiceOptions o = testOptions();
  o.MaxUDPSessionsPerRelay = 16;
  o.MaxUDPSessionsPerAddress = 4;
  Published p(o);
  ASSERT_TRUE(p.pub->waitStarted()) << p.pub->endCode();

  // 32 source ports of 127.0.0.2: four of them get sessions.
  std::vector<std::unique_ptr<UdpPeer>> flood;
  for (int i = 0; i < 32; ++i) {
    flood.push_back(std::make_unique<UdpPeer>(p.port(), "127.0.0.2"));
    ASSERT_TRUE(flood.back()->send("x"));
  }
  std::vector<bool> answered(flood.size());
  const auto count = [&](std::chrono::milliseconds wait) {
    for (std::size_t i = 0; i < flood.size(); ++i) {
      if (!answered[i] && flood[i]->recv(wait)) answered[i] = true;
    }
    return std::count(answered.begin(), answered.end(), true);
  };
  EXPECT_TRUE(eventually([&] { return count(1ms) >= 4; }, 30s));
  // A player from elsewhere still gets one.
  UdpPeer player(p.port(), "127.0.0.3");
  EXPECT_TRUE(player.roundTrip("hello"));
  EXPECT_EQ(count(10ms), 4);
  EXPECT_EQ(p.echo.udpPeersSeen(), 5);  // one local socket per session
}

TEST(PublicPeersTest, CommandLineSetsTheShares) {
  auto cl = ParseCommandLine({"--public-idle-timeout", "90s", "--streams-per-address", "8",
                              "--udp-sessions-per-address=16", "--connections-per-address", "32",
                              "--stream-pause-at", "256K"});
  ASSERT_TRUE(cl) << cl.error().text();
  EXPECT_EQ(cl->Service.PublicIdleTimeout, 90s);
  EXPECT_EQ(cl->Service.MaxStreamsPerAddress, 8u);
  EXPECT_EQ(cl->Service.MaxUDPSessionsPerAddress, 16u);
  EXPECT_EQ(cl->Service.MaxConnectionsPerAddress, 32u);
  EXPECT_EQ(cl->Service.StreamPendingLimit, 256u * 1024);
  EXPECT_EQ(ParseCommandLine({"--public-idle-timeout", "0"})->Service.PublicIdleTimeout, 0s);
  for (const char* bad : {"--streams-per-address", "--udp-sessions-per-address", "--connections-per-address"}) {
    EXPECT_FALSE(ParseCommandLine({bad, "0"})) << bad;
    EXPECT_FALSE(ParseCommandLine({bad, "many"})) << bad;
  }
}

}  // namespace
}  // namespace quorvel::server::test
