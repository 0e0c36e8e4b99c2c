// The session's player features over real sockets and the fake relay: the
// PROXY headers the local server gets, the block list (at a player's
// arrival, on a change, and handed to an advertising server), the
// self-test's probe, and the causes of local failures.
// Longer than 600 lines: these tests share one fixture and its helpers, and
// a second file would be one more translation unit with the whole harness.
#include <gtest/gtest.h>

#include <initializer_list>

#include "harness.h"
#include "protocol/data.h"
#include "protocol/probe.h"
#include "relayclient/proxy_header.h"
#include "relayclient/udp_sources.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::LocalTCPServer;
using testing::LocalUDPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;

using Events = std::vector<TCPRelayEvent>;

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The gate then gets an empty list, so the test runs on with nobody blocked and the
// failure stays on record.
std::shared_ptr<PlayerGate> gateBlocking(const std::vector<std::string>& entries) {
  auto list = protocol::BlockList::Parse(entries);
  EXPECT_TRUE(list) << list.error().text();
  return std::make_shared<PlayerGate>(list ? std::move(*list) : protocol::BlockList{});
}

// ASSERT leaves this helper alone, not the calling test. When the entries do not parse, the gate
// keeps the list it had and the test carries on.
void setBlocked(PlayerGate& gate, const std::vector<std::string>& entries) {
  auto list = protocol::BlockList::Parse(entries);
  ASSERT_TRUE(list) << list.error().text();
  gate.setBlockList(std::move(*list));
}

// Built from a range and not from a C string, because a binary v2 header holds zero bytes that
// would cut the text short.
std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// Keeps the order in which the events happened, whatever the order of the types asked for. Tests
// compare the result exactly, so events of types left out of the list may fall in between without
// upsetting them. A type named twice would copy its events twice.
Events ofTypes(const Events& events, std::initializer_list<RelayEventType> types) {
  Events out;
  for (const auto& e : events) {
    for (auto t : types) {
      if (e.Type == t) out.push_back(e);
    }
  }
  return out;
}

// Relay 7 and source port 40000 are fixed here, and the expected events, close payloads and PROXY
// headers below repeat them. Change them together.
void openStream(ServedSession& s, std::uint64_t stream, const std::string& source = "203.0.113.9") {
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, stream, source, 40000, 1700000000});
}

// Announces where a UDP session comes from, with port 5000, before any of its datagrams. Tests
// that want an unannounced session simply skip this call.
void openUDP(ServedSession& s, std::uint64_t stream, const std::string& source) {
  s.conn->sendControl("udp_open", "", protocol::UDPOpenPayload{7, stream, source, 5000});
}

// The expected event for a refused player; "how" is "tcp" or "udp". Fields not named keep their
// defaults, so an exact comparison also shows that the real event carries no error text and no
// byte count.
TCPRelayEvent blocked(std::uint64_t stream, const char* how, const std::string& source, std::int64_t port) {
  return {.Type = RelayEventType::PlayerBlocked,
          .RelayID = 7,
          .StreamID = stream,
          .Reason = how,
          .SourceAddress = source,
          .SourcePort = port};
}

// GoogleTest builds a new fixture for each test, so no test sees another's relay. Within one test,
// several sessions may be served by the same relay, one after the other or side by side.
class PlayersTest : public ::testing::Test {
 protected:
  FakeRelayServer server;
};

// ---- PROXY headers ---------------------------------------------------------------

TEST_F(PlayersTest, TCPStreamsStartWithTheProxyHeader) {
  // "header" is what must stand in front of the player's first bytes on the local connection, and
  // is empty when none is due.
  struct Case {
    const char* name;
    ProxyProtocol proxy;
    std::string publicHost;
    std::string source;
    std::string header;
  };
  const ProxyEndpoint public4{"198.51.100.1", 20001};
  // The expected headers come from the encoders themselves, so this test checks which header is
  // chosen and where it goes, not its byte layout. In the third case the public host is a name and
  // not an address, so the expected destination has an empty host but keeps port 20001.
  const std::vector<Case> cases = {
      {"v1", ProxyProtocol::V1, "198.51.100.1", "203.0.113.9", EncodeProxyV1({"203.0.113.9", 40000}, public4)},
      {"v2", ProxyProtocol::V2, "198.51.100.1", "203.0.113.9",
       text(EncodeProxyV2(ProxyTransport::Stream, {"203.0.113.9", 40000}, public4))},
      {"v2, IPv6 player, public address a name", ProxyProtocol::V2, "relay.test", "2001:db8::7",
       text(EncodeProxyV2(ProxyTransport::Stream, {"2001:db8::7", 40000}, {"", 20001}))},
      {"off", ProxyProtocol::Off, "198.51.100.1", "203.0.113.9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new local server and session per case, so that connection 0 and the first data event
    // belong to this case.
    LocalTCPServer local(LocalTCPServer::Mode::Record);
    ServedSession::Options opts;
    opts.localPort = local.port();
    opts.relay.Proxy = c.proxy;
    opts.relay.PublicHost = c.publicHost;
    opts.relay.PublicPort = 20001;
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    openStream(s, 1, c.source);
    // Sent straight after the open, without waiting for the local connection. The header must come
    // first even when player bytes are already there.
    s.conn->sendData(protocol::DataKindTCP, 7, 1, "hello");
    // The count is the header plus the 5 bytes of "hello"; with the header off that is 0 + 5.
    // Comparing the whole text also rules out a header that is sent twice or after the data.
    EXPECT_EQ(local.waitReceived(0, c.header.size() + 5), c.header + "hello");
    // Only the player's bytes count as traffic.
    ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPDataDaemonToLocal));
    // 5 whatever the length of the header, which the session adds itself.
    EXPECT_EQ(ofTypes(s.events.snapshot(), {RelayEventType::TCPDataDaemonToLocal})[0].Bytes, 5);
  }
}

