// Our server's extensions for the players of a publication, seen from a
// bare relay client: each UDP session's source ("udp_open") before its first
// datagram, and the publication's block list ("block_list"), which keeps
// players off at accept and before a UDP session, and closes what they have
// open when a new list names them.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "block_list_pacer.h"
#include "harness.h"
#include "metrics.h"
#include "protocol/data.h"
#include "relayclient/player_gate.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

using json = nlohmann::json;

// A message the relay client was sent: a control message's type and
// payload, or a data frame.
struct Sent {
  std::string type;  // "" for a data frame
  json payload;
  std::uint8_t kind = 0;
  std::uint64_t stream = 0;
  std::string data;
};

// A registered publication on a bare WebSocket, reading what it is sent.
class RawRelay {
 public:
  RawRelay(const Server& svc, const std::string& token, const std::string& mode = "tcp_udp") : token_(token) {
    EXPECT_TRUE(ws.connect(svc.port()));
    EXPECT_EQ(ws.auth(token), "auth_ok");
    auto reg = ws.registerRelay(mode, 9, 0);
    EXPECT_TRUE(reg && controlType(reg->data) == "relay_registered") << (reg ? reg->data : "");
    registered = reg ? reg->data : "";
    port = reg ? static_cast<std::uint16_t>(std::stoi(payloadField(reg->data, "public_port"))) : 0;
  }

  // The next message other than a heartbeat; none when nothing comes.
  std::optional<Sent> next(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      auto m = ws.read(timeout);
      if (!m) return std::nullopt;
      Sent s;
      if (m->text) {
        auto j = json::parse(m->data, nullptr, false);
        s.type = j.value("type", "?");
        if (s.type == "heartbeat") continue;
        s.payload = j.value("payload", json::object());
        return s;
      }
      auto f =
          protocol::DecodeDataFrame(std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
      EXPECT_TRUE(f) << f.error().text();
      if (!f) return std::nullopt;
      s.kind = f->Kind;
      s.stream = f->StreamID;
      s.data.assign(f->Payload.begin(), f->Payload.end());
      return s;
    }
  }

  // Reads until `done` holds for a message (returned), checking `each`
  // message before.
  std::optional<Sent> until(const std::function<bool(const Sent&)>& done,
                            const std::function<void(const Sent&)>& each = nullptr) {
    while (auto s = next()) {
      if (each) each(*s);
      if (done(*s)) return s;
    }
    ADD_FAILURE() << "the awaited message did not come";
    return std::nullopt;
  }

  void sendBlockList(const json& entries) {
    ASSERT_TRUE(ws.sendText(json{{"type", "block_list"}, {"payload", {{"entries", entries}}}}.dump()));
  }

  // Waits until the server has handled every message sent before: it
  // answers a renewal in order. Returns what it sent meanwhile.
  std::vector<Sent> sync() {
    std::vector<Sent> before;
    EXPECT_TRUE(ws.sendText(json{{"type", "auth"}, {"payload", {{"token", token_}}}}.dump()));
    until([](const Sent& s) { return s.type == "auth_ok"; }, [&](const Sent& s) { before.push_back(s); });
    before.pop_back();
    return before;
  }

  WsClient ws;
  std::string registered;
  std::uint16_t port = 0;

 private:
  std::string token_;
};

bool isData(const Sent& s, std::uint8_t kind) {
  return s.type.empty() && s.kind == kind;
}

class PlayersTest : public ::testing::Test {
 protected:
  void start(const std::string& publicBind = "127.0.0.1") {
    auto o = testOptions();
    o.UsersFile = users.path;
    o.PublicBind = publicBind;
    svc = startService(o);
    token = relayToken(*signIn(*svc, kStandardEmail, "standard-pass"));
  }
  std::uint64_t blocked(BlockedProtocol p) const {
    return svc->metrics().playersBlocked[static_cast<std::size_t>(p)].value();
  }

  TempFile users{usersTOML({})};
  std::unique_ptr<Server> svc;
  std::string token;
};

