// Flow bounds of a publication: a public peer that stops reading loses its
// own stream without stalling the rest of the publication, and a relay
// client that stops reading is cut and its public port closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "metrics.h"
#include "options.h"
#include "program.h"
#include "protocol/data.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

// A local server on 127.0.0.1: a connection that sends "FLOOD" is sent
// `flood` bytes at once; anything else is echoed.
class FloodServer {
 public:
  explicit FloodServer(std::size_t flood) : flood_(flood) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FloodServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : workers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string buf(65536, '\0');
    for (;;) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) return;
      std::string_view got(buf.data(), static_cast<std::size_t>(n));
      std::string out = got.find("FLOOD") != std::string_view::npos ? randomBytes(flood_, 9) : std::string(got);
      for (std::size_t done = 0; done < out.size();) {
        ssize_t w = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<std::size_t>(w);
      }
    }
  }
  std::size_t flood_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

bool sawStreamClose(Publication& pub, const std::string& reason) {
  for (const auto& e : pub.events()) {
    if (e.Kind == clientcore::EventConnectionClosed && e.Reason == reason) return true;
  }
  return false;
}

struct StallCase {
  const char* name;
  std::size_t streamBudget;
  std::size_t relayBudget;
  std::chrono::milliseconds streamWriteTimeout;
  const char* reason;
};

class StalledPeerTest : public ::testing::TestWithParam<StallCase> {};