TEST_F(PlayersTest, UDPDatagramsCarryTheV2HeaderOfTheirAnnouncedSource) {
  LocalUDPServer local;
  ServedSession::Options opts;
  opts.mode = "udp_only";
  opts.localPort = local.port();
  opts.relay.Proxy = ProxyProtocol::V2;
  opts.relay.PublicHost = "198.51.100.1";
  opts.relay.PublicPort = 20001;
  // The relay side declares that it announces UDP sources, so a session without an announcement is
  // the exception that streams 2 and 3 show below.
  opts.extensions = {std::string(protocol::ExtensionUDPOpen)};
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  openUDP(s, 1, "203.0.113.9");
  const std::vector<std::string> payloads = {"one", "two", "three"};
  // Three datagrams on one stream: datagrams stand alone, so the header must be on all of them and
  // not just on the first, as it is for TCP.
  for (const auto& p : payloads) s.conn->sendData(protocol::DataKindUDP, 7, 1, p);
  const std::string header =
      text(EncodeProxyV2(ProxyTransport::Datagram, {"203.0.113.9", 5000}, {"198.51.100.1", 20001}));
  std::uint16_t fromPort = 0;
  for (const auto& p : payloads) {
    auto in = local.next();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, header + p);
    // The port the session sends from. The reply below goes back to it, which is how an answer
    // finds its way to stream 1.
    fromPort = in->fromPort;
  }
  // Answers go to the relay as they are.
  local.sendTo(fromPort, "reply");
  auto out = s.conn->expectData();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Payload, "reply");

  // Sessions nobody announced: no header, and one notice for the first.
  s.conn->sendData(protocol::DataKindUDP, 7, 2, "bare");
  s.conn->sendData(protocol::DataKindUDP, 7, 3, "bare too");
  for (const char* p : {"bare", "bare too"}) {
    auto in = local.next();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->data, p);
  }
  // 3 datagrams on stream 1 and one each on streams 2 and 3 make 5. The local server may have a
  // datagram before its event is recorded, so the snapshot has to wait for the events too.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal, 5));
  const auto evs = s.events.snapshot();
  // The notice for stream 2 comes before the session opens, and stream 3 opens without one. Both
  // unannounced sessions have no source address or port in their events.
  EXPECT_EQ(ofTypes(evs, {RelayEventType::UDPSessionOpen, RelayEventType::UDPSourceUnknown}),
            (Events{{.Type = RelayEventType::UDPSessionOpen,
                     .RelayID = 7,
                     .StreamID = 1,
                     .SourceAddress = "203.0.113.9",
                     .SourcePort = 5000},
                    {.Type = RelayEventType::UDPSourceUnknown, .RelayID = 7, .StreamID = 2},
                    {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 2},
                    {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 3}}));
  // The longest payload on stream 1 is "three" with 5 bytes, so a count that took in the header
  // would exceed the limit.
  for (const auto& e : ofTypes(evs, {RelayEventType::UDPDatagramDaemonToLocal})) {
    if (e.StreamID == 1) {
      EXPECT_LE(e.Bytes, 5) << "the header is not the player's traffic";
    }
  }
}

