// The real program under attack while a healthy user publishes: each attack
// runs for a while beside a publication that carries an echo stream and
// renews its relay token. The healthy user's echo must keep answering, its
// renewals must go through, the program must stay up, and once the attack
// ends its descriptors must come back to where they were.
//
// QUORVEL_ABUSE=large (scripts/abuse) runs every attack longer and larger
// and prints the healthy user's echo latency (p50/p99), the renewals seen,
// the program's peak resident memory and descriptors.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "harness.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

struct Scale {
  std::chrono::seconds duration;
  int idleConnections;     // held open by one source address
  int loginsPerSecond;     // wrong passwords
  std::size_t floodBytes;  // pushed at a peer that does not read
  int udpSources;          // source ports of one address
  bool large;
};

Scale scale() {
  const char* v = std::getenv("QUORVEL_ABUSE");
  if (v && std::string(v) == "large") return {60s, 2000, 50, 100u << 20, 4096, true};
  return {8s, 200, 50, 16u << 20, 512, false};
}

// What an attack gets: the program and the healthy user's public port.
struct Target {
  ServerProcess& program;
  std::uint16_t publicPort;
  const Scale& scale;
};
using Attack = std::function<void(const Target&, const std::atomic<bool>& stop)>;

void pause(const std::atomic<bool>& stop, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
}

// Anonymous relay connections that each send one control message nested
// 100,000 levels deep.
void deeplyNestedMessages(const Target& t, const std::atomic<bool>& stop) {
  const std::string deep = R"({"type":"auth","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  while (!stop) {
    WsClient bad;
    if (bad.connect(t.program.port())) {
      bad.sendText(deep);
      bad.read(2s);
    }
    pause(stop, 50ms);
  }
}

// One source address opens connections to the account and relay port and
// keeps them open without a word.
void idleConnectionsFromOneAddress(const Target& t, const std::atomic<bool>& stop) {
  std::vector<int> held;
  while (!stop && static_cast<int>(held.size()) < t.scale.idleConnections) {
    const int fd = connectFrom("127.0.0.2", t.program.port());
    if (fd < 0) break;
    held.push_back(fd);
  }
  pause(stop, std::chrono::hours(1));
  for (int fd : held) ::close(fd);
}

// One source address keeps as many public connections to the healthy
// user's port open as it can, idle, opening new ones for those closed.
void idlePublicConnections(const Target& t, const std::atomic<bool>& stop) {
  std::vector<int> held;
  while (!stop) {
    // Those the server closed are replaced.
    std::vector<pollfd> fds;
    for (int fd : held) fds.push_back(pollfd{fd, POLLIN | POLLRDHUP, 0});
    ::poll(fds.data(), fds.size(), 0);
    std::vector<int> open;
    for (const auto& p : fds) {
      if (p.revents != 0) {
        ::close(p.fd);
      } else {
        open.push_back(p.fd);
      }
    }
    held = std::move(open);
    while (!stop && static_cast<int>(held.size()) < t.scale.idleConnections) {
      const int fd = connectFrom("127.0.0.3", t.publicPort);
      if (fd < 0) break;
      held.push_back(fd);
    }
    pause(stop, 1s);
  }
  for (int fd : held) ::close(fd);
}

// One source address sends from thousands of UDP ports to the healthy
// user's port, each port once a second.
void udpFromManyPorts(const Target& t, const std::atomic<bool>& stop) {
  std::vector<int> socks;
  for (int i = 0; i < t.scale.udpSources; ++i) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.3", &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(t.publicPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(fd);
      break;
    }
    socks.push_back(fd);
  }
  char answer[64];
  while (!stop) {
    for (int fd : socks) {
      ::send(fd, "join", 4, MSG_DONTWAIT);
      while (::recv(fd, answer, sizeof answer, MSG_DONTWAIT) > 0) {
      }
    }
    pause(stop, 1s);
  }
  for (int fd : socks) ::close(fd);
}

// Wrong passwords at the given rate, for the healthy user's own account and
// for others, from several threads.
void wrongLogins(const Target& t, const std::atomic<bool>& stop) {
  const std::string base = t.program.accountBaseURL();
  auto worker = [&](int id) {
    const char* emails[] = {kStandardEmail, kFreeEmail, "nobody@example.test"};
    const auto gap = std::chrono::milliseconds(4000 / t.scale.loginsPerSecond);
    for (int n = 0; !stop; ++n) {
      auto client = accountclient::Client::New(base, 5s);
      if (client) (void)(*client)->Login(Context::background(), emails[(id + n) % 3], "wrong-password", "");
      pause(stop, gap);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(worker, i);
  for (auto& th : threads) th.join();
}

// Sends `chunk` over and over until `limit` bytes went out, waiting while
// the socket is full; true when all went out, false when the connection
// ended or `stop` came first.
bool sendWithoutReading(int fd, const std::string& chunk, std::size_t limit, const std::atomic<bool>& stop) {
  std::size_t sent = 0;
  while (!stop && sent < limit) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += std::size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(5ms);
    } else {
      return false;
    }
  }
  return sent >= limit;
}