// Two public streams; one peer asks for a flood and reads none of it. That
// stream alone is closed with the bound's reason while the other keeps
// echoing and the token is renewed on the same connection.
TEST_P(StalledPeerTest, OnlyTheStalledStreamIsClosed) {
  const StallCase& tc = GetParam();
  TempFile users(usersTOML({}));
  auto o = testOptions();
  o.UsersFile = users.path;
  o.StreamBudget = tc.streamBudget;
  o.RelayBudget = tc.relayBudget;
  o.StreamWriteTimeout = tc.streamWriteTimeout;
  o.TokenLifetime = 4s;
  o.ReauthLead = 2s;
  o.TokenGrace = 3s;
  // Pings keep flowing while the peer stalls. The silence bound stays
  // generous: under ThreadSanitizer the in-process client itself is slow
  // enough to miss a tight one.
  o.PingInterval = 500ms;
  o.ClientTimeout = 20s;
  auto svc = startService(o);
  FloodServer local(32 * MiB);
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  relayclient::TokenProvider provider = renewingProvider(account);
  Publication pub(*svc, relayToken(*account), local.port(), "tcp_only", 0, provider, 1s);
  ASSERT_TRUE(pub.waitStarted()) << pub.endCode();
  const auto port = static_cast<std::uint16_t>(pub.publicPort());

  // Generous per-read bounds: the data path is slow under ThreadSanitizer,
  // and a stalled stream never answers at all.
  TcpConn healthy(port, 30s);
  ASSERT_TRUE(healthy.sendAll("hello"));
  ASSERT_EQ(healthy.recvN(5), "hello");
  TcpConn stalled(port, 5s);
  ASSERT_TRUE(stalled.sendAll("FLOOD\n"));

  std::uint32_t seed = 0;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((!sawStreamClose(pub, tc.reason) || pub.countStatus("reauthenticated") < 1) &&
         std::chrono::steady_clock::now() < until) {
    std::string d = randomBytes(8192, ++seed);
    ASSERT_TRUE(healthy.sendAll(d));
    ASSERT_TRUE(healthy.recvN(d.size()) == d) << "the healthy stream stalled";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawStreamClose(pub, tc.reason));
  // Counted under its reason, and no other, for the metrics.
  const auto& closed = svc->metrics().streamsClosed;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const auto reason = Name(static_cast<StreamCloseReason>(i));
    EXPECT_EQ(closed[i].value() >= 1, reason == tc.reason) << reason;
  }
  EXPECT_GE(pub.countStatus("reauthenticated"), 1);
  EXPECT_TRUE(stalled.waitClosed());
  EXPECT_FALSE(pub.ended()) << pub.endCode();
  EXPECT_TRUE(eventually([&] { return statsOf(*svc).PublicTCPStreams == 1; }));
  std::string last = randomBytes(100000, 77);
  ASSERT_TRUE(healthy.sendAll(last));
  EXPECT_TRUE(healthy.recvN(last.size()) == last);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, StalledPeerTest,
    ::testing::Values(StallCase{"StreamBudget", 2 * MiB, 256 * MiB, 60s, "public_tcp_buffer_full"},
                      StallCase{"RelayBudget", 256 * MiB, 2 * MiB, 60s, "relay_buffer_full"},
                      StallCase{"WriteTimeout", 256 * MiB, 256 * MiB, 500ms, "public_tcp_write_timeout"}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// A relay client that stops reading while a public peer sends: it is cut
// once a message waits past the write bound, and its public port closes.
TEST(StalledClientTest, ClientThatStopsReadingIsCutAndItsPortCloses) {
  TempFile users(usersTOML({}));
  ServerProcess server({"--listen", "127.0.0.1:0", "--users", users.path, "--client-write-timeout", "1s",
                        "--heartbeat-interval", "200ms"});
  ASSERT_TRUE(server.started().is_object());
  auto account = accountclient::Client::New(server.accountBaseURL(), 10s).value();
  ASSERT_TRUE(account->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  WsClient ws;
  ASSERT_TRUE(ws.connect(server.port()));
  ASSERT_EQ(ws.auth(relayToken(*account)), "auth_ok");
  auto reg = ws.registerRelay("tcp_only", 9, 0);
  ASSERT_TRUE(reg);
  ASSERT_EQ(controlType(reg->data), "relay_registered") << reg->data;
  const auto port = static_cast<std::uint16_t>(std::stoi(payloadField(reg->data, "public_port")));

  // From here the client reads nothing. The peer sends until the relay
  // stops taking its bytes for good.
  std::atomic<bool> portClosed{false};
  std::thread sender([&] {
    TcpConn peer(port, 2s);
    std::string chunk = randomBytes(65536, 5);
    while (!portClosed && peer.sendAll(chunk)) {
    }
  });
  EXPECT_TRUE(eventually([&] { return tcpRefused(port); }, 30s));
  portClosed = true;
  sender.join();
  EXPECT_TRUE(ws.waitClosed(30s));
  EXPECT_NE(server.log().find("client took no message for 1000 ms"), std::string::npos) << server.log();
  EXPECT_TRUE(server.running());
}

// Sends a never-ending byte pattern (byte i is i % 251) on a connected socket
// as fast as the other side takes it, from a thread of its own.
class PatternSender {
 public:
  explicit PatternSender(int fd) : fd_(fd) {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~PatternSender() {
    stop_ = true;
    thread_.join();
  }
  // True once the socket has been full (the relay stopped taking bytes) for
  // `quiet` without a break.
  bool waitStalled(std::chrono::milliseconds quiet) {
    return eventually(
        [&] {
          const auto since = stalledSince_.load();
          return since != 0 && Clock::now().time_since_epoch().count() - since >=
                                   std::chrono::duration_cast<Clock::duration>(quiet).count();
        },
        60s);
  }

 private:
  using Clock = std::chrono::steady_clock;
  void run() {
    std::vector<char> chunk(251 * 256);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i % 251);
    std::size_t offset = 0;  // into the pattern, which repeats every 251 bytes
    while (!stop_) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 20);
      for (;;) {
        const auto n = ::send(fd_, chunk.data() + offset, chunk.size() - offset - 250, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EAGAIN && stalledSince_ == 0) stalledSince_ = Clock::now().time_since_epoch().count();
          break;
        }
        stalledSince_ = 0;
        offset = (offset + static_cast<std::size_t>(n)) % 251;
      }
    }
  }
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> stalledSince_{0};
  std::thread thread_;
};