TEST_F(PlayersTest, UDPGoesWithoutHeaderUnderV1AndOff) {
  // The v1 header is a line of text for TCP connections, so for UDP it acts here just as if the
  // header were off.
  for (auto proxy : {ProxyProtocol::V1, ProxyProtocol::Off}) {
    SCOPED_TRACE(to_string(proxy));
    LocalUDPServer local;
    ServedSession::Options opts;
    opts.mode = "udp_only";
    opts.localPort = local.port();
    opts.relay.Proxy = proxy;
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    openUDP(s, 1, "203.0.113.9");
    s.conn->sendData(protocol::DataKindUDP, 7, 1, "plain");
    // Never announced, yet no notice is expected: without a header to fill in, an unknown source
    // costs nothing.
    s.conn->sendData(protocol::DataKindUDP, 7, 2, "unannounced");
    for (const char* p : {"plain", "unannounced"}) {
      auto in = local.next();
      ASSERT_TRUE(in);
      EXPECT_EQ(in->data, p);
    }
    // Both datagrams must be through before the count below means anything, since a notice could
    // otherwise still be on its way.
    ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal, 2));
    EXPECT_EQ(s.events.count(RelayEventType::UDPSourceUnknown), 0u);
    // The announcement is of use even without a header: the first open event, that of stream 1,
    // still names the player's address.
    EXPECT_EQ(ofTypes(s.events.snapshot(), {RelayEventType::UDPSessionOpen})[0].SourceAddress, "203.0.113.9");
  }
}

// ---- block list --------------------------------------------------------------------

TEST_F(PlayersTest, ABlockedPlayerIsRefusedOnArrival) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  LocalUDPServer udpLocal;
  ServedSession::Options opts;
  opts.localPort = echo.port();
  opts.relay.Players = gateBlocking({"203.0.113.0/24"});
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  openStream(s, 1, "203.0.113.9");
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":1,"reason":"blocked"})");
  // What the relay sent before it saw the refusal gets no answer.
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "early bytes");
  s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, 1, "public_tcp_closed"});
  // A player outside the blocked range, on the same session. The echo it gets back shows that a
  // refusal leaves the session working.
  openStream(s, 2, "198.51.100.7");
  ASSERT_TRUE(echo.waitAccepted(1));
  s.conn->sendData(protocol::DataKindTCP, 7, 2, "hi");
  auto back = s.conn->expectData();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->StreamID, 2u);
  EXPECT_EQ(echo.accepted(), 1) << "the blocked player never reached the local server";
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPDataLocalToDaemon));
  auto evs = s.events.snapshot();
  // One event for the refusal, then the open of stream 2 and its "hi" in both directions: 1 + 1 +
  // 2 = 4. Anything said about the early bytes or the late close of stream 1 would make it more.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0], blocked(1, "tcp", "203.0.113.9", 40000));
  EXPECT_EQ(evs[1].Type, RelayEventType::TCPOpen);
  EXPECT_EQ(evs[1].StreamID, 2u);

  // UDP: the blocked session's datagrams vanish, one event for the session.
  ServedSession::Options udpOpts;
  udpOpts.mode = "udp_only";
  udpOpts.localPort = udpLocal.port();
  udpOpts.relay.Players = gateBlocking({"203.0.113.0/24"});
  ServedSession u(server, udpOpts);
  ASSERT_TRUE(u.start()) << u.failure;
  // The source is announced first, since a datagram frame by itself carries no player address to
  // hold against the block list.
  openUDP(u, 3, "203.0.113.10");
  u.conn->sendData(protocol::DataKindUDP, 7, 3, "refused");
  u.conn->sendData(protocol::DataKindUDP, 7, 3, "refused again");
  openUDP(u, 4, "198.51.100.7");
  u.conn->sendData(protocol::DataKindUDP, 7, 4, "welcome");
  // Frames on one connection are handled in order, so the two refused datagrams would have come
  // out ahead of this one.
  auto in = udpLocal.next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "welcome");
  ASSERT_TRUE(u.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal));
  EXPECT_EQ(ofTypes(u.events.snapshot(), {RelayEventType::PlayerBlocked, RelayEventType::UDPSessionOpen}),
            (Events{blocked(3, "udp", "203.0.113.10", 5000),
                    {.Type = RelayEventType::UDPSessionOpen,
                     .RelayID = 7,
                     .StreamID = 4,
                     .SourceAddress = "198.51.100.7",
                     .SourcePort = 5000}}));
}

