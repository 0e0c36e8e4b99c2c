// The owner of a loopback connection's other end on Windows: the TCP table's
// owning process, then that process's user. The table is read for real
// connections where the system names owners; the matching of rows runs on a
// fixed table, and the way from a process to its user through a replaced
// lookup (wine's tables name no process).
#include "host_web/peer_owner_windows.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <vector>

#include "host_cli/control_pipe_windows.h"
#include "host_web/wine_windows.h"

namespace quorvel::host_web {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// A listener on a loopback address, a client connected to it and the
// accepted end.
struct Connection {
  net::io_context ioc;
  tcp::acceptor listener{ioc};
  tcp::socket client{ioc}, accepted{ioc};
  bool ok = false;
  explicit Connection(const net::ip::address& loopback) {
    boost::system::error_code ec;
    listener.open(loopback.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) listener.bind(tcp::endpoint(loopback, 0), ec);
    if (!ec) listener.listen(1, ec);
    if (!ec) client.connect(listener.local_endpoint(), ec);
    if (!ec) listener.accept(accepted, ec);
    ok = !ec;
  }
};

SocketEnd v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, std::uint16_t port) {
  SocketEnd e;
  e.addr[0] = a;
  e.addr[1] = b;
  e.addr[2] = c;
  e.addr[3] = d;
  e.port = port;
  return e;
}

struct ScopedLookup {
  explicit ScopedLookup(TcpOwnerLookup l) { setTcpOwnerLookup(std::move(l)); }
  ~ScopedLookup() { setTcpOwnerLookup({}); }
};

TEST(PeerOwnerWindows, FindsTheRowWithBothEnds) {
  struct Row {
    SocketEnd local, remote;
    DWORD pid;
  };
  const SocketEnd browser = v4(127, 0, 0, 1, 50000);
  const SocketEnd host = v4(127, 0, 0, 1, 8080);
  const std::vector<Row> rows = {
      {host, v4(0, 0, 0, 0, 0), 10},          // the listener
      {browser, v4(127, 0, 0, 1, 8081), 11},  // another port
      {v4(127, 0, 0, 2, 50000), host, 12},    // another address
      {browser, host, 13},                    // the peer
      {v4(127, 0, 0, 1, 50001), host, 0},     // a row without its process
  };
  std::vector<unsigned char> buf(sizeof(MIB_TCPTABLE_OWNER_PID) + rows.size() * sizeof(MIB_TCPROW_OWNER_PID));
  auto* table = reinterpret_cast<MIB_TCPTABLE_OWNER_PID*>(buf.data());
  table->dwNumEntries = static_cast<DWORD>(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    MIB_TCPROW_OWNER_PID& r = table->table[i];
    std::memcpy(&r.dwLocalAddr, rows[i].local.addr.data(), 4);
    std::memcpy(&r.dwRemoteAddr, rows[i].remote.addr.data(), 4);
    r.dwLocalPort = htons(rows[i].local.port);
    r.dwRemotePort = htons(rows[i].remote.port);
    r.dwOwningPid = rows[i].pid;
    r.dwState = MIB_TCP_STATE_ESTAB;
  }
  EXPECT_EQ(findTcpOwner(*table, browser, host), std::optional<DWORD>(13));
  EXPECT_EQ(findTcpOwner(*table, host, browser), std::nullopt);
  EXPECT_EQ(findTcpOwner(*table, v4(127, 0, 0, 1, 50001), host), std::nullopt);
  table->dwNumEntries = 3;
  EXPECT_EQ(findTcpOwner(*table, browser, host), std::nullopt);
}

TEST(PeerOwnerWindows, ThePeersProcessNamesItsUser) {
  auto ours = host_cli::currentUserSid();
  ASSERT_TRUE(ours) << ours.error().text();
  Connection c(net::ip::address_v4::loopback());
  ASSERT_TRUE(c.ok);
  SocketEnd askedLocal, askedRemote;
  {
    ScopedLookup lookup([&](const SocketEnd& local, const SocketEnd& remote) -> std::optional<DWORD> {
      askedLocal = local;
      askedRemote = remote;
      return GetCurrentProcessId();
    });
    EXPECT_EQ(loopbackPeerOwner(c.accepted.native_handle()), std::optional<std::string>(*ours));
  }
  // The peer's socket is looked up: its local end is the client's.
  EXPECT_EQ(askedLocal.port, c.client.local_endpoint().port());
  EXPECT_EQ(askedRemote.port, c.listener.local_endpoint().port());
  {
    ScopedLookup lookup([](const SocketEnd&, const SocketEnd&) -> std::optional<DWORD> { return std::nullopt; });
    EXPECT_EQ(loopbackPeerOwner(c.accepted.native_handle()), std::nullopt);
  }
}

SocketEnd endOf(const tcp::endpoint& ep) {
  SocketEnd end;
  end.v6 = ep.address().is_v6();
  if (end.v6) {
    const auto bytes = ep.address().to_v6().to_bytes();
    std::memcpy(end.addr.data(), bytes.data(), 16);
  } else {
    const auto bytes = ep.address().to_v4().to_bytes();
    std::memcpy(end.addr.data(), bytes.data(), 4);
  }
  end.port = ep.port();
  return end;
}

// The system's own table, where it names owners: real Windows, and wine for
// the sockets of its own processes (not for a Linux program's, such as a
// browser of the machine's).
TEST(PeerOwnerWindows, IsThisUserForOwnConnectionsWhereTheSystemSays) {
  auto ours = host_cli::currentUserSid();
  ASSERT_TRUE(ours);
  bool named = false;
  for (const net::ip::address& loopback :
       {net::ip::address(net::ip::address_v4::loopback()), net::ip::address(net::ip::address_v6::loopback())}) {
    Connection c(loopback);
    if (loopback.is_v6() && !c.ok) continue;  // no IPv6 loopback here
    ASSERT_TRUE(c.ok) << loopback;
    auto pid = systemTcpOwner(endOf(c.client.local_endpoint()), endOf(c.client.remote_endpoint()));
    if (!pid) continue;
    named = true;
    EXPECT_EQ(*pid, GetCurrentProcessId()) << loopback;
    EXPECT_EQ(host_cli::processUserSid(*pid).value_or(""), *ours);
    // Under wine the host leaves the table alone (see peer_owner_windows.h).
    const auto expected = runningUnderWine() ? std::nullopt : std::optional<std::string>(*ours);
    EXPECT_EQ(loopbackPeerOwner(c.accepted.native_handle()), expected) << loopback;
  }
  if (!named) GTEST_SKIP() << "the system's TCP table names no owning process here";
}

}  // namespace
}  // namespace quorvel::host_web
