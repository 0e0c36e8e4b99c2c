// UDP forwarding: the datagram queue as a unit, and sessions served against
// the fake relay server with real UDP sockets on 127.0.0.1.
#include "relayclient/udp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <map>

#include "harness.h"
#include "protocol/control.h"
#include "relayclient/relay_sink.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::LocalUDPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;
using Clock = std::chrono::steady_clock;

// ---- queue -----------------------------------------------------------------------

udpQueuedDatagram datagram(std::uint64_t id, std::size_t size, Clock::time_point at) {
  // The relay id is fixed at 7, so the session id alone tells datagrams apart. The enqueue time is
  // the caller's, which lets a test give a datagram any age without sleeping.
  udpQueuedDatagram d;
  d.key = {7, id};
  d.direction = udpDaemonToLocal;
  d.payload.assign(size, 'x');
  d.enqueuedAt = at;
  return d;
}

// Each case fills a fresh queue with its earlier datagrams, makes one more push, and then checks
// the answer, the drops, the byte count and, by draining the queue, what was left in which order.
TEST(UDPQueueTest, PushTable) {
  const auto t0 = Clock::now();
  struct Step {
    std::uint64_t id;
    std::size_t size;
    // Both the enqueue time and the "now" handed to Push are t0 plus this offset, so ages are
    // exact and no case depends on how fast the machine runs.
    Duration at;  // after t0
  };
  struct Case {
    std::string name;
    // Counted in payload bytes: two datagrams of 1400 make 2800 and fit 3000, a third would make
    // 4200 and does not.
    std::int64_t budget;
    bool closeFirst;
    std::vector<Step> before;  // pushed first, all accepted
    Step push;
    bool accepted;
    // Compared as a whole list, so an extra, missing or reordered drop fails the case. A refused
    // push is not listed here: it shows only as accepted being false.
    std::vector<std::pair<std::uint64_t, std::string>> drops;  // id, reason
    // The count right after the last push, before anything is taken out.
    std::int64_t bytes;
    std::vector<std::uint64_t> left;  // ids, oldest first
  };
  // The limit is exclusive. A datagram aged exactly 100 ms has expired, one aged 99 ms is still
  // kept; two of the cases sit on either side of it.
  const Duration age = 100ms;
  // In "expiry before eviction" id 1 is 110 ms old and id 2 is 90 ms old at the last push, and
  // 4200 bytes would also break the budget. Either rule would remove id 1, so the reason shows
  // which ran first; once it is gone, 2800 bytes fit and id 2 stays. In "larger than the whole
  // budget" 3001 bytes could not fit even an empty queue, so the push is refused and the 1400
  // bytes already held are not sacrificed for it.
  std::vector<Case> cases = {
      {"fits the budget", 3000, false, {{1, 1400, 0ms}}, {2, 1400, 1ms}, true, {}, 2800, {1, 2}},
      {"over budget evicts the oldest",
       3000,
       false,
       {{1, 1400, 0ms}, {2, 1400, 1ms}},
       {3, 1400, 2ms},
       true,
       {{1, "udp_queue_full"}},
       2800,
       {2, 3}},
      {"exactly the budget", 2800, false, {{1, 1400, 0ms}}, {2, 1400, 1ms}, true, {}, 2800, {1, 2}},
      {"expired at the maximum age",
       3000,
       false,
       {{1, 100, 0ms}, {2, 100, 50ms}},
       {3, 100, 100ms},
       true,
       {{1, "udp_queue_expired"}},
       200,
       {2, 3}},
      {"expiry before eviction",
       3000,
       false,
       {{1, 1400, 0ms}, {2, 1400, 20ms}},
       {3, 1400, 110ms},
       true,
       {{1, "udp_queue_expired"}},
       2800,
       {2, 3}},
      {"still fresh just before the maximum age", 3000, false, {{1, 100, 0ms}}, {2, 100, 99ms}, true, {}, 200, {1, 2}},
      {"closed queue accepts nothing", 3000, true, {}, {1, 100, 0ms}, false, {}, 0, {}},
      {"larger than the whole budget", 3000, false, {{1, 1400, 0ms}}, {2, 3001, 1ms}, false, {}, 1400, {1}},
      {"no budget", 0, false, {}, {1, 1, 0ms}, false, {}, 0, {}},
      {"empty payload", 3000, false, {{1, 1400, 0ms}}, {2, 0, 1ms}, true, {}, 1400, {1, 2}},
  };
  // The context is never run: Push and TryPop do their work directly in the calling thread, and
  // the queue needs the executor only to be constructed.
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    udpDatagramQueue q(ioc.get_executor(), c.budget);
    if (c.closeFirst) q.Close();
    // Every preparing push has to be accepted, which is why the case that closes the queue first
    // has none.
    for (const auto& s : c.before) ASSERT_TRUE(q.Push(datagram(s.id, s.size, t0 + s.at), t0 + s.at, age).accepted);
    auto r = q.Push(datagram(c.push.id, c.push.size, t0 + c.push.at), t0 + c.push.at, age);
    EXPECT_EQ(r.accepted, c.accepted);
    std::vector<std::pair<std::uint64_t, std::string>> drops;
    for (const auto& d : r.drops) drops.emplace_back(d.item.key.sessionID, d.reason);
    EXPECT_EQ(drops, c.drops);
    // Must be read before the loop below, because each TryPop takes its datagram's bytes off the
    // count.
    EXPECT_EQ(q.bytes(), c.bytes);
    std::vector<std::uint64_t> left;
    while (auto d = q.TryPop()) left.push_back(d->key.sessionID);
    EXPECT_EQ(left, c.left);
    // Emptying the queue has to bring the count back to exactly zero. Bytes left over would shrink
    // the usable budget for as long as the queue lives.
    EXPECT_EQ(q.bytes(), 0);
  }
}