TEST_F(PlayersTest, BlockingClosesThePlayersOpenStreamsAndSessions) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  // The UDP session goes to a local UDP server on the echo server's port
  // number when it can have it, as a game server on both would.
  auto udpLocal = LocalUDPServer::onceFree(echo.port());
  ASSERT_TRUE(udpLocal);
  // Starts with nobody blocked. The test keeps its own pointer to the gate, through which it
  // changes the list while the session is serving.
  auto gate = std::make_shared<PlayerGate>();
  ServedSession::Options opts;
  opts.mode = "tcp_udp";
  opts.localPort = echo.port();
  opts.relay.Players = gate;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  openStream(s, 1, "203.0.113.9");
  openStream(s, 2, "198.51.100.7");
  // Both local connections must exist before the list changes; otherwise stream 1 could be refused
  // on arrival, which is another path with other events.
  ASSERT_TRUE(echo.waitAccepted(2));
  openUDP(s, 3, "203.0.113.9");
  openUDP(s, 4, "198.51.100.7");
  s.conn->sendData(protocol::DataKindUDP, 7, 3, "a");
  s.conn->sendData(protocol::DataKindUDP, 7, 4, "b");
  // Reading both datagrams shows that both UDP sessions are open, so the block has something to
  // close. Which comes first does not matter.
  ASSERT_TRUE(udpLocal->next() && udpLocal->next());

  setBlocked(*gate, {"203.0.113.9"});
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":1,"reason":"blocked"})");
  // The "tcp_close" on the wire does not show that both close events are recorded. They are waited
  // for here, so that the second, equal list below meets players who are already closed.
  ASSERT_TRUE(s.events.waitFor([](const Events& evs) {
    return !ofTypes(evs, {RelayEventType::TCPClose}).empty() &&
           !ofTypes(evs, {RelayEventType::UDPSessionClose}).empty();
  }));
  // Each once: the same list again closes nothing more.
  setBlocked(*gate, {"203.0.113.9"});
  // The blocked session's datagram goes first, so if it were let through it would be the one read
  // next.
  s.conn->sendData(protocol::DataKindUDP, 7, 3, "late");
  s.conn->sendData(protocol::DataKindUDP, 7, 4, "still here");
  auto in = udpLocal->next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "still here") << "the blocked session's datagram is dropped";
  // The echo shows that the stream of the player who is not blocked outlived both list changes.
  s.conn->sendData(protocol::DataKindTCP, 7, 2, "on");
  auto back = s.conn->expectData();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->StreamID, 2u);
  // The order is part of the check: the UDP session goes before the TCP stream, and for each the
  // block is reported before the close. The list being set a second time adds nothing, so there
  // are four events.
  EXPECT_EQ(ofTypes(s.events.snapshot(),
                    {RelayEventType::PlayerBlocked, RelayEventType::TCPClose, RelayEventType::UDPSessionClose}),
            (Events{blocked(3, "udp", "203.0.113.9", 5000),
                    {.Type = RelayEventType::UDPSessionClose, .RelayID = 7, .StreamID = 3, .Reason = "blocked"},
                    blocked(1, "tcp", "203.0.113.9", 40000),
                    {.Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 1, .Reason = "blocked"}}));

  // The end of serving ends the players still there.
  s.cancel();
  ASSERT_TRUE(s.result());
  EXPECT_EQ(
      ofTypes(s.events.snapshot(), {RelayEventType::UDPSessionClose}).back(),
      (TCPRelayEvent{.Type = RelayEventType::UDPSessionClose, .RelayID = 7, .StreamID = 4, .Reason = "session_ended"}));
}

TEST_F(PlayersTest, TheBlockListGoesOnlyToAServerThatTakesIt) {
  // "advertised" says whether the server declares the block list extension, and "initial" is the
  // list in force before the session starts.
  struct Case {
    const char* name;
    bool advertised;
    std::vector<std::string> initial;
  };
  for (const auto& c : std::vector<Case>{{"advertised", true, {"203.0.113.0/24"}},
                                         {"advertised, empty at first", true, {}},
                                         {"not advertised", false, {"203.0.113.0/24"}}}) {
    SCOPED_TRACE(c.name);
    auto gate = gateBlocking(c.initial);
    ServedSession::Options opts;
    opts.relay.Players = gate;
    if (c.advertised)
      opts.extensions = {std::string(protocol::ExtensionUDPOpen), std::string(protocol::ExtensionBlockList)};
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    if (!c.advertised) {
      setBlocked(*gate, {"2001:db8::/32"});
      // Neither the list in force at the start nor the change may be sent. Silence can be checked
      // only for a limited time, here 200 ms.
      EXPECT_FALSE(s.conn->next(200ms)) << "a server that did not advertise it gets nothing";
      continue;
    }
    // An empty list at the start is not sent. In that case the next control message read must
    // already be the changed list, and a stray empty one would fail the comparison below.
    if (!c.initial.empty()) {
      auto first = s.conn->expectControl("block_list");
      ASSERT_TRUE(first) << first.error().text();
      EXPECT_EQ(first->Payload, R"({"entries":["203.0.113.0/24"]})");
    }
    // The whole list is sent on a change, not the difference: the /24 that was there before
    // appears again beside the new entry.
    setBlocked(*gate, {"203.0.113.0/24", "2001:db8::/32"});
    auto changed = s.conn->expectControl("block_list");
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_EQ(changed->Payload, R"({"entries":["203.0.113.0/24","2001:db8::/32"]})");
    // Going back to empty is a change like any other and must be sent, or the server would go on
    // blocking by the list it last got.
    setBlocked(*gate, {});
    auto emptied = s.conn->expectControl("block_list");
    ASSERT_TRUE(emptied) << emptied.error().text();
    EXPECT_EQ(emptied->Payload, R"({"entries":[]})");
  }
}