TEST_F(PlayersTest, RegistrationAdvertisesTheExtensions) {
  start();
  RawRelay relay(*svc, token, "tcp_only");
  EXPECT_EQ(payloadField(relay.registered, "extensions"), R"(["udp_open","block_list"])");
}

// Two peers, three datagrams each: every session is announced once, with
// its peer's address and port, before its first data frame.
TEST_F(PlayersTest, UDPOpenComesOncePerSessionBeforeItsFirstDatagram) {
  start();
  RawRelay relay(*svc, token, "udp_only");
  UdpPeer a(relay.port, "127.0.0.1"), b(relay.port, "127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.send("a" + std::to_string(i)));
    ASSERT_TRUE(b.send("b" + std::to_string(i)));
  }
  const std::map<char, std::pair<std::string, std::uint16_t>> sources = {{'a', {"127.0.0.1", a.localPort()}},
                                                                         {'b', {"127.0.0.2", b.localPort()}}};
  std::map<std::uint64_t, std::pair<std::string, std::uint16_t>> announced;
  int frames = 0;
  relay.until([&](const Sent&) { return frames == 6; },
              [&](const Sent& s) {
                if (s.type == "udp_open") {
                  const auto id = s.payload["stream_id"].get<std::uint64_t>();
                  EXPECT_EQ(s.payload["relay_id"], json::parse(payloadField(relay.registered, "relay_id")));
                  EXPECT_FALSE(announced.contains(id)) << "session " << id << " announced twice";
                  announced[id] = {s.payload["source_address"], s.payload["source_port"]};
                } else if (isData(s, protocol::DataKindUDP)) {
                  ++frames;
                  ASSERT_TRUE(announced.contains(s.stream)) << "a datagram before its session's udp_open";
                  EXPECT_EQ(announced[s.stream], sources.at(s.data[0])) << s.data;
                }
              });
  EXPECT_EQ(announced.size(), 2u);
}

// With a list in force, a blocked peer's connection is closed at accept and
// its datagrams are dropped: the client hears of neither, while a peer off
// the list is served. On a dual-stack listener IPv4 peers show as
// IPv4-mapped addresses and still match IPv4 entries.
TEST_F(PlayersTest, AListKeepsBlockedPeersOffBeforeTheClientHearsOfThem) {
  for (const std::string bind : {"127.0.0.1", "::"}) {
    SCOPED_TRACE(bind);
    start(bind);
    {
      RawRelay relay(*svc, token);
      relay.sendBlockList({"127.0.0.2", "10.0.0.0/8"});
      EXPECT_TRUE(relay.sync().empty());

      TcpConn refused(relay.port, 10s, "127.0.0.2");
      EXPECT_TRUE(refused.waitClosed());
      UdpPeer droppedPeer(relay.port, "127.0.0.2");
      ASSERT_TRUE(droppedPeer.send("blocked"));
      UdpPeer allowedPeer(relay.port, "127.0.0.3");
      ASSERT_TRUE(allowedPeer.send("allowed"));
      TcpConn allowed(relay.port, 10s, "127.0.0.3");
      ASSERT_TRUE(allowed.ok());

      bool tcpOpen = false, datagram = false;
      relay.until([&](const Sent&) { return tcpOpen && datagram; },
                  [&](const Sent& s) {
                    if (s.type == "tcp_open" || s.type == "udp_open") {
                      const std::string source = s.payload["source_address"];
                      EXPECT_TRUE(source.ends_with("127.0.0.3")) << s.type << " from " << source;
                      tcpOpen = tcpOpen || s.type == "tcp_open";
                    } else if (isData(s, protocol::DataKindUDP)) {
                      EXPECT_EQ(s.data, "allowed");
                      datagram = true;
                    }
                  });
      EXPECT_EQ(blocked(BlockedProtocol::TCP), 1u);
      EXPECT_EQ(blocked(BlockedProtocol::UDP), 1u);
    }
    svc.reset();
  }
}