// The consumer runs only inside poll(), in this same thread, so the test decides at which points
// it may make progress and can check the state between them.
TEST(UDPQueueTest, PopWaitsForPushAndEndsOnceClosedAndEmpty) {
  boost::asio::io_context ioc;
  udpDatagramQueue q(ioc.get_executor(), 3000);
  std::vector<std::uint64_t> popped;
  bool ended = false;
  boost::asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        for (;;) {
          auto d = co_await q.Pop();
          // An empty result is the end signal: it comes only when the queue is closed and nothing
          // is left in it, so a consumer needs no separate check for closing.
          if (!d) break;
          popped.push_back(d->key.sessionID);
        }
        ended = true;
      },
      boost::asio::detached);
  // Starts the coroutine and lets it run until it waits in Pop. poll() does not block, so an empty
  // list afterwards means that Pop is waiting and did not return early.
  ioc.poll();
  EXPECT_TRUE(popped.empty());
  const auto now = Clock::now();
  // Push makes the waiting Pop ready, but the coroutine goes on only in the next poll().
  q.Push(datagram(1, 10, now), now, 100ms);
  ioc.poll();
  EXPECT_EQ(popped, (std::vector<std::uint64_t>{1}));
  // A closed queue still hands out what it holds.
  q.Push(datagram(2, 10, now), now, 100ms);
  q.Push(datagram(3, 10, now), now, 100ms);
  // Closing twice must do no harm: the second call may neither discard the two datagrams held nor
  // disturb the waiting consumer.
  q.Close();
  q.Close();
  ioc.poll();
  EXPECT_EQ(popped, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(ended);
}

// A session seen from a forwarder, without a relay connection: events are
// logged, nothing is written and no task starts.
class OfflineSink final : public RelaySink {
 public:
  explicit OfflineSink(EmitFunc emit) : RelaySink(std::move(emit)) {}
  Task<Status> writeData(const protocol::DataFrame&) override { co_return fail(ErrConnectionClosed); }
  Task<Status> writeDatagrams(std::span<const protocol::DataFrame>) override { co_return fail(ErrConnectionClosed); }
  Task<Status> writeControl(protocol::MessageType, const protocol::Payload&) override {
    co_return fail(ErrConnectionClosed);
  }
  void closeConnection() override {}
  // The task is destroyed without having run. Nothing therefore empties the forwarder's queue
  // behind the test's back.
  void spawn(Task<void>) override {}
  // Sets the stop state inherited from RelaySink, which is how the forwarder learns that the
  // session was cancelled.
  void stopNow() { stop_.set(ErrCanceled); }
};

