// UDP forwarding on Windows: a datagram that finds the local port closed
// brings an ICMP "port unreachable" back, which Windows would report as a
// failure of the socket's next receive; the session's socket must go on
// carrying datagrams both ways.
#include <gtest/gtest.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>
#include <vector>

#include "harness.h"
#include "protocol/data.h"
#include "relayclient/udp_platform.h"

namespace quorvel::relayclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::ip::udp;
using boost::system::error_code;
using testing::LocalUDPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;

// Wine stubs SIO_UDP_CONNRESET, and once a socket got an ICMP error it
// never reports the socket ready again, so no waiting receive of it ends.
bool runningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// A local socket as a session opens it, connected to a port nobody listens on.
TEST(UDPWindowsTest, ReportsOfAClosedPortFailNeitherSendsNorReceives) {
  asio::io_context ioc;
  std::uint16_t port = 0;
  {
    LocalUDPServer gone;
    port = gone.port();
  }
  udp::socket sock(ioc, udp::v4());
  prepareLocalUDPSocket(sock);
  sock.connect({asio::ip::address_v4::loopback(), port});
  sock.non_blocking(true);
  std::vector<std::uint8_t> scratch(udpScratchBytes(1400));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    error_code ec;
    EXPECT_EQ(sendDatagram(sock, asio::buffer("lost", 4), ec), 4u);
    EXPECT_FALSE(ec) << ec.message();
    receiveDatagram(sock, scratch, 1400, ec);
    EXPECT_EQ(ec, asio::error::would_block) << ec.message();
  }

  // A server on that port again: its datagram is the next one received.
  auto back = LocalUDPServer::onceFree(port);
  ASSERT_TRUE(back);
  back->sendTo(sock.local_endpoint().port(), "here");
  error_code ec = asio::error::would_block;
  std::size_t n = 0;
  for (int i = 0; i < 1000 && ec == asio::error::would_block; ++i) {
    n = receiveDatagram(sock, scratch, 1400, ec);
    if (ec == asio::error::would_block) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n)), "here");
}

TEST(UDPWindowsTest, ADatagramToAClosedLocalPortLeavesTheSessionReading) {
  if (runningUnderWine()) GTEST_SKIP() << "wine stops waiting on a UDP socket after an ICMP error";
  FakeRelayServer server;
  auto local = std::make_unique<LocalUDPServer>();
  const std::uint16_t port = local->port();
  ServedSession::Options opts;
  opts.mode = "udp_only";
  opts.localPort = port;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "open");
  auto first = local->next();
  ASSERT_TRUE(first);

  // The game server goes away; two datagrams find its port closed.
  local.reset();
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "nobody");
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "listens");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal, 3));

  // It comes back on the same port: the session's socket still carries
  // both ways.
  local = LocalUDPServer::onceFree(port);
  ASSERT_TRUE(local) << "port " << port << " stayed taken";
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "again");
  auto again = local->next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data, "again");
  EXPECT_EQ(again->fromPort, first->fromPort) << "the session's socket was replaced";
  local->sendTo(first->fromPort, "answer");
  auto answer = s.conn->expectData();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->StreamID, 1u);
  EXPECT_EQ(answer->Payload, "answer");
  for (const auto& e : s.events.snapshot()) EXPECT_NE(e.Type, RelayEventType::TCPError) << e.Error;
  EXPECT_FALSE(s.result(0ms));
}

}  // namespace
}  // namespace quorvel::relayclient