// A player on the healthy user's public port who sends and never reads
// what comes back: the echo piles up on the server's side of that stream.
void publicPeerThatStopsReading(const Target& t, const std::atomic<bool>& stop) {
  const std::string chunk = randomBytes(64 * 1024, 99);
  while (!stop) {
    TcpConn peer(t.publicPort, 1s);
    if (!peer.ok()) break;
    ::shutdown(peer.fd(), SHUT_RD);
    // Cut by the server before it was all sent: a fresh stream.
    if (sendWithoutReading(peer.fd(), chunk, t.scale.floodBytes, stop)) pause(stop, std::chrono::hours(1));
  }
}

// Another user's relay client that publishes and then never reads, while a
// player pushes data at its public port.
void relayClientThatNeverReads(const Target& t, const std::atomic<bool>& stop) {
  auto account = accountclient::Client::New(t.program.accountBaseURL(), 10s);
  if (!account || !(*account)->Login(Context::background(), kFreeEmail, "free-pass", "")) return;
  auto token = (*account)->IssueRelayToken(Context::background());
  if (!token) return;
  WsClient silent;
  if (!silent.connect(t.program.port()) || silent.auth(token->Token) != "auth_ok") return;
  auto registered = silent.registerRelay("tcp_only", 9, 0);
  if (!registered) return;
  const auto port = static_cast<std::uint16_t>(std::stoi(payloadField(registered->data, "public_port")));
  const std::string chunk = randomBytes(64 * 1024, 98);
  while (!stop) {
    TcpConn player(port, 1s);
    if (!player.ok()) break;  // the server cut the silent client and closed its port
    sendWithoutReading(player.fd(), chunk, t.scale.floodBytes, stop);
    pause(stop, 100ms);
  }
}

struct Outcome {
  std::vector<double> echoMillis;
  std::string echoFailure;  // what went wrong with the healthy stream
  int renewals = 0;
  int peakDescriptors = 0;
};

// Players who arrive during the attack, one a second, each from an
// address of its own: a new TCP connection echoes and a new UDP session
// answers. On a thread of their own, so the healthy stream never pauses.
struct NewPlayers {
  int arrived = 0;
  std::vector<std::string> failures;

  void arriveUntil(std::uint16_t publicPort, const std::atomic<bool>& stop) {
    while (!stop) {
      const std::string from = "127.0.1." + std::to_string(1 + arrived % 250);
      const std::string hello = "new player " + std::to_string(arrived);
      TcpConn tcp(publicPort, 30s, from.c_str());
      if (!tcp.ok() || !tcp.sendAll(hello) || tcp.recvN(hello.size()) != hello) failures.push_back(from + ": TCP");
      UdpPeer udp(publicPort, from.c_str());
      if (!udp.roundTrip(hello)) failures.push_back(from + ": UDP");
      ++arrived;
      pause(stop, 1s);
    }
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())))];
}

