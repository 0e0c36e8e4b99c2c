// The owner of a loopback connection's other end, from the kernel's socket
// table: read for real connections, and from a fixed table for the lines it
// must pass over.
#include "host_web/peer_owner_posix.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quorvel::host_web {
namespace {

// A listening socket on `family`'s loopback address, a client connected to
// it, and the accepted end; all closed at the end.
struct Connection {
  int listener = -1, client = -1, accepted = -1;
  explicit Connection(int family) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(sa);
      in.sin_family = AF_INET;
      in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof in;
    } else {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(sa);
      in6.sin6_family = AF_INET6;
      in6.sin6_addr = in6addr_loopback;
      len = sizeof in6;
    }
    listener = ::socket(family, SOCK_STREAM, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listener, 1) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    client = ::socket(family, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), len) != 0) return;
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Connection() {
    for (int fd : {accepted, client, listener}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(PeerOwner, IsThisUserForOwnConnections) {
  for (int family : {AF_INET, AF_INET6}) {
    Connection c(family);
    if (family == AF_INET6 && c.accepted < 0) continue;  // no IPv6 loopback here
    ASSERT_GE(c.accepted, 0) << family;
    auto owner = loopbackPeerOwner(static_cast<std::uintptr_t>(c.accepted));
    ASSERT_TRUE(owner) << family;
    EXPECT_EQ(*owner, std::to_string(::getuid())) << family;
  }
}

TEST(PeerOwner, PassesOverLinesThatDoNotMatchOrDoNotParse) {
  // 127.0.0.1 as the kernel prints it on this machine.
  std::uint32_t word = 0;
  const unsigned char loop[4] = {127, 0, 0, 1};
  std::memcpy(&word, loop, 4);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", word);
  const std::string ip = hex;
  SocketEnd a{.port = 0xC350};
  SocketEnd b{.port = 0x1F90};
  std::memcpy(a.addr.data(), loop, 4);
  std::memcpy(b.addr.data(), loop, 4);
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: " +
      ip +
      ":1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1 1 0\n"
      "   1: garbage\n"
      "   2: " +
      ip + ":C350 " + ip +
      ":1F91 01 00000000:00000000 00:00000000 00000000  1001 0 2 1 0\n"
      "   3: " +
      ip + ":C350 " + ip + ":1F90 01 00000000:00000000 00:00000000 00000000  1002 0 3 1 0\n";
  EXPECT_EQ(findSocketOwner(table, a, b), std::optional<uid_t>(1002));
  EXPECT_EQ(findSocketOwner(table, b, a), std::nullopt);
  EXPECT_EQ(findSocketOwner("", a, b), std::nullopt);
  EXPECT_EQ(findSocketOwner(table.substr(0, table.find("   3:")), a, b), std::nullopt);
}

}  // namespace
}  // namespace quorvel::host_web
