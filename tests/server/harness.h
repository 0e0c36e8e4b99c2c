// Test helpers for the server: the service in this process, local
// echo servers, plain sockets, and publications run by the client library.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accountclient/client.h"
#include "base/context.h"
#include "clientcore/client.h"
#include "service.h"

namespace quorvel::server::test {

using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s);

// A temporary file removed with the object.
struct TempFile {
  explicit TempFile(const std::string& content, const std::string& suffix = ".toml");
  ~TempFile();
  std::string path;
};

// A free port number on 127.0.0.1 for TCP and UDP (bound and released).
std::uint16_t freePort();

// A users file: a free user, a standard user with the given fixed ports, and
// an inactive user. Passwords: "free-pass", "standard-pass", "inactive-pass".
std::string usersTOML(const std::vector<std::uint16_t>& standardPorts);

inline constexpr const char* kFreeEmail = "free@example.test";
inline constexpr const char* kStandardEmail = "standard@example.test";
inline constexpr const char* kInactiveEmail = "inactive@example.test";

// The service on 127.0.0.1 with a port of its own, quiet.
ServiceOptions testOptions();
std::unique_ptr<Server> startService(ServiceOptions o);

// What a running service holds open now, from its metrics' gauges.
struct ServiceStats {
  std::int64_t RelayConnections = 0;  // WebSocket connections to /v1/client
  std::int64_t Publications = 0;      // registered relays
  std::int64_t PublicTCPStreams = 0;
  std::int64_t HTTPConnections = 0;
};
ServiceStats statsOf(const Server& svc);

// A signed-in account client.
std::shared_ptr<accountclient::Client> signIn(const Server& svc, const std::string& email, const std::string& password);
std::string relayToken(accountclient::Client& client);
// A token provider that renews through the signed-in account, one request
// at a time, as the desktop program's does.
relayclient::TokenProvider renewingProvider(std::shared_ptr<accountclient::Client> account);

// TCP and UDP echo servers on one port of 127.0.0.1. A TCP connection that
// sends the line "CLOSE\n" is closed by the server.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const { return port_; }
  int tcpAccepted() const { return accepted_.load(); }
  int tcpEnded() const { return ended_.load(); }
  int udpPeersSeen();

 private:
  void tcpLoop();
  void udpLoop();
  void serve(int fd);
  int tcpFd_ = -1, udpFd_ = -1, wakeFd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0}, ended_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> connFds_;
  std::vector<std::string> udpPeers_;
  std::thread tcpThread_, udpThread_;
};

// A blocking TCP connection with a receive time-out, from 127.0.0.1 or
// from the source address `from`.
class TcpConn {
 public:
  explicit TcpConn(std::uint16_t port, std::chrono::milliseconds timeout = 10s, const char* from = nullptr);
  ~TcpConn();
  bool ok() const { return fd_ >= 0; }
  bool sendAll(const std::string& data);
  // Reads exactly n bytes; fewer when the peer ends or the time-out passes.
  std::string recvN(std::size_t n);
  // True when the peer ends the connection (orderly or reset) in time.
  bool waitClosed();
  void shutdownWrite();
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// True when nothing accepts TCP connections on the port.
bool tcpRefused(std::uint16_t port);

// A UDP socket talking to 127.0.0.1:port, from 127.0.0.1 or the source
// address `from`.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t port, const char* from = nullptr);
  ~UdpPeer();
  bool send(const std::string& data);
  std::optional<std::string> recv(std::chrono::milliseconds timeout);
  // Sends and waits for the echo, trying a few times.
  bool roundTrip(const std::string& data);
  // The port the socket sends from.
  std::uint16_t localPort() const;

 private:
  int fd_ = -1;
};

// One raw HTTP exchange: the status and body of the answer (status 0 when
// the connection ended without one).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};
// Waits for the answer at most `limit` (the client's own time-out for
// account requests is 15 s). From 127.0.0.1 or the source address `from`.
RawAnswer rawHTTP(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit = 5s,
                  const char* from = nullptr);

// The text in `s` after `from` up to the next `to` ("" when `from` is not in it).
std::string textBetween(const std::string& s, const std::string& from, char to);

// A TCP connection to 127.0.0.1:port from the source address `from`
// (127.0.0.2 is another address of this machine); -1 on failure.
int connectFrom(const char* from, std::uint16_t port);

// One publication run by clientcore::Client on its own thread.
class Publication {
 public:
  // `players`: the run's block list (none: nobody blocked).
  Publication(const Server& svc, std::string token, std::uint16_t localPort, std::string mode,
              std::int64_t publicPort = 0, relayclient::TokenProvider provider = nullptr,
              std::chrono::milliseconds skew = 0ms, std::shared_ptr<relayclient::PlayerGate> players = nullptr);
  // Against a service named by its addresses (the program in a child process).
  Publication(std::string accountBaseURL, std::string relayURL, std::string token, std::uint16_t localPort,
              std::string mode, std::int64_t publicPort = 0, relayclient::TokenProvider provider = nullptr,
              std::chrono::milliseconds skew = 0ms, std::shared_ptr<relayclient::PlayerGate> players = nullptr);
  ~Publication();

  // Waits for "relay_started" or the end of the run; true when started.
  bool waitStarted(std::chrono::milliseconds limit = 15s);
  // Waits for the end of the run; its result.
  std::optional<Status> waitEnded(std::chrono::milliseconds limit = 15s);
  bool ended();
  std::int64_t publicPort();
  // The error code of the ended run ("" for none).
  std::string endCode();
  int countStatus(const std::string& reason);
  std::vector<clientcore::Event> events();
  void stop();

 private:
  std::unique_ptr<clientcore::Client> client_;
  ContextWithCancel ctx_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<clientcore::Event> events_;
  std::optional<clientcore::RelayInfo> started_;
  std::optional<Status> result_;
};

std::string randomBytes(std::size_t n, std::uint32_t seed);

}  // namespace quorvel::server::test
