// Scheduling of the relay connection's writes: with one stream's frames
// backed up behind a relay that reads slowly, a second stream's frame and a
// datagram reach the relay before the backlog. It measures what the kernel
// keeps unsent of the relay connection (TCP_NOTSENT_LOWAT), so it runs on
// Linux only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include "harness.h"
#include "protocol/data.h"

namespace quorvel::relayclient {
namespace {

using namespace std::chrono_literals;
using testing::LocalUDPServer;
using testing::ServedSession;
using testsupport::FakeRelayServer;
using Clock = std::chrono::steady_clock;

// ---- scheduling: small frames never wait behind one stream's backlog ----------

// A local TCP server whose first connection sends a never-ending byte pattern
// (byte i is i % 251) as fast as the client takes it, and whose second
// connection sends "second" once.
class BulkThenMarkerServer {
 public:
  explicit BulkThenMarkerServer(std::uint16_t port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0) {
      ::close(listenFd_);
      throw std::runtime_error("tcp bind");
    }
    thread_ = std::thread([this] { run(); });
  }
  ~BulkThenMarkerServer() {
    stop_ = true;
    thread_.join();
    for (int fd : {listenFd_, bulkFd_, markerFd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // True once the bulk writer has found its connection full (the client stopped
  // taking bytes) and it stayed full for `quiet`.
  bool waitBulkStalled(std::chrono::milliseconds quiet) {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      const auto since = stalledSince_.load();
      if (since != 0 && Clock::now().time_since_epoch().count() - since >= std::chrono::nanoseconds(quiet).count()) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  bool waitMarkerSent() {
    const auto until = Clock::now() + 10s;
    while (!markerSent_ && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return markerSent_;
  }

 private:
  void run() {
    std::vector<char> chunk(251 * 256);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
    std::size_t offset = 0;  // into the pattern, which repeats every 251 bytes
    while (!stop_) {
      pollfd p[2] = {{listenFd_, POLLIN, 0}, {bulkFd_, POLLOUT, 0}};
      ::poll(p, 2, 20);
      if (p[0].revents & POLLIN) {
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (bulkFd_ < 0) {
          bulkFd_ = fd;
          ::fcntl(bulkFd_, F_SETFL, O_NONBLOCK);
        } else {
          markerFd_ = fd;
          markerSent_ = ::send(markerFd_, "second", 6, MSG_NOSIGNAL) == 6;
        }
      }
      if (bulkFd_ < 0) continue;
      for (;;) {
        const auto n = ::send(bulkFd_, chunk.data() + offset, chunk.size() - offset - 250, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN && stalledSince_ == 0) stalledSince_ = Clock::now().time_since_epoch().count();
          break;
        }
        stalledSince_ = 0;
        offset = (offset + static_cast<std::size_t>(n)) % 251;
      }
    }
  }
  int listenFd_ = -1;
  int bulkFd_ = -1;
  int markerFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> markerSent_{false};
  std::atomic<Clock::rep> stalledSince_{0};
  std::thread thread_;
};

// One stream's frames are backed up behind a relay that reads slowly (its
// socket buffers full, the client's writer stuck). A frame of a second stream
// and a datagram then reach the relay before the first stream's backlog:
// within what the relay's buffers and the little the client lets the kernel
// hold unsent, not behind everything the first stream still has to send.
// Each stream's bytes stay in order.
TEST(SchedulingTest, ASecondStreamAndADatagramOvertakeAStreamsBacklog) {
  FakeRelayServer::Options serverOptions;
  serverOptions.receiveBufferBytes = 64 * 1024;
  FakeRelayServer server(serverOptions);
  // The game server listens on one port number for TCP and UDP: the UDP
  // port found free may be taken for TCP by another program's connection,
  // so look for a number free for both.
  std::unique_ptr<LocalUDPServer> udpServer;
  std::unique_ptr<BulkThenMarkerServer> tcpServer;
  for (int attempt = 0; attempt < 50 && !tcpServer; ++attempt) {
    udpServer = std::make_unique<LocalUDPServer>();
    try {
      tcpServer = std::make_unique<BulkThenMarkerServer>(udpServer->port());
    } catch (const std::runtime_error&) {
    }
  }
  ASSERT_TRUE(tcpServer) << "no port number free for both TCP and UDP";
  LocalUDPServer& udp = *udpServer;
  BulkThenMarkerServer& tcp = *tcpServer;
  ServedSession::Options opts;
  opts.mode = "tcp_udp";
  opts.localPort = udp.port();
  ServedSession s(server, opts);
  ASSERT_TRUE(s.start()) << s.failure;

  // A datagram session to the game server, then the relay stops reading and
  // stream 1 starts its download.
  s.conn->sendData(protocol::DataKindUDP, 7, 100, "hello");
  auto in = udp.next();
  ASSERT_TRUE(in);
  s.conn->stopReading();
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 1, "203.0.113.9", 40001, 0});
  ASSERT_TRUE(tcp.waitBulkStalled(300ms)) << "the client never stopped taking the download";

  // Now a second player's stream answers and the game server answers a datagram.
  s.conn->sendControl("tcp_open", "", protocol::TCPOpenPayload{7, 2, "203.0.113.10", 40002, 0});
  ASSERT_TRUE(tcp.waitMarkerSent());
  s.conn->sendData(protocol::DataKindUDP, 7, 100, "ping");
  ASSERT_TRUE(udp.waitFor("ping"));
  udp.sendTo(in->fromPort, "pong");

  s.conn->resumeReading();
  std::int64_t bulkBefore = 0;  // stream 1's bytes that arrived before both
  bool gotMarker = false;
  bool gotPong = false;
  while (!(gotMarker && gotPong)) {
    auto m = s.conn->next(30s);
    ASSERT_TRUE(m) << "stream 1 bytes so far: " << bulkBefore;
    if (m->text) continue;
    auto f =
        protocol::DecodeDataFrame(std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
    ASSERT_TRUE(f) << f.error().text();
    if (f->Kind == protocol::DataKindUDP) {
      ASSERT_EQ(std::string(f->Payload.begin(), f->Payload.end()), "pong");
      gotPong = true;
    } else if (f->StreamID == 2) {
      ASSERT_EQ(std::string(f->Payload.begin(), f->Payload.end()), "second");
      gotMarker = true;
    } else {
      ASSERT_EQ(f->StreamID, 1u);
      for (std::size_t i = 0; i < f->Payload.size(); ++i) {
        ASSERT_EQ(f->Payload[i], static_cast<std::uint8_t>((bulkBefore + static_cast<std::int64_t>(i)) % 251))
            << "stream 1 out of order at byte " << bulkBefore + static_cast<std::int64_t>(i);
      }
      bulkBefore += static_cast<std::int64_t>(f->Payload.size());
    }
  }
  // The relay's receive buffer (the kernel doubles the 64 KiB asked for), the
  // message its reader had already begun, the client's unsent allowance of
  // 128 KiB and a few frames in progress; a writer that queued in arrival
  // order would put megabytes of the download first.
  RecordProperty("stream1_bytes_first", std::to_string(bulkBefore));
  EXPECT_LE(bulkBefore, 1024 * 1024) << "the second stream and the datagram waited behind the download";
  EXPECT_FALSE(s.result(0ms));
}

}  // namespace
}  // namespace quorvel::relayclient