// The forwarder's enqueue, with no task running.
TEST(UDPQueueTest, EnqueueAfterCancellationIsSilentAndAClosedQueueReportsFull) {
  boost::asio::io_context ioc;
  EventLog events;
  RelayOptions opts;
  opts.LocalHost = "127.0.0.1";
  opts.LocalPort = 9;
  // Defaults are filled in and checked before the forwarder is built from these options. No task
  // runs, so nothing is sent to the address above.
  auto mode = opts.setDefaultsAndValidate();
  ASSERT_TRUE(mode);
  OfflineSink sink(events.emitter());
  UDPForwarder udp(sink, ioc.get_executor(), opts, {});

  // A closed queue refuses the push without listing a drop, as the table test shows, so the event
  // expected here is made by enqueue itself from the refusal. It carries the same reason as an
  // eviction for lack of room.
  udp.queue().Close();
  udp.enqueue(datagram(1, 10, Clock::now()));
  EXPECT_EQ(events.snapshot(), (std::vector<TCPRelayEvent>{{.Type = RelayEventType::UDPDatagramDrop,
                                                            .RelayID = 7,
                                                            .StreamID = 1,
                                                            .Bytes = 10,
                                                            .Reason = "udp_queue_full"}}));
  sink.stopNow();
  // The queue is still closed, so without the cancellation this datagram would log a second
  // "udp_queue_full". The count staying at one shows that cancellation is considered first.
  udp.enqueue(datagram(2, 10, Clock::now()));
  EXPECT_EQ(events.snapshot().size(), 1u);
  EXPECT_EQ(udp.queue().size(), 0u);
}

// ---- sessions over real sockets -------------------------------------------------

class UDPTest : public ::testing::Test {
 protected:
  ServedSession::Options udpOptions(std::uint16_t localPort) {
    ServedSession::Options o;
    o.mode = "udp_only";
    o.localPort = localPort;
    return o;
  }
  // A fixture member, so it is built before the sessions in the test bodies and destroyed after
  // them.
  FakeRelayServer server;
};

TEST_F(UDPTest, LargestDatagramPassesBothWaysAndLargerOnesAreDropped) {
  LocalUDPServer local;
  ServedSession s(server, udpOptions(local.port()));
  ASSERT_TRUE(s.start()) << s.failure;

  s.conn->sendData(protocol::DataKindUDP, 7, 1, "");  // ignored: no session, no event
  // One byte over the default maximum of 1400. It is refused before a session exists for it, which
  // is why its drop comes ahead of UDPSessionOpen in the expected events.
  s.conn->sendData(protocol::DataKindUDP, 7, 1, std::string(1401, 'b'));
  s.conn->sendData(protocol::DataKindUDP, 7, 1, std::string(1400, 'a'));
  // The first datagram to arrive is the one of 1400 bytes, so the larger one sent before it was
  // not forwarded.
  auto in = local.next();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, std::string(1400, 'a'));
  // The local server can see the datagram before its event is logged. Waiting here keeps this
  // event ahead of those caused by the answers below, so the whole log can be compared in order.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal));

  local.sendTo(in->fromPort, std::string(1401, 'c'));
  local.sendTo(in->fromPort, std::string(1400, 'd'));
  auto out = s.conn->expectData();
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Kind, protocol::DataKindUDP);
  EXPECT_EQ(out->RelayID, 7u);
  EXPECT_EQ(out->StreamID, 1u);
  EXPECT_EQ(out->Payload, std::string(1400, 'd'));

  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramLocalToDaemon));
  EXPECT_EQ(s.events.snapshot(),
            (std::vector<TCPRelayEvent>{
                {.Type = RelayEventType::UDPDatagramDrop,
                 .RelayID = 7,
                 .StreamID = 1,
                 .Bytes = 1401,
                 .Reason = "udp_datagram_too_large"},
                {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 1},
                {.Type = RelayEventType::UDPDatagramDaemonToLocal, .RelayID = 7, .StreamID = 1, .Bytes = 1400},
                {.Type = RelayEventType::UDPDatagramDrop,
                 .RelayID = 7,
                 .StreamID = 1,
                 .Bytes = 1401,
                 .Reason = "udp_datagram_too_large"},
                {.Type = RelayEventType::UDPDatagramLocalToDaemon, .RelayID = 7, .StreamID = 1, .Bytes = 1400},
            }));
  EXPECT_FALSE(local.next(100ms)) << "the empty and the oversized frame reach no one";
}