TEST_F(PlayersTest, AnUnblockedUDPPlayerGetsThroughWithItsHeader) {
  LocalUDPServer local;
  auto gate = gateBlocking({"203.0.113.0/24"});
  ServedSession::Options opts;
  opts.mode = "udp_only";
  opts.localPort = local.port();
  opts.relay.Players = gate;
  opts.relay.Proxy = ProxyProtocol::V2;
  opts.relay.PublicHost = "198.51.100.1";
  opts.relay.PublicPort = 20001;
  // The server is handed each list once the session applied it, which is
  // what the test waits for.
  opts.extensions = {std::string(protocol::ExtensionUDPOpen), std::string(protocol::ExtensionBlockList)};
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  ASSERT_TRUE(s.conn->expectControl("block_list"));

  // Announced once, while still blocked. Nothing announces stream 1 again later, so the session
  // has to keep its source to be able to write the header after the release.
  openUDP(s, 1, "203.0.113.10");
  openUDP(s, 2, "203.0.113.20");
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "refused");
  s.conn->sendData(protocol::DataKindUDP, 7, 2, "refused");
  // Both refusals must be recorded under the old list. If it changed sooner, the first datagram of
  // stream 1 might be let in straight away and nothing would be released.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::PlayerBlocked, 2));

  // One of the two is let in again.
  setBlocked(*gate, {"203.0.113.20"});
  auto applied = s.conn->expectControl("block_list");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->Payload, R"({"entries":["203.0.113.20"]})");
  // Sent ahead of the datagram that is let in, so the next one read locally shows both results at
  // once.
  s.conn->sendData(protocol::DataKindUDP, 7, 2, "still refused");
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "welcome back");
  auto in = local.next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, text(EncodeProxyV2(ProxyTransport::Datagram, {"203.0.113.10", 5000}, {"198.51.100.1", 20001})) +
                          "welcome back");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal));
  // Stream 2 was refused again after the change but has no second event: a session that stays
  // blocked is reported once.
  EXPECT_EQ(ofTypes(s.events.snapshot(), {RelayEventType::PlayerBlocked, RelayEventType::UDPSessionOpen}),
            (Events{blocked(1, "udp", "203.0.113.10", 5000),
                    blocked(2, "udp", "203.0.113.20", 5000),
                    {.Type = RelayEventType::UDPSessionOpen,
                     .RelayID = 7,
                     .StreamID = 1,
                     .SourceAddress = "203.0.113.10",
                     .SourcePort = 5000}}));
}

// ---- the self-test's probe -------------------------------------------------------

TEST_F(PlayersTest, TheTCPProbeIsAnsweredWithoutReachingTheLocalServer) {
  LocalTCPServer local(LocalTCPServer::Mode::Record);
  auto gate = std::make_shared<PlayerGate>();
  // The gate answers a probe only when its nonce is the armed one, as stream 3 below shows with
  // another nonce.
  gate->armProbe("n0nce42");
  ServedSession::Options opts;
  opts.localPort = local.port();
  opts.relay.Players = gate;
  opts.relay.Proxy = ProxyProtocol::V1;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  openStream(s, 1);
  s.conn->sendData(protocol::DataKindTCP, 7, 1, protocol::EncodeProbe("n0nce42"));
  auto answer = s.conn->expectData();
  ASSERT_TRUE(answer) << answer.error().text();
  // The answer goes back on the probe's own stream and with its kind, followed by an ordinary
  // close.
  EXPECT_EQ(answer->Kind, protocol::DataKindTCP);
  EXPECT_EQ(answer->StreamID, 1u);
  EXPECT_EQ(answer->Payload, protocol::EncodeProbeAnswer("n0nce42"));
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":1,"reason":"local_tcp_closed"})");
  // Frames that crossed with the close. They must bring no answer and no event, which the count of
  // five below confirms.
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "late");
  s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, 1, "public_tcp_closed"});
  // The local connection ends having got the PROXY line only.
  const std::string line = EncodeProxyV1({"203.0.113.9", 40000}, {"", 0});
  EXPECT_EQ(local.waitReceived(0, 0), line);
  EXPECT_TRUE(local.ended(0));

  // Players' streams while the probe is armed, one with a wrong nonce: they
  // join with their first bytes, which reach the local server.
  openStream(s, 2);
  s.conn->sendData(protocol::DataKindTCP, 7, 2, "hello");
  // Local connection 1, because the probe's stream took connection 0. Stream 3 is connection 2 in
  // the same way.
  EXPECT_EQ(local.waitReceived(1, line.size() + 5), line + "hello");
  openStream(s, 3);
  // A well-formed probe with another nonce counts as a player's bytes and is passed on unchanged.
  const std::string other = protocol::EncodeProbe("other");
  s.conn->sendData(protocol::DataKindTCP, 7, 3, other);
  EXPECT_EQ(local.waitReceived(2, line.size() + other.size()), line + other);
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPDataDaemonToLocal, 2));
  const auto evs = s.events.snapshot();
  // One event for the probe and two for each of the two players: 1 + 2 * 2 = 5. The probe's stream
  // has no open event, so it never shows up as a player.
  ASSERT_EQ(evs.size(), 5u);
  EXPECT_EQ(evs[0], (TCPRelayEvent{.Type = RelayEventType::ProbeReceived,
                                   .RelayID = 7,
                                   .StreamID = 1,
                                   .Reason = "tcp",
                                   .SourceAddress = "203.0.113.9",
                                   .SourcePort = 40000}));
  for (std::uint64_t stream : {2, 3}) {
    // The open event's place: 1 for stream 2 and 3 for stream 3. Its data event follows at 2 and
    // 4.
    const std::size_t i = 1 + 2 * (stream - 2);
    EXPECT_EQ(evs[i], (TCPRelayEvent{.Type = RelayEventType::TCPOpen,
                                     .RelayID = 7,
                                     .StreamID = stream,
                                     .SourceAddress = "203.0.113.9",
                                     .SourcePort = 40000}));
    EXPECT_EQ(evs[i + 1].Type, RelayEventType::TCPDataDaemonToLocal);
  }
}