// A new list closes the open stream of a peer it names (the client told
// "blocked") and ends its UDP session; other peers' streams stay.
TEST_F(PlayersTest, ANewListClosesWhatBlockedPeersHaveOpen) {
  start();
  RawRelay relay(*svc, token);
  auto openFrom = [&](TcpConn& c) {
    EXPECT_TRUE(c.ok());
    auto open = relay.until([](const Sent& s) { return s.type == "tcp_open"; });
    return open ? open->payload["stream_id"].get<std::uint64_t>() : 0;
  };
  TcpConn doomed(relay.port, 10s, "127.0.0.2");
  const auto doomedID = openFrom(doomed);
  TcpConn kept(relay.port, 10s, "127.0.0.3");
  const auto keptID = openFrom(kept);
  UdpPeer doomedPeer(relay.port, "127.0.0.2");
  ASSERT_TRUE(doomedPeer.send("before"));
  relay.until([](const Sent& s) { return isData(s, protocol::DataKindUDP); });

  relay.sendBlockList({"127.0.0.2"});
  auto closed = relay.until([](const Sent& s) { return s.type == "tcp_close"; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->payload["stream_id"], doomedID);
  EXPECT_EQ(closed->payload["reason"], "blocked");
  EXPECT_TRUE(doomed.waitClosed());

  // The ended session is not made again; the other peers go on.
  ASSERT_TRUE(doomedPeer.send("after"));
  UdpPeer otherPeer(relay.port, "127.0.0.3");
  ASSERT_TRUE(otherPeer.send("other"));
  ASSERT_TRUE(kept.sendAll("still here"));
  bool datagram = false, bytes = false;
  relay.until([&](const Sent&) { return datagram && bytes; },
              [&](const Sent& s) {
                EXPECT_NE(s.type, "tcp_close");
                if (s.type == "udp_open") EXPECT_EQ(s.payload["source_address"], "127.0.0.3");
                if (isData(s, protocol::DataKindUDP)) {
                  EXPECT_EQ(s.data, "other");
                  datagram = true;
                }
                if (isData(s, protocol::DataKindTCP)) {
                  EXPECT_EQ(s.stream, keptID);
                  bytes = true;
                }
              });
  EXPECT_EQ(blocked(BlockedProtocol::TCP), 1u);
  EXPECT_EQ(blocked(BlockedProtocol::UDP), 2u);  // the session ended, then the datagram dropped
}

// A list that is malformed, too long or too big is refused whole with
// bad_block_list, the connection goes on, and the list in force stays.
TEST_F(PlayersTest, ABadListIsRefusedAndTheOldOneStays) {
  start();
  RawRelay relay(*svc, token);
  relay.sendBlockList({"127.0.0.2"});
  json tooMany = {"127.0.0.3"};
  for (int i = 0; tooMany.size() <= protocol::MaxBlockListEntries; ++i) {
    tooMany.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  struct Case {
    const char* name;
    std::string message;
  };
  auto list = [](const json& entries) {
    return json{{"type", "block_list"}, {"payload", {{"entries", entries}}}}.dump();
  };
  for (const auto& c : std::vector<Case>{
           {"malformed entry", list({"127.0.0.3", "127.0.0.300"})},
           {"entry with a zone", list({"127.0.0.3", "fe80::1%eth0"})},
           {"too many entries", list(tooMany)},
           {"message too big", list({"127.0.0.3", std::string(kMaxBlockListMessageBytes, '1')})},
           {"entries not a list", R"({"type":"block_list","payload":{"entries":"127.0.0.3"}})"},
           {"no payload", R"({"type":"block_list"})"},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(relay.ws.sendText(c.message));
    auto answer = relay.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->type, "error");
    EXPECT_EQ(answer->payload.value("code", ""), "bad_block_list");
  }
  TcpConn stillBlocked(relay.port, 10s, "127.0.0.2");
  EXPECT_TRUE(stillBlocked.waitClosed());
  TcpConn notBlocked(relay.port, 10s, "127.0.0.3");
  auto open = relay.until([](const Sent& s) { return s.type == "tcp_open"; });
  ASSERT_TRUE(open);
  EXPECT_EQ(open->payload["source_address"], "127.0.0.3");
}

// Before registration a block list is refused as other unexpected messages
// are: an error, then the connection closes.
TEST_F(PlayersTest, ABlockListBeforeRegistrationIsRefused) {
  start();
  for (bool authenticated : {false, true}) {
    SCOPED_TRACE(authenticated);
    WsClient ws;
    ASSERT_TRUE(ws.connect(svc->port()));
    if (authenticated) ASSERT_EQ(ws.auth(token), "auth_ok");
    ASSERT_TRUE(ws.sendText(R"({"type":"block_list","payload":{"entries":["127.0.0.2"]}})"));
    auto answer = ws.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(controlType(answer->data), "error");
    EXPECT_EQ(payloadField(answer->data, "code"), "unexpected_message");
    EXPECT_TRUE(ws.waitClosed());
  }
}

// Lists sent faster than they are applied: the newest one ends up in force.
TEST_F(PlayersTest, ListsSentInABurstEndWithTheNewestInForce) {
  start();
  RawRelay relay(*svc, token, "tcp_only");
  for (int i = 0; i < 20; ++i) relay.sendBlockList({"127.0.0.2", "10.0.0." + std::to_string(i)});
  relay.sendBlockList({"127.0.0.3"});
  // Once the last list is in force, a connection from 127.0.0.3 is closed
  // at once; until then it is served.
  EXPECT_TRUE(eventually([&] {
    TcpConn c(relay.port, 200ms, "127.0.0.3");
    return c.waitClosed();
  }));
  TcpConn nowAllowed(relay.port, 10s, "127.0.0.2");
  auto open =
      relay.until([](const Sent& s) { return s.type == "tcp_open" && s.payload["source_address"] == "127.0.0.2"; });
  EXPECT_TRUE(open);
}

// The project's client library hands its block list to our server, which
// then refuses the blocked player at accept; other players are served.
TEST_F(PlayersTest, TheClientLibrarysListIsTakenAndRefusesAtAccept) {
  start();
  EchoServer echo;
  auto list = protocol::BlockList::Parse({"127.0.0.2"});
  ASSERT_TRUE(list);
  Publication pub(*svc, token, echo.port(), "tcp_udp", 0, nullptr, 0ms,
                  std::make_shared<relayclient::PlayerGate>(std::move(*list)));
  ASSERT_TRUE(pub.waitStarted());
  const auto port = static_cast<std::uint16_t>(pub.publicPort());
  // The client closes a blocked player's stream itself until the server
  // has the list; from then on the server refuses it first.
  EXPECT_TRUE(eventually([&] {
    TcpConn c(port, 10s, "127.0.0.2");
    EXPECT_TRUE(c.waitClosed());
    return blocked(BlockedProtocol::TCP) > 0;
  }));
  TcpConn player(port, 10s, "127.0.0.3");
  ASSERT_TRUE(player.sendAll("hello"));
  EXPECT_EQ(player.recvN(5), "hello");
  EXPECT_EQ(echo.tcpAccepted(), 1);
  EXPECT_FALSE(pub.ended()) << pub.endCode();
}

TEST(BlockListPacerTest, TakesABurstThenOneTurnPerInterval) {
  using Clock = BlockListPacer::Clock;
  BlockListPacer pacer(2, 1s);
  const Clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(pacer.take(t0));
  EXPECT_TRUE(pacer.take(t0));
  EXPECT_FALSE(pacer.take(t0));
  EXPECT_EQ(pacer.nextTurn(t0), t0 + 1s);
  EXPECT_FALSE(pacer.take(t0 + 999ms));
  EXPECT_TRUE(pacer.take(t0 + 1s));
  EXPECT_FALSE(pacer.take(t0 + 1500ms));
  EXPECT_EQ(pacer.nextTurn(t0 + 1500ms), t0 + 2s);
  // A long pause gives back the burst, no more.
  const auto later = t0 + 1h;
  EXPECT_EQ(pacer.nextTurn(later), later);
  EXPECT_TRUE(pacer.take(later));
  EXPECT_TRUE(pacer.take(later));
  EXPECT_FALSE(pacer.take(later));
}

}  // namespace
}  // namespace quorvel::server::test
