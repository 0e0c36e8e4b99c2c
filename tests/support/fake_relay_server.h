// A scriptable relay server for integration tests: a real WebSocket server
// (plain or TLS) on the loopback interface that a test drives one message at a
// time, plus an HTTP CONNECT proxy.
//
// Every object runs its network I/O on its own thread; all methods are called
// from the test's thread and are safe against that thread. Every wait has a
// time-out, so a misbehaving client fails a test instead of hanging it.
// Constructors throw std::runtime_error when they cannot listen.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "protocol/control.h"
#include "support/test_ca.h"

namespace quorvel::testsupport {

using namespace std::chrono_literals;

// One whole WebSocket message.
struct WsMessage {
  bool text = false;
  std::string data;
};

// A decoded data frame that owns its payload bytes.
struct ReceivedData {
  std::uint8_t Version = 0;
  std::uint8_t Kind = 0;
  std::uint16_t Reserved = 0;
  std::uint64_t RelayID = 0;
  std::uint64_t StreamID = 0;
  std::string Payload;
};

namespace detail {
struct ConnShared;
struct ServerCore;
struct ProxyCore;
}  // namespace detail

// One accepted WebSocket connection. Destroying it drops the connection at
// once (no close frame). It stays safe to use after its server is gone: sends
// then do nothing and waits report what was received before.
class FakeRelayConnection {
 public:
  ~FakeRelayConnection();
  FakeRelayConnection(const FakeRelayConnection&) = delete;
  FakeRelayConnection& operator=(const FakeRelayConnection&) = delete;

  // The HTTP upgrade request as received: target and headers (names in lower
  // case; repeated headers joined with ", ").
  std::string requestTarget() const;
  std::map<std::string, std::string> requestHeaders() const;
  // The TLS server name (SNI) the client asked for; empty for plain ws or none.
  std::string tlsServerName() const;

  // --- Reading. The server reads the client's messages in the background into
  // a queue (unless reading is stopped); these pop from that queue.

  // The next message; nullopt on time-out, or once the connection has ended
  // and every message received before was taken.
  std::optional<WsMessage> next(std::chrono::milliseconds timeout = 10s);
  // The next message must be a text message holding a control frame of this
  // type; the error says what came instead.
  Result<protocol::ControlFrame> expectControl(const std::string& type, std::chrono::milliseconds timeout = 10s);
  // The next message must be a binary message holding a data frame.
  Result<ReceivedData> expectData(std::chrono::milliseconds timeout = 10s);

  // --- Writing. Sends are queued and carried out in call order, each after the
  // previous one finished; they return at once. `flush` waits for them.

  void sendText(std::string text);
  void sendBinary(std::string bytes);
  void sendControl(const std::string& type, const std::string& requestID = "", const protocol::Payload& payload = {});
  void sendData(std::uint8_t kind, std::uint64_t relayID, std::uint64_t streamID, std::string payload);
  // Bytes written on the stream under the WebSocket layer (through TLS when
  // TLS is on), e.g. a hand-made frame with a reserved opcode. Do not use it
  // while the client may be sending pings (the automatic pong could interleave).
  void sendRawBytes(std::string bytes);
  // A ping control frame; `waitPong` returns the payload of the next pong.
  // Pongs are only seen while reading is not stopped.
  void ping(std::string data = "");
  std::optional<std::string> waitPong(std::chrono::milliseconds timeout = 10s);
  // The WebSocket closing handshake from the server with this code.
  void close(std::uint16_t code, std::string reason = "");
  // Closes the TCP connection without a close frame (after the queued sends).
  void drop();
  // What the server does after a close frame sent by closeFrameThen.
  enum class AfterClose {
    Reset,        // resets the TCP connection
    CloseSocket,  // ends the TCP connection without any TLS shutdown
    KeepOpen,     // keeps it open, discarding whatever the client sends
  };
  // Sends a close frame (no status code when `code` is empty) and then, in
  // place of the closing handshake, leaves as `after` says. Reset and
  // CloseSocket wait (up to 5 s) for the client to answer or close first.
  // The connection's reader then only notices the end of the connection.
  void closeFrameThen(std::optional<std::uint16_t> code, std::string reason, AfterClose after);
  // True once every send queued before the call was carried out (written or
  // failed); false on time-out.
  bool flush(std::chrono::milliseconds timeout = 10s);
  // Error text of the first failed send; empty while all succeeded.
  std::string lastSendError() const;

  // --- Flow control. After stopReading the server takes at most the message
  // whose read is already pending, then no more bytes from the socket, so the
  // client's writes back up. Takes effect at once (not queued behind sends).
  void stopReading();
  void resumeReading();

  // How the connection ended, as seen by the server's reader.
  struct Ended {
    bool ended = false;               // false: still open when the wait timed out
    bool closeFrameReceived = false;  // the client sent a WebSocket close frame
    std::uint16_t closeCode = 0;      // its code, when it sent one
    std::string error;                // the read error that ended the reader
  };
  // Waits until the connection ended (client side closed, dropped, or the
  // server closed it). Needs reading not to be stopped to notice.
  Ended waitEnded(std::chrono::milliseconds timeout = 10s);

 private:
  friend class FakeRelayServer;
  explicit FakeRelayConnection(std::shared_ptr<detail::ConnShared> shared);
  void post(int kind, std::string data, std::uint16_t code = 0);
  std::shared_ptr<detail::ConnShared> shared_;
};

class FakeRelayServer {
 public:
  struct Options {
    // wss with this CA's server certificate when set; ws otherwise.
    const TestCA* tls = nullptr;
    // The upgrade target the server accepts; other paths get 404.
    std::string path = "/v1/client";
    // Listening address (the port is chosen by the system).
    std::string address = "127.0.0.1";
    // When positive, the receive buffer size of accepted sockets, so that a
    // client's writes back up quickly after stopReading.
    int receiveBufferBytes = 0;
  };

  FakeRelayServer();
  explicit FakeRelayServer(Options opts);
  // Stops everything and joins the I/O thread; connections still held by the
  // test become inert.
  ~FakeRelayServer();
  FakeRelayServer(const FakeRelayServer&) = delete;
  FakeRelayServer& operator=(const FakeRelayServer&) = delete;

  // ws://host:port/v1/client (wss:// with TLS); IPv6 literals are bracketed.
  std::string url(const std::string& host = "127.0.0.1") const;
  std::uint16_t port() const;
  // The next connection whose WebSocket upgrade completed; nullptr on time-out.
  std::unique_ptr<FakeRelayConnection> accept(std::chrono::milliseconds timeout = 10s);
  // TCP connections accepted so far, also those that never upgraded.
  int tcpAccepted() const;
  // Connections that failed before the upgrade completed (TLS handshake,
  // HTTP request, wrong path).
  int handshakeFailures() const;

 private:
  std::shared_ptr<detail::ServerCore> core_;
};

// An HTTP CONNECT proxy on 127.0.0.1: whatever host a CONNECT names, it
// tunnels to 127.0.0.1 on the requested port, and records every target.
class FakeConnectProxy {
 public:
  FakeConnectProxy();
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  std::string url() const;  // http://127.0.0.1:port
  std::uint16_t port() const;
  // Every CONNECT target in arrival order, e.g. "relay.test:443".
  std::vector<std::string> targets() const;

 private:
  std::shared_ptr<detail::ProxyCore> core_;
};

}  // namespace quorvel::testsupport