TEST_F(PlayersTest, TheUDPProbeIsAnsweredWithoutALocalSession) {
  LocalUDPServer local;
  auto gate = std::make_shared<PlayerGate>();
  gate->armProbe("n0nce42");
  ServedSession::Options opts;
  opts.mode = "udp_only";
  opts.localPort = local.port();
  opts.relay.Players = gate;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  // Not announced with "udp_open", so the probe event below has no source address, unlike the one
  // for TCP.
  s.conn->sendData(protocol::DataKindUDP, 7, 1, protocol::EncodeProbe("n0nce42"));
  auto answer = s.conn->expectData();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->Kind, protocol::DataKindUDP);
  EXPECT_EQ(answer->StreamID, 1u);
  EXPECT_EQ(answer->Payload, protocol::EncodeProbeAnswer("n0nce42"));
  // A normal datagram after the probe. It is the first thing the local server reads, which shows
  // that the probe was not passed on while the gate was armed.
  s.conn->sendData(protocol::DataKindUDP, 7, 2, "player");
  auto in = local.next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "player") << "the probe never reached the local server";
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal));
  // The full list of events: the probe opens no session and counts no traffic. The 6 bytes are
  // those of "player".
  EXPECT_EQ(s.events.snapshot(),
            (Events{{.Type = RelayEventType::ProbeReceived, .RelayID = 7, .StreamID = 1, .Reason = "udp"},
                    {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 2},
                    {.Type = RelayEventType::UDPDatagramDaemonToLocal, .RelayID = 7, .StreamID = 2, .Bytes = 6}}));
}

// What a refused local connect is reported as: the cause in Reason and the code in Error. The
// "tcp_close" to the relay carries the code, not the cause.
TCPRelayEvent unavailable(std::uint64_t stream) {
  return {.Type = RelayEventType::TCPError,
          .RelayID = 7,
          .StreamID = stream,
          .Reason = "connection_refused",
          .Error = "local_tcp_unavailable"};
}

// Matches the default source and the fixed port of openStream, so it fits streams opened without a
// source of their own.
TCPRelayEvent opened(std::uint64_t stream) {
  return {.Type = RelayEventType::TCPOpen,
          .RelayID = 7,
          .StreamID = stream,
          .SourceAddress = "203.0.113.9",
          .SourcePort = 40000};
}

// Close payloads are compared as text, so the field order and the lack of spaces matter.
// closedAs(2, "blocked") gives {"relay_id":7,"stream_id":2,"reason":"blocked"}. The reason is put
// in without escaping, so pass plain codes.
std::string closedAs(std::uint64_t stream, const char* reason) {
  return R"({"relay_id":7,"stream_id":)" + std::to_string(stream) + R"(,"reason":")" + reason + R"("})";
}

