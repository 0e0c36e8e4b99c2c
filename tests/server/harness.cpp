/*
 * Sets up what a server test needs and reports on it: temporary users files, a running service,
 * signed-in accounts, relay tokens, echo servers, client sockets and client runs. The usual path
 * is startService, signIn, then relayToken, whose token a Publication takes to its own thread.
 * EchoServer and Publication are the two classes with threads; each guards what those threads
 * share with its mu_, and joins them in its destructor. startService, a failed login and
 * relayToken throw std::runtime_error, while the socket helpers report failure in their return
 * values.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "config/config.h"
#include "metrics.h"
#include "passwords.h"

namespace quorvel::server::test {

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // Asks once more at the deadline, so a condition that came true since the last check still
    // counts.
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TempFile::TempFile(const std::string& content, const std::string& suffix) {
  char tmpl[] = "/tmp/quorvel-server-test-XXXXXX";
  // mkstemp is used only to get a unique name. Its file is closed and removed, and the content
  // goes to that name plus the suffix.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  ::unlink(tmpl);
  path = std::string(tmpl) + suffix;
  std::ofstream(path) << content;
}

TempFile::~TempFile() {
  ::unlink(path.c_str());
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Splits the time into whole seconds and microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
// Zero means no time-out at all to the socket, so a blocking call could then wait forever.
void setTimeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Hashes each password once per process. The lock is held during the hashing, so a second caller
// waits for the cached value. The returned reference outlives the lock because map entries do not
// move and a filled one is not changed again.
const std::string& hashOf(const std::string& password) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  std::lock_guard lock(mu);
  auto& h = cache[password];
  if (h.empty()) h = HashPassword(password).value();
  return h;
}

}  // namespace

// Lets the system choose a TCP port, then tries the same number for UDP. The TCP socket stays open
// until UDP has been tried; if UDP is taken, the loop starts over with another port.
std::uint16_t freePort() {
  for (;;) {
    int t = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in b = loopback(port);
    int ok = ::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b);
    ::close(t);
    ::close(u);
    if (ok == 0) return port;
  }
}

std::string usersTOML(const std::vector<std::uint16_t>& standardPorts) {
  std::string ports;
  // Ports 45001 and 45002 become "45001, 45002"; an empty list leaves fixed_ports = [], which is
  // still valid TOML.
  for (auto p : standardPorts) ports += (ports.empty() ? "" : ", ") + std::to_string(p);
  return "[[users]]\nemail = \"" + std::string(kFreeEmail) + "\"\npassword_hash = \"" + hashOf("free-pass") +
         "\"\nplan = \"free\"\n\n"
         "[[users]]\nemail = \"" +
         kStandardEmail + "\"\ndisplay_name = \"Standard\"\npassword_hash = \"" + hashOf("standard-pass") +
         "\"\nplan = \"standard\"\nfixed_ports = [" + ports +
         "]\n\n"
         "[[users]]\nemail = \"" +
         kInactiveEmail + "\"\npassword_hash = \"" + hashOf("inactive-pass") +
         "\"\nplan = \"standard\"\nstatus = \"inactive\"\nfixed_ports = []\n";
}

ServiceOptions testOptions() {
  ServiceOptions o;
  o.ListenPort = 0;
  // The variable only has to exist to turn the log on; its value is not looked at.
  o.Log = std::getenv("QUORVEL_TEST_SERVICE_LOG") != nullptr;
  o.FixedPorts = PortRange{45000, 45999};
  o.Demo = true;
  return o;
}

std::unique_ptr<Server> startService(ServiceOptions o) {
  auto s = Server::Start(std::move(o));
  if (!s) throw std::runtime_error("service did not start: " + s.error().text());
  return std::move(*s);
}

ServiceStats statsOf(const Server& svc) {
  const Metrics& m = svc.metrics();
  // The values are matched to the fields of ServiceStats by position, so this order must follow
  // the struct.
  return ServiceStats{m.relayConnections.value(), m.publications.value(), m.publicTCPStreams.value(),
                      m.httpConnections.value()};
}

std::shared_ptr<accountclient::Client> signIn(const Server& svc, const std::string& email,
                                              const std::string& password) {
  auto c = accountclient::Client::New(svc.accountBaseURL(), 10s).value();
  auto r = c->Login(Context::background(), email, password, "");
  if (!r) throw std::runtime_error("login failed: " + r.error().text());
  return c;
}

std::string relayToken(accountclient::Client& client) {
  auto t = client.IssueRelayToken(Context::background());
  if (!t) throw std::runtime_error("relay token: " + t.error().text());
  return t->Token;
}

relayclient::TokenProvider renewingProvider(std::shared_ptr<accountclient::Client> account) {
  // The mutex is shared because a std::mutex cannot be copied: the lambda stays copyable, and all
  // its copies take the same lock.
  auto mu = std::make_shared<std::mutex>();
  return [account = std::move(account), mu](const Context& ctx) -> Result<std::string> {
    std::lock_guard lock(*mu);
    auto t = account->IssueRelayToken(ctx);
    if (!t) return fail(t.error());
    return t->Token;
  };
}

// ---- echo servers -------------------------------------------------------

EchoServer::EchoServer() {
  // Tries up to 50 times for a port number free for both TCP and UDP. udpFd_ stays -1 until both
  // binds have worked, which keeps the loop going; a failed round closes both sockets.
  for (int attempt = 0; attempt < 50 && udpFd_ < 0; ++attempt) {
    tcpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    ::bind(tcpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcpFd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(tcpFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in b = loopback(port_);
    if (::bind(u, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
      udpFd_ = u;
    } else {
      ::close(u);
      ::close(tcpFd_);
    }
  }
  ::pipe(wakeFd_);
  // The threads start last, since both loops use the sockets and the wake pipe from their first
  // poll on.
  tcpThread_ = std::thread([this] { tcpLoop(); });
  udpThread_ = std::thread([this] { udpLoop(); });
}

// The order matters. stop_ is set before the byte is written, so a woken loop sees it. The accept
// thread is joined before connFds_ and workers_ are walked, so neither can gain entries. The
// shutdown then wakes workers blocked in read. They are joined without mu_, which each needs to
// take its descriptor off the list. The descriptors are closed when no thread uses them.
EchoServer::~EchoServer() {
  stop_ = true;
  ::write(wakeFd_[1], "x", 1);
  tcpThread_.join();
  udpThread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : workers_) t.join();
  ::close(tcpFd_);
  ::close(udpFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

int EchoServer::udpPeersSeen() {
  std::lock_guard lock(mu_);
  return static_cast<int>(udpPeers_.size());
}

void EchoServer::tcpLoop() {
  for (;;) {
    pollfd p[2] = {{tcpFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    // Checked before anything else after a wake-up. The byte in the pipe is not read by either
    // loop, so one write wakes both.
    if (stop_) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(tcpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    std::lock_guard lock(mu_);
    connFds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void EchoServer::serve(int fd) {
  std::vector<char> buf(65536);
  std::string tail;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    tail.append(buf.data(), static_cast<std::size_t>(n));
    // Keeps the last 6 bytes, the length of "CLOSE\n", so the line is found even when split over
    // reads, as "CLO" and "SE\n". It must be the end of what has arrived so far, and the read that
    // completes it is not echoed.
    if (tail.size() > 6) tail.erase(0, tail.size() - 6);
    if (tail.ends_with("CLOSE\n")) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      ssize_t w = ::send(fd, buf.data() + done, static_cast<std::size_t>(n) - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
  }
  {
    std::lock_guard lock(mu_);
    // Taken off the list before the close: the system may reuse the number at once, and the
    // destructor would then shut down another descriptor.
    std::erase(connFds_, fd);
  }
  ::close(fd);
  // Counted after the close, so a test that sees the new count knows this side is closed.
  ended_++;
}

void EchoServer::udpLoop() {
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p[2] = {{udpFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    if (stop_) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(udpFd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    {
      std::lock_guard lock(mu_);
      // Peers are told apart by source port alone; the address is not part of the key.
      std::string key = std::to_string(ntohs(from.sin_port));
      if (std::find(udpPeers_.begin(), udpPeers_.end(), key) == udpPeers_.end()) udpPeers_.push_back(key);
    }
    ::sendto(udpFd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// ---- plain sockets ------------------------------------------------------

TcpConn::TcpConn(std::uint16_t port, std::chrono::milliseconds timeout, const char* from) {
  if (from) {
    // connectFrom returns -1 on failure, the same value that makes ok() false on the other path.
    fd_ = connectFrom(from, port);
    if (fd_ < 0) return;
  } else {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set after the connection is made, so it limits later sends and receives but not the connect.
  setTimeout(fd_, timeout);
}

TcpConn::~TcpConn() {
  close();
}

void TcpConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, or the destructor after an explicit one, do nothing.
  fd_ = -1;
}

bool TcpConn::sendAll(const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string TcpConn::recvN(std::size_t n) {
  std::string out;
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Data that still arrives is read and dropped. The time-out applies to each recv, so a peer that
// keeps sending prolongs the wait; when it passes, errno is not ECONNRESET and the answer is
// false.
bool TcpConn::waitClosed() {
  char c[4096];
  for (;;) {
    ssize_t r = ::recv(fd_, c, sizeof c, 0);
    if (r == 0) return true;
    if (r < 0) return errno == ECONNRESET;
  }
}

void TcpConn::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

bool tcpRefused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return r != 0;
}

UdpPeer::UdpPeer(std::uint16_t port, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  // Connecting a UDP socket sends nothing. It fixes the destination for send, lets in only
  // datagrams from that address, and gives the socket the local port that localPort reads.
  sockaddr_in a = loopback(port);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

UdpPeer::~UdpPeer() {
  ::close(fd_);
}

std::uint16_t UdpPeer::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool UdpPeer::send(const std::string& data) {
  return ::send(fd_, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
}

std::optional<std::string> UdpPeer::recv(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4, so no datagram is cut. An empty datagram gives an empty
  // string, not nullopt.
  std::string buf(65536, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Makes up to five attempts of about 2 s each, receiving in steps of 500 ms. Datagrams with other
// content, such as a late echo of earlier data, are dropped. A failed send uses up an attempt
// without waiting.
bool UdpPeer::roundTrip(const std::string& data) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!send(data)) continue;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = recv(500ms);
      if (got && *got == data) return true;
    }
  }
  return false;
}

RawAnswer rawHTTP(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit, const char* from) {
  RawAnswer out;
  TcpConn c(port, limit, from);
  if (!c.ok()) return out;
  c.sendAll(request);
  // Ends the sending side but keeps reading. The loop below runs until the server closes or one
  // recv exceeds the limit; what had arrived by then is still parsed.
  c.shutdownWrite();
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  auto headEnd = all.find("\r\n\r\n");
  if (all.size() < 12 || headEnd == std::string::npos) return out;
  // In "HTTP/1.1 200 OK" the status code is the three characters from index 9, which is why at
  // least 12 bytes are required above.
  out.status = std::atoi(all.substr(9, 3).c_str());
  out.head = all.substr(0, headEnd);
  out.body = all.substr(headEnd + 4);
  return out;
}

std::string textBetween(const std::string& s, const std::string& from, char to) {
  auto at = s.find(from);
  if (at == std::string::npos) return {};
  at += from.size();
  // With s "a=1;b", from "a=" and to ';', at is 2 and the find gives 3, so the result is "1". When
  // `to` does not follow, the count is huge and substr returns the rest of the string.
  return s.substr(at, s.find(to, at) - at);
}

int connectFrom(const char* from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  sockaddr_in dst = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- publications -------------------------------------------------------

Publication::Publication(const Server& svc, std::string token, std::uint16_t localPort, std::string mode,
                         std::int64_t publicPort, relayclient::TokenProvider provider, std::chrono::milliseconds skew,
                         std::shared_ptr<relayclient::PlayerGate> players)
    : Publication(svc.accountBaseURL(), svc.relayURL(), std::move(token), localPort, std::move(mode), publicPort,
                  std::move(provider), skew, std::move(players)) {}

// The client, its player options and the context are set up before the thread starts, because the
// thread uses client_ and ctx_ at once. The callback and the end of the run store their results
// under mu_ and notify cv_, which wakes waitStarted and waitEnded.
Publication::Publication(std::string accountBaseURL, std::string relayURL, std::string token, std::uint16_t localPort,
                         std::string mode, std::int64_t publicPort, relayclient::TokenProvider provider,
                         std::chrono::milliseconds skew, std::shared_ptr<relayclient::PlayerGate> players) {
  config::Config cfg;
  cfg.Account.BaseURL = std::move(accountBaseURL);
  cfg.Relay.URL = std::move(relayURL);
  cfg.Relay.LocalHost = "127.0.0.1";
  cfg.Relay.LocalPort = localPort;
  cfg.Relay.ProtocolMode = mode;
  cfg.Relay.PublicPort = publicPort;
  client_ = clientcore::Client::New(cfg, std::move(token), std::move(provider), skew, 10s).value();
  if (players) client_->setPlayerOptions(relayclient::ProxyProtocol::Off, std::move(players));
  ctx_ = Context::withCancel(Context::background());
  thread_ = std::thread([this] {
    auto r = client_->Serve(ctx_.ctx, [this](clientcore::Event e) {
      std::lock_guard lock(mu_);
      // Copied before the event is moved into events_ on the next line.
      if (e.Kind == clientcore::EventRelayStarted) started_ = e.Relay;
      events_.push_back(std::move(e));
      cv_.notify_all();
    });
    std::lock_guard lock(mu_);
    result_ = r;
    cv_.notify_all();
  });
}

Publication::~Publication() {
  stop();
}

// Cancels the run's context, then waits for Serve to return. A later call, such as the
// destructor's, finds nothing left to join.
void Publication::stop() {
  if (ctx_.cancel) ctx_.cancel();
  if (thread_.joinable()) thread_.join();
}

bool Publication::waitStarted(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Also wakes when the run ends, so a run that fails early does not use up the whole limit. A run
  // that started and has since ended still counts as started.
  cv_.wait_for(lock, limit, [&] { return started_ || result_; });
  return started_.has_value();
}

std::optional<Status> Publication::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
  // Empty when the limit passed first.
  return result_;
}

bool Publication::ended() {
  std::lock_guard lock(mu_);
  return result_.has_value();
}

std::int64_t Publication::publicPort() {
  std::lock_guard lock(mu_);
  // Gives 0 until the relay has started; the port stays readable after the run has ended.
  return started_ ? started_->PublicPort : 0;
}

std::string Publication::endCode() {
  std::lock_guard lock(mu_);
  // A run still going and one that ended without an error both give "", so ended() is needed to
  // tell them apart.
  if (!result_ || *result_) return "";
  auto e = clientcore::asError(result_->error());
  // An error that is not a clientcore error keeps its text behind "(uncoded) ", so it cannot pass
  // for success.
  return e ? e->Code : "(uncoded) " + result_->error().text();
}

int Publication::countStatus(const std::string& reason) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : events_) n += e.Kind == clientcore::EventStatus && e.Reason == reason;
  return n;
}

std::vector<clientcore::Event> Publication::events() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, as the run's thread may still be adding events.
  return events_;
}

std::string randomBytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes the output of mt19937, so the same seed and length give the same bytes on
  // each run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

}  // namespace quorvel::server::test