TEST_F(UDPTest, ADatagramLargerThanTheReadBufferIsDroppedNotCutOff) {
  // What does not fit the read buffer is dropped with its real size, never
  // carried in part; the largest datagram UDP can carry (65,507 bytes over
  // IPv4) is judged by its real size too, and carried whole when allowed.
  struct Case {
    const char* name;
    std::int64_t readBufferBytes;   // zero: the default, 64 KiB
    std::int64_t datagramMaxBytes;  // zero: the default, 1400
    std::vector<std::size_t> sent;
    std::vector<std::size_t> carried;
    std::vector<std::size_t> dropped;
  };
  // With a buffer of 1000 and the default maximum of 1400, a datagram of 1200 is within the
  // maximum but does not fit the buffer; it is reported with 1200 bytes, not 1000. Each list of
  // sent sizes ends with one that is carried, which the wait for events further down relies on.
  const std::vector<Case> cases = {
      {"a read buffer set below the largest datagram", 1000, 0, {1200, 1000}, {1000}, {1200}},
      {"beyond the read buffer though within the maximum", 1000, 2000, {1500, 1001, 1000}, {1000}, {1500, 1001}},
      {"the largest UDP datagram, over the maximum", 0, 0, {65507, 1400}, {1400}, {65507}},
      {"the largest UDP datagram, allowed", 0, 65507, {65507, 1}, {65507, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalUDPServer local;
    auto opts = udpOptions(local.port());
    opts.relay.UDPReadBufferBytes = c.readBufferBytes;
    opts.relay.UDPDatagramMaxBytes = c.datagramMaxBytes;
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    s.conn->sendData(protocol::DataKindUDP, 7, 1, "open");
    auto in = local.next();
    ASSERT_TRUE(in);

    // The fill letter depends on the size, so a cut datagram cannot pass for a shorter one: 1200 %
    // 26 is 4 and gives 'e', 1000 % 26 is 12 and gives 'm'. The first 1000 bytes of the larger one
    // would be the wrong letter.
    auto payloadOf = [](std::size_t size) { return std::string(size, static_cast<char>('a' + size % 26)); };
    for (const auto size : c.sent) local.sendTo(in->fromPort, payloadOf(size));
    for (const auto size : c.carried) {
      auto out = s.conn->expectData();
      ASSERT_TRUE(out) << out.error().text();
      ASSERT_EQ(out->Payload.size(), size);
      EXPECT_EQ(out->Payload, payloadOf(size));
    }
    // The last datagram sent is a carried one, so once all carried events are logged, the drops
    // before it are in the log too.
    ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramLocalToDaemon, c.carried.size()));
    std::vector<std::size_t> dropped;
    for (const auto& e : s.events.snapshot()) {
      if (e.Type != RelayEventType::UDPDatagramDrop) continue;
      EXPECT_EQ(e.Reason, "udp_datagram_too_large");
      EXPECT_EQ(e.StreamID, 1u);
      dropped.push_back(static_cast<std::size_t>(e.Bytes));
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(s.events.count(RelayEventType::TCPError), 0u);
  }
}

TEST_F(UDPTest, EachSessionHasItsOwnLocalPortAndAnswersKeepTheirIds) {
  LocalUDPServer local;
  ServedSession s(server, udpOptions(local.port()));
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "one");
  auto first = local.next();
  // Sent only after the first datagram was received, so each arrival can be matched to its
  // session.
  s.conn->sendData(protocol::DataKindUDP, 7, 2, "two");
  auto second = local.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, "one");
  EXPECT_EQ(second->data, "two");
  // The source port is what identifies a session on the local side; with a shared port the answers
  // could not be told apart.
  EXPECT_NE(first->fromPort, second->fromPort);

  // Answered in reverse order, so an id taken from the order of opening, and not from the socket
  // the answer came in on, would be wrong.
  local.sendTo(second->fromPort, "answer two");
  auto a2 = s.conn->expectData();
  local.sendTo(first->fromPort, "answer one");
  auto a1 = s.conn->expectData();
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a2->StreamID, 2u);
  EXPECT_EQ(a2->Payload, "answer two");
  EXPECT_EQ(a1->StreamID, 1u);
  EXPECT_EQ(a1->Payload, "answer one");
  // A second datagram of a known session uses its socket.
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "again");
  auto again = local.next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fromPort, first->fromPort);
}