// The self-test tells a broken public path from a local server that is
// down: the probe is answered though nothing listens locally, and players
// still learn at once that the local server is not there.
TEST_F(PlayersTest, TheTCPProbeIsAnsweredWhileTheLocalServerIsDown) {
  // A port that was free a moment ago and that nothing listens on now, so connecting to it is
  // refused. The test counts on it staying free.
  std::uint16_t port;
  { port = LocalTCPServer(LocalTCPServer::Mode::Echo).port(); }  // now closed
  auto gate = std::make_shared<PlayerGate>();
  gate->armProbe("n0nce42");
  ServedSession::Options opts;
  opts.localPort = port;
  opts.relay.Players = gate;
  // Long enough that only the bytes (or their absence) decide here.
  opts.seams.ProbeHold = std::chrono::minutes(10);
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  // The local connect fails, but with a probe armed the failure is held back until the stream's
  // first bytes show whether it is the probe.
  openStream(s, 1);
  s.conn->sendData(protocol::DataKindTCP, 7, 1, protocol::EncodeProbe("n0nce42"));
  auto answer = s.conn->expectData();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->StreamID, 1u);
  EXPECT_EQ(answer->Payload, protocol::EncodeProbeAnswer("n0nce42"));
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(1, "local_tcp_closed"));
  s.conn->sendData(protocol::DataKindTCP, 7, 1, "late");  // answered by nothing

  // A player's bytes, and a player who leaves before sending any.
  openStream(s, 2);
  // Bytes that are not the probe settle the matter, and the held failure goes out at once, long
  // before the ten minutes are over.
  s.conn->sendData(protocol::DataKindTCP, 7, 2, "hello");
  close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(2, "local_tcp_unavailable"));
  openStream(s, 3);
  // The relay's close ends the wait as well. The failure is still sent and recorded first, and the
  // player's own close follows it in the events.
  s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, 3, "public_tcp_closed"});
  close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(3, "local_tcp_unavailable"));
  // One still waiting when serving ends. The answer to a frame of no
  // stream shows that its "tcp_open" was handled.
  openStream(s, 4);
  s.conn->sendData(protocol::DataKindTCP, 7, 99, "nobody");
  close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(99, "unknown_tcp_stream"));
  // Ending the serving must also settle the held stream 4: its open and its failure are the last
  // two events expected below.
  s.cancel();
  ASSERT_TRUE(s.result());
  // Compared in full, so the late bytes on stream 1 are shown to leave no trace, and the probe is
  // shown to cause no local failure.
  EXPECT_EQ(s.events.snapshot(),
            (Events{{.Type = RelayEventType::ProbeReceived,
                     .RelayID = 7,
                     .StreamID = 1,
                     .Reason = "tcp",
                     .SourceAddress = "203.0.113.9",
                     .SourcePort = 40000},
                    opened(2),
                    unavailable(2),
                    opened(3),
                    unavailable(3),
                    {.Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 3, .Reason = "public_tcp_closed"},
                    {.Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = 99, .Error = "unknown_tcp_stream"},
                    opened(4),
                    unavailable(4)}));
}

// A player of a game whose server speaks first sends nothing: the wait is
// bounded, and the waiting streams are too.
TEST_F(PlayersTest, AStreamThatSendsNothingFailsAfterTheProbeWait) {
  std::uint16_t port;
  { port = LocalTCPServer(LocalTCPServer::Mode::Echo).port(); }
  auto gate = std::make_shared<PlayerGate>();
  gate->armProbe("n0nce42");
  ServedSession::Options opts;
  opts.localPort = port;
  opts.relay.Players = gate;
  // Short here because running out is the point: no bytes, close or cancel comes, so nothing else
  // can end the wait.
  opts.seams.ProbeHold = 50ms;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 1);
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(1, "local_tcp_unavailable"));
  // The close can reach the relay before the event is recorded, so the event is waited for before
  // the snapshot.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPError));
  EXPECT_EQ(s.events.snapshot(), (Events{opened(1), unavailable(1)}));
}

#ifndef _WIN32
// (Windows retries a refused connect for about two seconds: too slow for
// this many streams.)
TEST_F(PlayersTest, TheStreamsWaitingForTheProbeAreBounded) {
  std::uint16_t port;
  { port = LocalTCPServer(LocalTCPServer::Mode::Echo).port(); }
  auto gate = std::make_shared<PlayerGate>();
  gate->armProbe("n0nce42");
  ServedSession::Options opts;
  opts.localPort = port;
  opts.relay.Players = gate;
  // So long that no wait can run out during the test; a close can then come only from the bound.
  opts.seams.ProbeHold = std::chrono::minutes(10);
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  // One stream more than may wait. Numbering from 1 makes the id of the last stream equal to the
  // count.
  const std::uint64_t beyond = MaxProbeWaits + 1;
  for (std::uint64_t id = 1; id <= beyond; ++id) openStream(s, id);
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, closedAs(beyond, "local_tcp_unavailable")) << "only the one beyond the bound fails at once";
  // The waiting ones are still served: the first is the probe.
  s.conn->sendData(protocol::DataKindTCP, 7, 1, protocol::EncodeProbe("n0nce42"));
  auto answer = s.conn->expectData();
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->StreamID, 1u);
}
#endif

// ---- local failures ----------------------------------------------------------------

