// Our PROXY protocol headers read by an independent implementation: Debian's
// haproxy with accept-proxy, which logs the endpoints it took from them.
#include "support/haproxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "harness.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/proxy_header.h"

namespace quorvel::relayclient {
namespace {

using namespace std::string_literals;
using testing::LocalTCPServer;
using testing::ServedSession;
using testsupport::HAProxy;

#define SKIP_WITHOUT_HAPROXY()                                                                \
  if (!HAProxy::Available()) {                                                                \
    GTEST_SKIP() << HAProxy::Path << " is missing: install Debian's haproxy (scripts/setup)"; \
  }

// A blocking TCP connection to 127.0.0.1.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = std::strerror(errno);
      return;
    }
    // A stuck peer fails the test instead of hanging it.
    timeval bound{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    localPort = ntohs(address.sin_port);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until `size` bytes came, the peer ended or the bound passed.
  std::string receive(std::size_t size) {
    std::string got;
    char buffer[4096];
    while (got.size() < size) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, std::size_t(n));
    }
    return got;
  }

  std::string error;
  std::uint16_t localPort = 0;

 private:
  int fd_ = -1;
};

std::string bytes(const std::variant<std::string, std::vector<std::uint8_t>>& header) {
  if (const auto* text = std::get_if<std::string>(&header)) return *text;
  const auto& binary = std::get<std::vector<std::uint8_t>>(header);
  return std::string(binary.begin(), binary.end());
}

TEST(HAProxyTest, ReadsTheSourceFromOurHeaders) {
  SKIP_WITHOUT_HAPROXY();
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  HAProxy haproxy(echo.port());
  const ProxyEndpoint v4Source{"203.0.113.7", 40001}, v4Destination{"198.51.100.2", 25565};
  const ProxyEndpoint v6Source{"2001:db8::7", 40002}, v6Destination{"2001:db8::1", 25566};
  const ProxyEndpoint unknown{"player.example", 40003};
  // The logged line: source and destination as haproxy read them; empty
  // for the connection's own endpoints (an unknown source).
  struct Case {
    const char* what;
    std::variant<std::string, std::vector<std::uint8_t>> header;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"v1 IPv4", EncodeProxyV1(v4Source, v4Destination), "203.0.113.7:40001 198.51.100.2:25565"},
      {"v1 IPv6", EncodeProxyV1(v6Source, v6Destination), "2001:db8::7:40002 2001:db8::1:25566"},
      {"v1 IPv4-mapped", EncodeProxyV1({"::ffff:203.0.113.7", 40004}, v4Destination),
       "203.0.113.7:40004 198.51.100.2:25565"},
      {"v1 IPv6 source, IPv4 destination", EncodeProxyV1(v6Source, v4Destination), "2001:db8::7:40002 :::25565"},
      {"v1 unknown", EncodeProxyV1(unknown, v4Destination), ""},
      {"v2 IPv4", EncodeProxyV2(ProxyTransport::Stream, v4Source, v4Destination),
       "203.0.113.7:40001 198.51.100.2:25565"},
      {"v2 IPv6", EncodeProxyV2(ProxyTransport::Stream, v6Source, v6Destination),
       "2001:db8::7:40002 2001:db8::1:25566"},
      {"v2 IPv4 source, IPv6 destination", EncodeProxyV2(ProxyTransport::Stream, v4Source, v6Destination),
       "203.0.113.7:40001 0.0.0.0:25566"},
      {"v2 unknown", EncodeProxyV2(ProxyTransport::Stream, unknown, v4Destination), ""},
  };
  // Bytes right after the header that a reader taking too much or too
  // little would garble, in the same write as the header.
  const std::string payload = "PROXY \r\n\0\r\n"s + "game bytes";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.logged;
    {
      Client client(haproxy.port());
      ASSERT_EQ(client.error, "");
      ASSERT_TRUE(client.send(bytes(c.header) + payload));
      EXPECT_EQ(client.receive(payload.size()), payload);
      if (expected.empty()) {
        expected = "127.0.0.1:" + std::to_string(client.localPort) + " 127.0.0.1:" + std::to_string(haproxy.port());
      }
    }  // closed: haproxy logs the connection as it ends
    EXPECT_TRUE(haproxy.waitForLine(expected)) << "haproxy's output:\n" << haproxy.errors();
  }
}

// The whole path: the relay opens a player's stream, the session connects to
// the local server (haproxy here) and writes the header before the player's
// bytes, and haproxy reads the player's address from it.
TEST(HAProxyTest, SessionTellsTheLocalServerThePlayer) {
  SKIP_WITHOUT_HAPROXY();
  testsupport::FakeRelayServer server;
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  HAProxy haproxy(echo.port());
  // The destination is the public address when it is an IP literal, the
  // unspecified address (with the public port) for a host name.
  struct Case {
    ProxyProtocol version;
    std::string publicHost, destination;
  };
  const std::vector<Case> cases = {
      {ProxyProtocol::V1, "198.51.100.2", "198.51.100.2:25565"},
      {ProxyProtocol::V2, "198.51.100.2", "198.51.100.2:25565"},
      {ProxyProtocol::V2, "play.example", "0.0.0.0:25565"},
  };
  std::uint64_t stream = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.version)) + " " + c.publicHost);
    ServedSession::Options opts;
    opts.localPort = haproxy.port();
    opts.relay.Proxy = c.version;
    opts.relay.PublicHost = c.publicHost;
    opts.relay.PublicPort = 25565;
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    ++stream;
    const std::int64_t sourcePort = 40000 + std::int64_t(stream);
    s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, stream, "203.0.113.7", sourcePort, 1700000000});
    s.conn->sendData(protocol::DataKindTCP, 7, stream, "hello");
    auto back = s.conn->expectData();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->StreamID, stream);
    EXPECT_EQ(back->Payload, "hello");  // the header went to haproxy, not on to the game server
    s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, stream, "public_peer_closed"});
    EXPECT_TRUE(haproxy.waitForLine("203.0.113.7:" + std::to_string(sourcePort) + " " + c.destination))
        << "haproxy's output:\n"
        << haproxy.errors();
  }
}

}  // namespace
}  // namespace quorvel::relayclient
