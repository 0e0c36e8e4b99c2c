// Connections under attack: one source address holding many idle
// connections cannot use up the service's descriptors, and the connection
// cap follows the open-files limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {


// True when the peer has ended the connection (read gives EOF or an error).
bool endedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}



TEST(ConnectionCapsTest, IdleConnectionsFromOneAddressLeaveRoomForOthers) {
  TempFile users(usersTOML({}));
  // 256 descriptors: the service may hold (256 - 64) / 2 = 96 connections
  // (and as many public streams).
  ServerProcess server({.args = {"--listen", "127.0.0.1:0", "--users", users.path}, .fileLimit = 256});
  const std::uint16_t port = server.port();
  ASSERT_NE(port, 0);
  EXPECT_NE(server.log().find("open-files limit 256: at most 96 connections and 96 public streams"), std::string::npos) << server.log();

  // The player signs in before the attack.
  auto csrf = rawHTTP(port, "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(csrf.status, 200);
  const auto post = [](const std::string& path, const std::string& cookie, const std::string& token,
                       const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nCookie: " +
           cookie + "\r\nX-CSRF-Token: " + token + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  auto in = rawHTTP(port, post("/api/auth/relay-client/login",
                                "quorvel_session=" + textBetween(csrf.head, "quorvel_session=", ';'),
                                textBetween(csrf.body, "\"csrfToken\":\"", '"'),
                                R"({"email":"standard@example.test","password":"standard-pass"})"));
  ASSERT_EQ(in.status, 200) << in.body;
  const std::string cookie = "quorvel_session=" + textBetween(in.head, "quorvel_session=", ';');
  const std::string token = textBetween(in.body, "\"csrfToken\":\"", '"');

  // 400 idle connections from 127.0.0.2: more than the descriptors the
  // service has.
  std::vector<int> idle;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{idle};
  for (int i = 0; i < 400; ++i) {
    int fd = connectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0) << i << ": " << std::strerror(errno);
    idle.push_back(fd);
  }
  // All but the address's share (64 by default) are closed by the service.
  EXPECT_TRUE(eventually([&] {
    return std::count_if(idle.begin(), idle.end(), endedByPeer) >= 400 - 64;
  }));

  // Another address is still served.
  auto renewal = rawHTTP(port, post("/api/relay/client-token", cookie, token, "{}"), 15s);
  EXPECT_EQ(renewal.status, 200) << renewal.head << "\n" << renewal.body;
  EXPECT_NE(renewal.body.find("\"tokenType\":\"Bearer\""), std::string::npos) << renewal.body;
}

TEST(ConnectionCapsTest, ARelayWebSocketHoldsItsAddresssPlaceUntilItAuthenticates) {
  TempFile users(usersTOML({}));
  ServiceOptions o = testOptions();
  o.UsersFile = users.path;
  o.MaxConnectionsPerAddress = 8;
  o.HandshakeTimeout = 120s;  // the anonymous sockets stay for the whole test
  auto svc = startService(o);
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  const std::string token = relayToken(*account);

  // Eight anonymous WebSockets from 127.0.0.2 fill its places: a ninth
  // connection from there is turned away, whatever it asks for.
  std::vector<std::unique_ptr<WsClient>> anonymous;
  for (int i = 0; i < 8; ++i) {
    anonymous.push_back(std::make_unique<WsClient>());
    ASSERT_TRUE(anonymous.back()->connect(svc->port(), "/v1/client", "127.0.0.2")) << i;
  }
  WsClient ninth;
  EXPECT_FALSE(ninth.connect(svc->port(), "/v1/client", "127.0.0.2"));
  // Other addresses are served meanwhile.
  EXPECT_EQ(rawHTTP(svc->port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 200);

  // One of them signs in: an account answers for it, and its place is free.
  ASSERT_EQ(anonymous.front()->auth(token), "auth_ok");
  std::unique_ptr<WsClient> next;
  EXPECT_TRUE(eventually([&] {
    next = std::make_unique<WsClient>();
    return next->connect(svc->port(), "/v1/client", "127.0.0.2");
  }));
}

}  // namespace
}  // namespace quorvel::server::test