TEST_F(UDPTest, ABurstForSeveralSessionsArrivesWholeAndInOrder) {
  // Many datagrams in one write from the relay, the sessions interleaved,
  // the first datagram of each opening its socket in the middle of the
  // burst, and a control message and a too-large datagram among them.
  LocalUDPServer local;
  ServedSession s(server, udpOptions(local.port()));
  ASSERT_TRUE(s.start()) << s.failure;
  auto dataFrame = [](std::uint64_t session, const std::string& payload) {
    protocol::DataFrame f;
    f.Kind = protocol::DataKindUDP;
    f.RelayID = 7;
    f.StreamID = session;
    f.Payload = {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()};
    auto bytes = protocol::EncodeDataFrame(f);
    return testing::serverFrame(true, 2, std::string(bytes->begin(), bytes->end()));
  };
  auto heartbeat = protocol::EncodeControl("heartbeat", "");
  ASSERT_TRUE(heartbeat);
  constexpr int perSession = 60;
  std::string burst;
  for (int n = 0; n < perSession; ++n) {
    // Gives 1:0, 2:0, 3:0, 1:1 and so on: neighbouring datagrams belong to different sessions,
    // while the numbers within each session rise by one.
    for (std::uint64_t session = 1; session <= 3; ++session) {
      burst += dataFrame(session, std::to_string(session) + ":" + std::to_string(n));
    }
    if (n == 30) {
      burst += testing::serverFrame(true, 1, *heartbeat);
      burst += dataFrame(2, std::string(1401, 'x'));
    }
  }
  s.conn->sendRawBytes(burst);

  // The port of a session is not known beforehand; it is learned from the first datagram that
  // arrives from it.
  std::map<std::uint16_t, std::string> sessionOfPort;
  std::map<std::string, int> nextOf;
  for (int got = 0; got < 3 * perSession; ++got) {
    auto d = local.next();
    ASSERT_TRUE(d) << "after " << got << " datagrams";
    const auto colon = d->data.find(':');
    ASSERT_NE(colon, std::string::npos) << d->data;
    const std::string session = d->data.substr(0, colon);
    // emplace leaves an existing entry alone, so the iterator yields the session first seen on
    // this port, and a later datagram of another session on it fails the check.
    auto [it, added] = sessionOfPort.emplace(d->fromPort, session);
    EXPECT_EQ(it->second, session) << "one local socket per session";
    // The counter of a new session starts at 0 and rises with each arrival, so a lost, repeated or
    // reordered datagram shows at the first wrong number.
    EXPECT_EQ(d->data.substr(colon + 1), std::to_string(nextOf[session]++)) << "session " << session;
  }
  EXPECT_EQ(sessionOfPort.size(), 3u);
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal, 3 * perSession));
  // Just the datagram of 1401 bytes; the heartbeat is the one control event.
  EXPECT_EQ(s.events.count(RelayEventType::UDPDatagramDrop), 1u);
  EXPECT_EQ(s.events.count(RelayEventType::Control), 1u);
  EXPECT_EQ(s.events.count(RelayEventType::TCPError), 0u);
  EXPECT_FALSE(local.next(100ms));
}