// One public stream's frames are backed up behind a relay client that stops
// reading (its receive buffer full, the relay's writer stuck). A second
// stream's frame and a datagram then reach the client before that backlog:
// within the client's receive buffer and the little the relay lets its
// kernel hold unsent, not behind everything the first stream still sends.
// Each stream's bytes stay in order.
TEST(SchedulingTest, ASecondStreamAndADatagramOvertakeAStreamsBacklog) {
  TempFile users(usersTOML({}));
  auto o = testOptions();
  o.UsersFile = users.path;
  o.ClientWriteTimeout = 120s;
  auto svc = startService(o);
  auto account = signIn(*svc, kStandardEmail, "standard-pass");
  WsClient ws;
  ASSERT_TRUE(ws.connect(svc->port()));
  ASSERT_EQ(ws.auth(relayToken(*account)), "auth_ok");
  auto reg = ws.registerRelay("tcp_udp", 9, 0);
  ASSERT_TRUE(reg);
  ASSERT_EQ(controlType(reg->data), "relay_registered") << reg->data;
  const auto port = static_cast<std::uint16_t>(std::stoi(payloadField(reg->data, "public_port")));

  // The client reads nothing from here; the first player downloads (here:
  // uploads to the game, the same path) until the relay stops taking bytes.
  TcpConn bulk(port, 60s);
  ASSERT_TRUE(bulk.ok());
  PatternSender sender(bulk.fd());
  ASSERT_TRUE(sender.waitStalled(300ms)) << "the relay never stopped taking the stream's bytes";
  TcpConn second(port, 60s);
  ASSERT_TRUE(second.sendAll("second"));
  UdpPeer player(port);
  ASSERT_TRUE(player.send("datagram"));
  // The relay has taken the second player's connection; its bytes and the
  // datagram wait in the kernel for the relay's readers, which take turns
  // with the first stream's writer once the client reads again.
  ASSERT_TRUE(eventually([&] { return statsOf(*svc).PublicTCPStreams == 2; }));

  std::vector<std::string> streamOrder;  // stream ids as "tcp_open" announced them
  std::int64_t bulkBefore = 0;           // the first stream's bytes that came first
  bool gotSecond = false, gotDatagram = false;
  while (!(gotSecond && gotDatagram)) {
    auto m = ws.read(30s);
    ASSERT_TRUE(m) << "first stream bytes so far: " << bulkBefore;
    if (m->text) {
      if (controlType(m->data) == "tcp_open") streamOrder.push_back(payloadField(m->data, "stream_id"));
      continue;
    }
    auto f = protocol::DecodeDataFrame(
        std::span(reinterpret_cast<const std::uint8_t*>(m->data.data()), m->data.size()));
    ASSERT_TRUE(f) << f.error().text();
    const std::string payload(f->Payload.begin(), f->Payload.end());
    if (f->Kind == protocol::DataKindUDP) {
      ASSERT_EQ(payload, "datagram");
      gotDatagram = true;
      continue;
    }
    ASSERT_FALSE(streamOrder.empty()) << "data before its stream was announced";
    if (std::to_string(f->StreamID) != streamOrder[0]) {
      ASSERT_EQ(streamOrder.size(), 2u) << "data before its stream was announced";
      ASSERT_EQ(std::to_string(f->StreamID), streamOrder[1]);
      ASSERT_EQ(payload, "second");
      gotSecond = true;
      continue;
    }
    ASSERT_EQ(std::to_string(f->StreamID), streamOrder[0]);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      ASSERT_EQ(static_cast<std::uint8_t>(payload[i]),
                static_cast<std::uint8_t>((bulkBefore + static_cast<std::int64_t>(i)) % 251))
          << "the first stream out of order at byte " << bulkBefore + static_cast<std::int64_t>(i);
    }
    bulkBefore += static_cast<std::int64_t>(payload.size());
  }
  // The client's receive buffer, the relay's unsent allowance of 128 KiB and
  // a few frames in progress; a writer that queued in arrival order would put
  // megabytes of the first stream first.
  RecordProperty("stream1_bytes_first", std::to_string(bulkBefore));
  EXPECT_LE(bulkBefore, 1024 * 1024) << "the second stream and the datagram waited behind the first";
}

// The bounds' command-line options.
TEST(FlowOptionsTest, ParsesSizesAndDurations) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {{"--stream-budget", "512K", "--relay-budget", "1G"}, true},
           {{"--stream-write-timeout", "1500ms", "--client-write-timeout=2s"}, true},
           {{"--stream-budget", "0"}, false},
           {{"--relay-budget", "4X"}, false},
           {{"--client-write-timeout", "0"}, false},
           {{"--stream-write-timeout"}, false},
       }) {
    auto cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.has_value(), c.ok) << c.args[0];
  }
  auto cl = ParseCommandLine({"--stream-budget", "512K", "--relay-budget", "1G", "--stream-write-timeout", "1500ms",
                              "--client-write-timeout=2s"});
  ASSERT_TRUE(cl);
  EXPECT_EQ(cl->Service.StreamBudget, 512u * 1024);
  EXPECT_EQ(cl->Service.RelayBudget, 1024u * MiB);
  EXPECT_EQ(cl->Service.StreamWriteTimeout, 1500ms);
  EXPECT_EQ(cl->Service.ClientWriteTimeout, 2s);
}

}  // namespace
}  // namespace quorvel::server::test
