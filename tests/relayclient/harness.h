// Test harness for relay sessions: an event recorder, a session served on a
// background thread against the fake relay server, small local TCP servers
// (echo, close at once, never read) and a local UDP server.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "relayclient/session.h"
#include "support/fake_relay_server.h"

namespace quorvel::relayclient {
// Readable events in test failures.
void PrintTo(const TCPRelayEvent& e, std::ostream* out);
}  // namespace quorvel::relayclient

namespace quorvel::relayclient::testing {

using namespace std::chrono_literals;
using testsupport::FakeRelayConnection;
using testsupport::FakeRelayServer;

class EventLog {
 public:
  void add(TCPRelayEvent e);
  EmitFunc emitter();
  std::vector<TCPRelayEvent> snapshot() const;
  // Waits until `pred` holds for the events so far.
  bool waitFor(const std::function<bool(const std::vector<TCPRelayEvent>&)>& pred,
               std::chrono::milliseconds timeout = 10s) const;
  // Waits for at least `count` events of this type (and, when given, error code).
  bool waitForType(RelayEventType type, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) const;
  std::size_t count(RelayEventType type) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TCPRelayEvent> events_;
};

// A session dialled, authenticated, registered and served on a background
// thread; the test plays the relay server through `conn`.
class ServedSession {
 public:
  struct Options {
    std::string mode = "tcp_only";
    std::string localHost = "127.0.0.1";
    std::int64_t localPort = 9;  // the discard port: nothing listens there in tests
    Duration timeout = std::chrono::seconds(10);
    RelayOptions relay;  // mode, host and port are filled from above
    // Advertised in "relay_registered" and handed to the session as the
    // server's extensions.
    std::vector<std::string> extensions;
    SessionSeams seams;
  };
  explicit ServedSession(FakeRelayServer& server);
  ServedSession(FakeRelayServer& server, Options opts);
  ~ServedSession();

  // Dials, answers "auth" and "relay_register", starts serving. False (with
  // a reason in `failure`) when any step failed.
  bool start();
  std::string failure;

  std::unique_ptr<FakeRelayConnection> conn;
  EventLog events;
  Context ctx;
  CancelFunc cancel;

  // The result of ServeRelay; nullopt while it still runs after the timeout.
  std::optional<Status> result(std::chrono::milliseconds timeout = 10s);

 private:
  FakeRelayServer& server_;
  Options opts_;
  std::thread runner_;
  std::promise<Status> done_;
  std::shared_future<Status> doneFuture_;
  std::unique_ptr<Session> session_;
};

// A WebSocket frame as a server writes it (unmasked unless asked otherwise;
// a masked one gets an all-zero key), for bytes sent with sendRawBytes.
std::string serverFrame(bool fin, int opcode, const std::string& payload, int rsv = 0, bool masked = false);

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A local TCP server on a loopback address for stream tests.
class LocalTCPServer {
 public:
  // Record: keeps every byte each connection sends, answers nothing.
  enum class Mode { Echo, CloseAtOnce, NeverRead, Record };
  LocalTCPServer(Mode mode, const std::string& address = "127.0.0.1");
  ~LocalTCPServer();
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Resets every accepted connection (unread data is discarded, the client's
  // next read or write fails).
  void closeClients();
  // Waits until this many connections were accepted.
  bool waitAccepted(int n, std::chrono::milliseconds timeout = 10s) const;
  // Record: waits until connection `index` (in accept order) sent at least
  // `bytes` bytes, or (bytes 0) ended; returns what it sent so far.
  std::string waitReceived(int index, std::size_t bytes, std::chrono::milliseconds timeout = 10s) const;
  // Record: whether connection `index` has ended.
  bool ended(int index) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::vector<std::string> received_;
  std::vector<bool> ended_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

// A UDP server on 127.0.0.1 that records what it receives and can answer.
class LocalUDPServer {
 public:
  struct Datagram {
    std::uint16_t fromPort = 0;
    std::string data;
  };
  // On the given port, or any free one; throws std::runtime_error when the
  // port cannot be had.
  explicit LocalUDPServer(std::uint16_t port = 0);
  ~LocalUDPServer();
  // A server on `port` once nothing else holds it (it then keeps the port,
  // so that no new socket can get it); null when the port stayed taken for
  // 10 s.
  static std::unique_ptr<LocalUDPServer> onceFree(std::uint16_t port);

  std::uint16_t port() const { return port_; }
  // While paused, nothing is read: datagrams pile up in the socket buffer
  // and the system drops the rest.
  void pause() { paused_ = true; }
  void resume() { paused_ = false; }
  // Waits for a datagram with this content, skipping others.
  bool waitFor(const std::string& data, std::chrono::milliseconds timeout = 10s);
  std::optional<Datagram> next(std::chrono::milliseconds timeout = 10s);
  void sendTo(std::uint16_t port, const std::string& data);

 private:
  struct Impl;
  void receive();
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> got_;
};

}  // namespace quorvel::relayclient::testing