// Runs `attack` beside a healthy publication and checks what must hold.
void underAttack(const std::string& name, const Attack& attack) {
  const Scale s = scale();
  // The attacks hold hundreds or thousands of sockets here.
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  TempFile users(usersTOML({}));
  // Short token lifetimes: the healthy user renews every 7 s, on its own
  // schedule (5 s before expiry), ahead of the server's "reauth_required"
  // (which the client answers without reading anything else meanwhile).
  // A small stream budget: what a stalled player had queued before its
  // stream is cut still crosses the publication's one WebSocket, ahead of
  // the healthy probe. Idle public streams go after 5 s.
  ServerProcess program({"--listen", "127.0.0.1:0", "--users", users.path, "--token-lifetime", "12s",
                         "--reauth-lead", "3s", "--token-grace", "2s", "--stream-budget", "2M",
                         "--public-idle-timeout", "5s"});
  ASSERT_NE(program.port(), 0) << program.log();

  auto account = accountclient::Client::New(program.accountBaseURL(), 10s).value();
  ASSERT_TRUE(account->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  relayclient::TokenProvider provider = renewingProvider(account);
  EchoServer echo;
  Publication healthy(program.accountBaseURL(), program.relayURL(), relayToken(*account), echo.port(), "tcp_udp", 0,
                      provider, 5s);
  ASSERT_TRUE(healthy.waitStarted()) << program.log();
  const auto publicPort = static_cast<std::uint16_t>(healthy.publicPort());
  // Generous per-read bounds: the sanitizer builds are slow; a stalled
  // publication never answers at all.
  TcpConn stream(publicPort, 30s);
  ASSERT_TRUE(stream.ok());
  ASSERT_TRUE(stream.sendAll("warm-up"));
  ASSERT_EQ(stream.recvN(7), "warm-up");
  const int baseline = program.openDescriptors();
  const int renewalsBefore = healthy.countStatus("reauthenticated");

  std::atomic<bool> stop{false};
  Target target{program, publicPort, s};
  std::thread attacker([&] { attack(target, stop); });
  NewPlayers players;
  std::atomic<bool> noMorePlayers{false};
  std::thread arrivals([&] { players.arriveUntil(publicPort, noMorePlayers); });

  Outcome out;
  const auto end = std::chrono::steady_clock::now() + s.duration;
  std::uint32_t seed = 0;
  auto nextCount = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= nextCount) {
      out.peakDescriptors = std::max(out.peakDescriptors, program.openDescriptors());
      nextCount += 500ms;
    }
    const std::string probe = randomBytes(64, ++seed);
    const auto sent = std::chrono::steady_clock::now();
    if (!stream.sendAll(probe)) {
      out.echoFailure = "the probe could not be sent";
    } else if (auto back = stream.recvN(probe.size()); back != probe) {
      out.echoFailure = "the echo came back as " + std::to_string(back.size()) + " bytes";
    }
    if (!out.echoFailure.empty()) {
      out.echoFailure += " after " + std::to_string(out.echoMillis.size()) + " probes";
      break;
    }
    out.echoMillis.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_for(50ms);
  }
  // A renewal during the attack: waited for, not timed.
  const bool renewed = eventually([&] { return healthy.countStatus("reauthenticated") > renewalsBefore; }, 30s);
  out.renewals = healthy.countStatus("reauthenticated") - renewalsBefore;
  noMorePlayers = true;
  arrivals.join();
  stop = true;
  attacker.join();

  EXPECT_EQ(out.echoFailure, "") << name << "\n" << program.log();
  EXPECT_GT(players.arrived, 0) << name;
  EXPECT_TRUE(players.failures.empty()) << name << ": " << players.failures.front() << "\n" << program.log();
  EXPECT_FALSE(out.echoMillis.empty()) << name;
  EXPECT_TRUE(renewed) << name << "\n" << program.log();
  EXPECT_FALSE(healthy.ended()) << name << ": " << healthy.endCode();
  EXPECT_TRUE(program.running()) << name << "\n" << program.log();
  // Everything the attack opened goes away again.
  int now = program.openDescriptors();
  EXPECT_TRUE(eventually([&] { return (now = program.openDescriptors()) <= baseline; }, 60s))
      << name << ": " << now << " descriptors open, " << baseline << " before the attack";
  if (s.large) {
    std::printf(
        "abuse: %-30s echo p50 %.2f ms p99 %.2f ms (%zu probes), renewals %d, new players %d, peak RSS %ld KiB, "
        "descriptors peak %d, after %d (baseline %d)\n",
        name.c_str(), percentile(out.echoMillis, 0.5), percentile(out.echoMillis, 0.99), out.echoMillis.size(),
        out.renewals, players.arrived, program.peakResidentKiB(), out.peakDescriptors, now, baseline);
  }
  healthy.stop();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0) << name;
}

struct Case {
  const char* name;
  Attack attack;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class AbuseTest : public ::testing::TestWithParam<Case> {};

TEST_P(AbuseTest, TheHealthyUserKeepsBeingServed) {
  underAttack(GetParam().name, GetParam().attack);
}

INSTANTIATE_TEST_SUITE_P(Attacks, AbuseTest,
                         ::testing::Values(Case{"DeeplyNestedMessages", deeplyNestedMessages},
                                           Case{"IdleConnectionsFromOneAddress", idleConnectionsFromOneAddress},
                                           Case{"WrongLogins", wrongLogins},
                                           Case{"PublicPeerThatStopsReading", publicPeerThatStopsReading},
                                           Case{"RelayClientThatNeverReads", relayClientThatNeverReads},
                                           Case{"IdlePublicConnections", idlePublicConnections},
                                           Case{"UDPFromManyPorts", udpFromManyPorts}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::server::test