#ifndef _WIN32
// Windows is told not to report a closed local UDP port (the session goes
// on there), so only POSIX systems give this cause.
TEST_F(PlayersTest, AClosedLocalUDPPortIsReportedAsRefused) {
  // Taken from a UDP server that is gone again by the next line, so nothing receives on this port.
  std::uint16_t port;
  { port = LocalUDPServer().port(); }
  ServedSession::Options opts;
  opts.mode = "udp_only";
  opts.localPort = port;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  // Sending to a closed port succeeds. The refusal comes back afterwards and shows up on the
  // socket's next read, hence the read failure expected below.
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "anyone?");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPSessionClose));
  // The error comes before the close. The system's cause stands in the error's Reason, while the
  // close repeats the error code as its own.
  EXPECT_EQ(
      ofTypes(s.events.snapshot(), {RelayEventType::TCPError, RelayEventType::UDPSessionClose}),
      (Events{
          {.Type = RelayEventType::TCPError,
           .RelayID = 7,
           .StreamID = 1,
           .Reason = "connection_refused",
           .Error = "local_udp_read_failed"},
          {.Type = RelayEventType::UDPSessionClose, .RelayID = 7, .StreamID = 1, .Reason = "local_udp_read_failed"}}));
}
#endif

// ---- bookkeeping -------------------------------------------------------------------

TEST(UDPSourceTableTest, EntriesAreTakenOnceAndBoundedByAgeAndCount) {
  using Clock = UDPSourceTable::Clock;
  // Times are passed in by the test, so ageing is checked without waiting. Starting an hour after
  // the clock's epoch leaves room to subtract a time-out.
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // Entries live for 30 seconds, and 3 fit at once.
  UDPSourceTable table(30s, 3);
  table.put({7, 1}, {"203.0.113.1", 1}, t0);
  table.put({7, 1}, {"203.0.113.2", 2}, t0);  // replaced
  EXPECT_EQ(table.size(), 1u);
  // The second source put under the same key wins and does not take up a second place. Taking
  // removes it, so the next take finds nothing.
  EXPECT_EQ(table.take({7, 1}, t0), (UDPSource{"203.0.113.2", 2}));
  EXPECT_FALSE(table.take({7, 1}, t0));

  // Oldest out once full.
  for (std::uint64_t id = 1; id <= 4; ++id) table.put({7, id}, {"203.0.113.9", static_cast<std::int64_t>(id)}, t0);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.take({7, 1}, t0));
  EXPECT_TRUE(table.take({7, 2}, t0));

  // A session that never starts is forgotten after the idle time-out.
  EXPECT_FALSE(table.take({7, 3}, t0 + 30s));
  EXPECT_EQ(table.size(), 0u);
  table.put({7, 5}, {"203.0.113.9", 5}, t0 + 31s);
  // Put in at 31 s and taken at 60 s, so its age is 29 s and it is still there.
  EXPECT_TRUE(table.take({7, 5}, t0 + 60s));
}

TEST(BoundedKeySetTest, ForgetsTheOldestWhenFull) {
  // insert returns true for a key that is new. Key 1 given twice takes one place, so key 2 still
  // fits and key 3 is the first to push one out, namely key 1.
  BoundedKeySet set(2);
  EXPECT_TRUE(set.insert({7, 1}));
  EXPECT_FALSE(set.insert({7, 1}));
  EXPECT_TRUE(set.insert({7, 2}));
  EXPECT_TRUE(set.insert({7, 3}));
  EXPECT_FALSE(set.contains({7, 1}));
  EXPECT_TRUE(set.contains({7, 2}) && set.contains({7, 3}));
  EXPECT_EQ(set.size(), 2u);
}

TEST(BlockedUDPSessionsTest, ReleasesTheUnblockedAndForgetsTheOldestWhenFull) {
  BlockedUDPSessions set(2);
  EXPECT_TRUE(set.insert({7, 1}, {"203.0.113.1", 1}));
  // A known session gives false whatever source comes with it; this is how a caller can report a
  // blocked session just once.
  EXPECT_FALSE(set.insert({7, 1}, {"203.0.113.9", 9}));
  EXPECT_TRUE(set.insert({7, 2}, {"2001:db8::2", 2}));
  EXPECT_TRUE(set.insert({7, 3}, {"203.0.113.3", 3}));
  EXPECT_FALSE(set.contains({7, 1}));

  // The new list covers the IPv6 range alone. Sessions 2 and 3 are held at this point, since 3
  // pushed out 1.
  auto list = protocol::BlockList::Parse({"2001:db8::/32"});
  ASSERT_TRUE(list);
  using Released = std::vector<std::pair<udpSessionKey, UDPSource>>;
  // Session 3 is no longer covered, so it leaves the set and is handed back with its source, which
  // the caller needs to serve it. Session 2 stays.
  EXPECT_EQ(set.releaseUnblocked(*list), (Released{{{7, 3}, {"203.0.113.3", 3}}}));
  EXPECT_TRUE(set.contains({7, 2}));
  EXPECT_FALSE(set.contains({7, 3}));
  // The order stays true after a release: the oldest left goes first.
  EXPECT_TRUE(set.insert({7, 4}, {"2001:db8::4", 4}));
  EXPECT_TRUE(set.insert({7, 5}, {"2001:db8::5", 5}));
  EXPECT_FALSE(set.contains({7, 2}));
  EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quorvel::relayclient
