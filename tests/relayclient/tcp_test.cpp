/*
 * Drives a relay session against a fake relay server and real local TCP servers, and checks how
 * TCP streams are opened, fed, closed and refused. Each test starts a ServedSession, plays the
 * relay's side through s.conn, and then compares two views of the outcome: the frames that come
 * back on the connection and the events the session recorded. Start has to succeed before s.conn
 * is used. Where two events can come in either order, the tests accept both, and they wait for an
 * event before taking a snapshot of the list.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "harness.h"
#include "protocol/data.h"
#include "relayclient/session_impl.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::LocalTCPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;

using Events = std::vector<TCPRelayEvent>;

// The event expected for a stream opened through openStream. The relay id, address and port must
// match the literals sent there, since whole events are compared; fields not named here keep their
// defaults and are compared too.
TCPRelayEvent opened(std::uint64_t stream) {
  return {.Type = RelayEventType::TCPOpen,
          .RelayID = 7,
          .StreamID = stream,
          .SourceAddress = "203.0.113.9",
          .SourcePort = 40000};
}

void openStream(ServedSession& s, std::uint64_t stream) {
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, stream, "203.0.113.9", 40000, 1700000000});
}

class TCPStreamTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so no test sees another's connections. It is
  // declared before any session in a test body and so outlives them all.
  FakeRelayServer server;
};

TEST_F(TCPStreamTest, EchoBothWaysOverIPv4AndIPv6) {
  // Both rounds share the fixture's server, but each has its own echo server and session, so
  // stream id 1 can be used again and the event counts start from zero.
  for (std::string host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    LocalTCPServer echo(LocalTCPServer::Mode::Echo, host);
    ServedSession::Options opts;
    opts.localHost = host;
    opts.localPort = echo.port();
    ServedSession s(server, opts);
    ASSERT_TRUE(s.start()) << s.failure;
    openStream(s, 1);
    ASSERT_TRUE(echo.waitAccepted(1));
    s.conn->sendData(protocol::DataKindTCP, 7, 1, "hello");
    auto back = s.conn->expectData();
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Kind, protocol::DataKindTCP);
    EXPECT_EQ(back->RelayID, 7u);
    EXPECT_EQ(back->StreamID, 1u);
    EXPECT_EQ(back->Payload, "hello");
    // The write's completion and the echo's read complete on the same
    // thread in either order (seen under wine on a busy machine): both
    // events come, after the open.
    ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPDataLocalToDaemon));
    ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPDataDaemonToLocal));
    // Bytes counts the payload alone: "hello" gives 5 in each direction.
    const TCPRelayEvent toLocal{.Type = RelayEventType::TCPDataDaemonToLocal, .RelayID = 7, .StreamID = 1, .Bytes = 5};
    const TCPRelayEvent fromLocal{
        .Type = RelayEventType::TCPDataLocalToDaemon, .RelayID = 7, .StreamID = 1, .Bytes = 5};
    const Events evs = s.events.snapshot();
    EXPECT_TRUE(evs == (Events{opened(1), toLocal, fromLocal}) || evs == (Events{opened(1), fromLocal, toLocal}))
        << ::testing::PrintToString(evs);
    // An empty payload writes nothing and raises nothing.
    s.conn->sendData(protocol::DataKindTCP, 7, 1, "");
    // The heartbeat is sent behind the empty frame, so once its Control event shows up the empty
    // frame has been dealt with. Only then does a count that is still 1 prove that it raised
    // nothing.
    s.conn->sendControl("heartbeat");
    ASSERT_TRUE(s.events.waitForType(RelayEventType::Control));
    EXPECT_EQ(s.events.count(RelayEventType::TCPDataDaemonToLocal), 1u);
  }
}

TEST_F(TCPStreamTest, LocalServerClosesFirst) {
  LocalTCPServer closer(LocalTCPServer::Mode::CloseAtOnce);
  ServedSession::Options opts;
  opts.localPort = closer.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 2);
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  // Compared as text, so the order of the JSON keys and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":2,"reason":"local_tcp_closed"})");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPClose));
  EXPECT_EQ(s.events.snapshot(),
            (Events{opened(2),
                    {.Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 2, .Reason = "local_tcp_closed"}}));
  // Waits a short while for a second message: the close must be told to the server only once.
  EXPECT_FALSE(s.conn->next(100ms));
}

TEST_F(TCPStreamTest, ServerClosesFirst) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  ServedSession::Options opts;
  opts.localPort = echo.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 3);
  ASSERT_TRUE(echo.waitAccepted(1));
  s.conn->sendControl("tcp_close", "", protocol::TCPClosePayload{7, 3, "public_peer_closed"});
  // One server close yields two events: one for the message itself and one from the reader, whose
  // read ends although the echo server did not hang up. Waiting for just one would leave the
  // snapshot short at random.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPClose, 2));
  auto evs = s.events.snapshot();
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0], opened(3));
  Events closes{evs[1], evs[2]};
  TCPRelayEvent fromServer{
      .Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 3, .Reason = "public_peer_closed"};
  TCPRelayEvent fromReader{
      .Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 3, .Reason = "local_tcp_read_failed"};
  EXPECT_TRUE((closes == Events{fromServer, fromReader}) || (closes == Events{fromReader, fromServer}));
  EXPECT_FALSE(s.conn->next(100ms));  // the server is owed nothing
}

TEST_F(TCPStreamTest, LocalConnectFails) {
  // The port is declared outside the block so that it outlives the temporary server. Connecting to
  // it is then refused, which gives the connection_refused reason below.
  std::uint16_t port;
  { port = LocalTCPServer(LocalTCPServer::Mode::Echo).port(); }  // now closed
  ServedSession::Options opts;
  opts.localPort = port;
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 4);
  auto close = s.conn->expectControl("tcp_close");
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":4,"reason":"local_tcp_unavailable"})");
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPError));
  EXPECT_EQ(s.events.snapshot(), (Events{opened(4),
                                         {.Type = RelayEventType::TCPError,
                                          .RelayID = 7,
                                          .StreamID = 4,
                                          .Reason = "connection_refused",
                                          .Error = "local_tcp_unavailable"}}));
  // No result yet means the session is still running: a failed local connect costs the stream, not
  // the session.
  EXPECT_FALSE(s.result(0ms));
}

TEST_F(TCPStreamTest, DataForAnUnknownStreamIsRefusedEachTime) {
  ServedSession s(server);
  ASSERT_TRUE(s.start()) << s.failure;
  // The second round shows that a refusal is not remembered: the same id gets a fresh tcp_close
  // and a fresh event.
  for (int i = 0; i < 2; ++i) {
    s.conn->sendData(protocol::DataKindTCP, 7, 42, "lost");
    auto close = s.conn->expectControl("tcp_close");
    ASSERT_TRUE(close) << close.error().text();
    EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":42,"reason":"unknown_tcp_stream"})");
  }
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPError, 2));
  // Index 1 is the second refusal. No tcp_open was sent, so no open event comes before the errors.
  EXPECT_EQ(
      s.events.snapshot()[1],
      (TCPRelayEvent{.Type = RelayEventType::TCPError, .RelayID = 7, .StreamID = 42, .Error = "unknown_tcp_stream"}));
}

TEST_F(TCPStreamTest, AReplacedStreamDoesNotTakeItsSuccessorOutOfTheTable) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  ServedSession::Options opts;
  opts.localPort = echo.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 5);
  ASSERT_TRUE(echo.waitAccepted(1));
  openStream(s, 5);  // same ids: the first local connection is closed quietly
  // The count covers all connections so far, so 2 means the replacement has reached the echo
  // server as well.
  ASSERT_TRUE(echo.waitAccepted(2));
  // The old reader ends and reports it, without telling the server.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPClose));
  // The new stream is still in the table: its data is delivered and echoed.
  s.conn->sendData(protocol::DataKindTCP, 7, 5, "still here");
  auto back = s.conn->expectData();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Payload, "still here");
  EXPECT_EQ(s.events.count(RelayEventType::TCPError), 0u);
  auto evs = s.events.snapshot();
  // Indexes 0 and 1 are the two opens, and the old reader's close follows them. The data events
  // come later, as the data is sent only after that close was seen.
  EXPECT_EQ(evs[2],
            (TCPRelayEvent{
                .Type = RelayEventType::TCPClose, .RelayID = 7, .StreamID = 5, .Reason = "local_tcp_read_failed"}));
}

TEST_F(TCPStreamTest, AStalledLocalServerStallsTheLoopWithoutBufferingEverything) {
  LocalTCPServer stalled(LocalTCPServer::Mode::NeverRead);
  ServedSession::Options opts;
  opts.localPort = stalled.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  openStream(s, 6);
  ASSERT_TRUE(stalled.waitAccepted(1));
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPOpen));
  const std::string chunk(64 * 1024, 'x');
  const int chunks = 1024;  // 64 MiB: far more than all socket buffers on the way hold
  // This only queues the frames; whether they got out is what the flush below finds out.
  for (int i = 0; i < chunks; ++i) s.conn->sendData(protocol::DataKindTCP, 7, 6, chunk);
  s.conn->sendControl("heartbeat");
  // The client stops reading the relay connection, so the server cannot get
  // everything out, and the heartbeat behind the data is not handled.
  EXPECT_FALSE(s.conn->flush(1s));
  EXPECT_EQ(s.events.count(RelayEventType::Control), 0u);
  // Fewer than 1024 delivery events shows that the session did not take in all the chunks while
  // the local server was not reading.
  EXPECT_LT(s.events.count(RelayEventType::TCPDataDaemonToLocal), static_cast<std::size_t>(chunks));
  // When the local server goes away the write fails and the loop goes on.
  stalled.closeClients();
  auto close = s.conn->expectControl("tcp_close", 30s);
  ASSERT_TRUE(close) << close.error().text();
  EXPECT_EQ(close->Payload, R"({"relay_id":7,"stream_id":6,"reason":"local_tcp_write_failed"})");
  // The heartbeat is last in the queue, so its event proves that the loop worked through all the
  // remaining chunks.
  ASSERT_TRUE(s.events.waitForType(RelayEventType::Control, 1, 30s));
  // The data still queued for the stream is refused as unknown from then on.
  auto evs = s.events.snapshot();
  // Refusals of the leftover chunks are TCPError events as well, so only the first one has to be
  // the write failure.
  auto firstError =
      std::find_if(evs.begin(), evs.end(), [](const auto& e) { return e.Type == RelayEventType::TCPError; });
  ASSERT_NE(firstError, evs.end());
  EXPECT_EQ(firstError->Error, "local_tcp_write_failed");
  EXPECT_FALSE(s.result(0ms));
}

// Several streams at full speed in both directions: the relay pushes
// megabytes in frames of every size, the local echo server sends them back,
// and every stream must arrive byte for byte, in order, nothing lost or
// duplicated, in both directions.
TEST_F(TCPStreamTest, LargeTransferBothWaysIsByteExact) {
  LocalTCPServer echo(LocalTCPServer::Mode::Echo);
  ServedSession::Options opts;
  opts.localPort = echo.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;
  constexpr std::uint64_t streams = 4;
  constexpr std::size_t perStream = 3 << 20;
  std::map<std::uint64_t, std::string> sent;
  // A fixed seed gives the same bytes and frame sizes on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (std::uint64_t id = 1; id <= streams; ++id) {
    std::string& bytes = sent[id];
    bytes.resize(perStream);
    for (auto& b : bytes) b = static_cast<char>(rng());
    openStream(s, id);
  }
  ASSERT_TRUE(s.events.waitForType(RelayEventType::TCPOpen, streams));
  // Interleave the streams, with frame sizes from 1 byte to 64 KiB.
  std::map<std::uint64_t, std::size_t> offset;
  // Each pass sends at most one frame per stream. The loop ends after a pass in which every stream
  // was already at perStream and more stayed false.
  for (bool more = true; more;) {
    more = false;
    for (std::uint64_t id = 1; id <= streams; ++id) {
      std::size_t& at = offset[id];
      if (at >= perStream) continue;
      // The draw lies between 1 and 65536 and is capped by what is left: at offset 3145000 of
      // 3145728, a draw of 5000 sends 728 bytes. It is never 0, so each turn makes progress.
      std::size_t n = std::min<std::size_t>(perStream - at, 1 + rng() % 65536);
      s.conn->sendData(protocol::DataKindTCP, 7, id, sent[id].substr(at, n));
      at += n;
      more = true;
    }
  }
  std::map<std::uint64_t, std::string> received;
  std::size_t total = 0;
  while (total < streams * perStream) {
    auto frame = s.conn->expectData(30s);
    ASSERT_TRUE(frame) << frame.error().text() << " after " << total << " bytes";
    ASSERT_EQ(frame->Kind, protocol::DataKindTCP);
    ASSERT_EQ(frame->RelayID, 7u);
    // Checked before the map is indexed, because received[] would quietly create an entry for a
    // stray id.
    ASSERT_TRUE(frame->StreamID >= 1 && frame->StreamID <= streams) << frame->StreamID;
    std::string& got = received[frame->StreamID];
    got += frame->Payload;
    // Without this limit, surplus bytes on one stream could make up for missing ones on another
    // and end the loop, which looks only at the total of 12 MiB.
    ASSERT_LE(got.size(), perStream) << "stream " << frame->StreamID << " got more than was sent";
    total += frame->Payload.size();
  }
  for (std::uint64_t id = 1; id <= streams; ++id) {
    SCOPED_TRACE(id);
    ASSERT_EQ(received[id].size(), perStream);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB binary strings.
    EXPECT_TRUE(received[id] == sent[id]) << "stream " << id << " differs";
  }
  EXPECT_FALSE(s.result(0ms));
}

}  // namespace
}  // namespace quorvel::relayclient