TEST_F(UDPTest, ABurstFromTheLocalServerReachesTheRelayWholeAndInOrder) {
  // The game server answers in a burst faster than the client's writes go
  // out: the datagrams waiting together leave in shared writes, each one its
  // own message, byte for byte and in order, each with its event.
  LocalUDPServer local;
  ServedSession s(server, udpOptions(local.port()));
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "open");
  auto in = local.next();
  ASSERT_TRUE(in);
  constexpr int count = 100;
  auto payloadOf = [](int i) {
    // Sizes run from 200 to at most 1399, so all stay within the default maximum of 1400. For i =
    // 33, 1221 % 1200 is 21 and the size is 221. Mixed sizes make a wrongly placed message
    // boundary visible.
    std::string p(static_cast<std::size_t>(200 + (i * 37) % 1200), '\0');
    // The content is shifted by one for each datagram, so swapped datagrams or bytes from a
    // neighbour do not match.
    for (std::size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>((i + static_cast<int>(k)) % 251);
    return p;
  };
  for (int i = 0; i < count; ++i) local.sendTo(in->fromPort, payloadOf(i));
  for (int i = 0; i < count; ++i) {
    auto f = s.conn->expectData();
    ASSERT_TRUE(f) << "datagram " << i << ": " << f.error().text();
    EXPECT_EQ(f->Kind, protocol::DataKindUDP);
    EXPECT_EQ(f->StreamID, 1u);
    ASSERT_EQ(f->Payload, payloadOf(i)) << "datagram " << i;
  }
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramLocalToDaemon, count));
  EXPECT_EQ(s.events.count(RelayEventType::TCPError), 0u);
}

TEST_F(UDPTest, IdleSessionClosesQuietlyAndTheNextDatagramOpensANewSocket) {
  LocalUDPServer local;
  auto opts = udpOptions(local.port());
  opts.relay.UDPSessionTimeout = 200ms;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "first");
  auto first = local.next();
  ASSERT_TRUE(first);
  // Getting the port proves that the idle session's socket let go of it. Keeping it taken until
  // the second datagram is in also stops the system from giving the new socket the same port,
  // which makes the comparison of ports below reliable.
  auto held = LocalUDPServer::onceFree(first->fromPort);
  ASSERT_TRUE(held) << "the idle session's socket was never closed";
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "second");
  auto second = local.next();
  held.reset();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "second");
  EXPECT_NE(second->fromPort, first->fromPort);
  std::vector<TCPRelayEvent> sessions;
  for (const auto& e : s.events.snapshot()) {
    if (e.Type == RelayEventType::UDPSessionOpen || e.Type == RelayEventType::UDPSessionClose) {
      sessions.push_back(e);
    } else {
      EXPECT_EQ(e.Type, RelayEventType::UDPDatagramDaemonToLocal);
    }
  }
  // The player left when the session went idle and came back with the next
  // datagram.
  EXPECT_EQ(sessions, (std::vector<TCPRelayEvent>{
                          {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 1},
                          {.Type = RelayEventType::UDPSessionClose, .RelayID = 7, .StreamID = 1, .Reason = "idle"},
                          {.Type = RelayEventType::UDPSessionOpen, .RelayID = 7, .StreamID = 1},
                      }));
}

TEST_F(UDPTest, UnresolvableLocalHostFailsEveryFrameAndTheSessionGoesOn) {
  // The port is never reached, because the host name set below does not resolve.
  auto opts = udpOptions(4000);
  opts.localHost = "no-such-host.invalid";
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  for (std::uint64_t id = 1; id <= 3; ++id) s.conn->sendData(protocol::DataKindUDP, 7, id, "x");
  // Session 1 failed already; a further frame for it has to report the failure again and not
  // vanish.
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "y");
  // Sent last on the same connection, so its event tells that the four frames before it have been
  // dealt with: four errors and one control event make five.
  s.conn->sendControl("heartbeat");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::Control));
  auto evs = s.events.snapshot();
  ASSERT_EQ(evs.size(), 5u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    // The ids follow the order of sending: 1, 2, 3 and then 1 again for the last frame.
    EXPECT_EQ(evs[i], (TCPRelayEvent{.Type = RelayEventType::TCPError,
                                     .RelayID = 7,
                                     .StreamID = i < 3 ? i + 1 : 1,
                                     .Error = "local_udp_unavailable"}));
  }
  // No result yet means that the session is still running.
  EXPECT_FALSE(s.result(0ms));
  EXPECT_FALSE(s.conn->next(100ms)) << "nothing is sent to the relay";
}

TEST_F(UDPTest, AfterCancellationLateDatagramsVanishWithoutEvents) {
  LocalUDPServer local;
  ServedSession s(server, udpOptions(local.port()));
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "hello");
  auto in = local.next();
  ASSERT_TRUE(in);
  ASSERT_TRUE(s.events.waitForType(RelayEventType::UDPDatagramDaemonToLocal));
  // The relay stops taking messages, so answers pile up in the queue; then
  // the session is cancelled while the local server keeps sending.
  s.conn->stopReading();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      local.sendTo(in->fromPort, std::string(1000, 'z'));
      std::this_thread::sleep_for(1ms);
    }
  });
  s.cancel();
  auto r = s.result();
  ASSERT_TRUE(r);
  // Taken once the session has ended. The sender goes on for another 100 ms, and the log must not
  // grow from what it sends.
  const auto atEnd = s.events.snapshot();
  std::this_thread::sleep_for(100ms);
  stop = true;
  sender.join();
  EXPECT_EQ(s.events.snapshot().size(), atEnd.size());
  for (const auto& e : atEnd) {
    EXPECT_NE(e.Type, RelayEventType::TCPError) << e.Error;
  }
}

TEST_F(UDPTest, SoakBothWaysStaysWithinTheQueueBudget) {
  LocalUDPServer local;
  auto opts = udpOptions(local.port());
  // 65,536 bytes hold 46 payloads of 1400 (64,400); a 47th would make 65,800 and has to push
  // something out.
  const std::int64_t budget = 64 * 1024;
  opts.relay.UDPQueueMaxBytes = budget;
  std::atomic<std::int64_t> peak{0};
  std::atomic<std::int64_t> samples{0};
  // The counters are atomic because the test thread reads them while the session may still report.
  // They are declared before the session and so outlive it.
  opts.seams.UDPQueueObserver = [&](std::int64_t bytes) {
    ++samples;
    std::int64_t p = peak.load();
    // Raises the peak without a lock. A failed exchange loads the current peak into p, so the loop
    // ends as soon as the stored value is at least as high as this one.
    while (bytes > p && !peak.compare_exchange_weak(p, bytes)) {
    }
  };
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  s.conn->sendData(protocol::DataKindUDP, 7, 1, "open");
  auto in = local.next();
  ASSERT_TRUE(in);

  // Neither side keeps up: the local server stops reading and the relay
  // stops taking messages, while both keep sending for a bounded time.
  local.pause();
  s.conn->stopReading();
  std::atomic<bool> stop{false};
  std::thread localSender([&] {
    const std::string payload(1400, 'l');
    while (!stop) {
      local.sendTo(in->fromPort, payload);
      std::this_thread::sleep_for(50us);
    }
  });
  const std::string payload(1400, 'r');
  const auto until = Clock::now() + 2s;
  for (int frames = 1; Clock::now() < until; ++frames) {
    s.conn->sendData(protocol::DataKindUDP, 7, 1, payload);
    if (frames % 32 == 0) {
      ASSERT_TRUE(s.conn->flush(120s));
    }
  }
  stop = true;
  localSender.join();
  s.conn->resumeReading();
  local.resume();
  // Queued behind the whole backlog on the same connection, so its event shows that the session
  // has worked through what was sent before it.
  s.conn->sendControl("heartbeat");
  // The backlog behind the heartbeat is large and a sanitizer build works
  // through it slowly: the wait is generous, it returns as soon as it holds.
  ASSERT_TRUE(s.events.waitFor(
      [](const auto& evs) {
        for (const auto& e : evs) {
          if (e == TCPRelayEvent{.Type = RelayEventType::Control, .Reason = "heartbeat"}) return true;
        }
        return false;
      },
      180s));
  // Without a sample the peak would still be 0 and the budget check below would prove nothing.
  EXPECT_GT(samples.load(), 0);
  EXPECT_LE(peak.load(), budget);
  EXPECT_GT(s.events.count(RelayEventType::UDPDatagramDrop), 0u) << "the queue sheds load";
  EXPECT_FALSE(s.result(0ms)) << "the session survives the overload";
  // Traffic flows again afterwards. The local socket may still be full of
  // the backlog when the first datagram arrives, and the kernel then drops
  // it, as UDP may: send again until one gets through.
  bool arrived = false;
  // Up to 60 tries, each waiting at most one second, and the loop ends with the first that
  // arrives.
  for (int i = 0; i < 60 && !arrived; ++i) {
    s.conn->sendData(protocol::DataKindUDP, 7, 1, "after");
    arrived = local.waitFor("after", 1s);
  }
  EXPECT_TRUE(arrived);
}

}  // namespace
}  // namespace quorvel::relayclient
