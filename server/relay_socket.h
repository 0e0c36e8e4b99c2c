// The WebSocket under one relay connection, plain or TLS: accept, read,
// write on a lane, ping, goodbye, close. Beast's WebSocket stream is
// instantiated in relay_socket.cpp only; everything else sees this small
// interface. Runs on the connection's strand like its owner.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "service_core.h"

namespace quorvel::server::detail {

// Where a message waits for the connection's writer (see WriteLock):
// control messages and datagrams go before queued stream frames.
enum class Lane { Urgent, Stream };

// One whole message from the client; `data` stays valid until the next read.
struct ClientMessage {
  bool text = false;
  std::span<const std::uint8_t> data;
  std::string_view textView() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class RelaySocket {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RelaySocket(tcp::socket socket);
  // `context` is kept alive with the socket.
  RelaySocket(TlsStream stream, std::shared_ptr<net::ssl::context> context);
  ~RelaySocket();
  RelaySocket(RelaySocket&&) noexcept;
  RelaySocket& operator=(RelaySocket&&) noexcept;

  // The TCP connection's peer; none when it is gone already.
  std::optional<tcp::endpoint> remoteEndpoint() const;

  // Sets up the socket (no delay, a small unsent backlog, keepalive) and the
  // WebSocket (messages up to `maxMessageBytes`, 5 s opening and closing
  // handshakes, no automatic pings), then answers the upgrade `request`.
  boost::asio::awaitable<boost::system::error_code> accept(http::request<http::string_body> request,
                                                          std::size_t maxMessageBytes);

  // Called for every ping, pong and close frame from the client; empty to
  // remove.
  void onControlFrame(std::function<void()> handler);

  // Reads one whole message (message() then holds it); the error lands in
  // `ec`, which must outlive the wait. Not a coroutine of its own: the
  // caller awaits Beast's read directly.
  boost::asio::awaitable<std::size_t> read(boost::system::error_code& ec);
  ClientMessage message() const;
  // Whether a read error means the client closed the WebSocket.
  static bool closedByPeer(const boost::system::error_code& ec);

  // Every write below must end within `bound` from the moment its turn
  // comes; `watch` (the connection's timer) is woken when a write's deadline
  // falls before its expiry. The deadline itself is checked by the owner
  // through writeDeadline().
  void watchWrites(Clock::duration bound, boost::asio::steady_timer& watch);
  // The deadline of the write under way, if one is.
  std::optional<Clock::time_point> writeDeadline() const;

  // Writes one whole message after the ones waiting in its lane (a text
  // message always goes urgent). Fails with operation_aborted once
  // stopWrites() was called.
  boost::asio::awaitable<boost::system::error_code> write(boost::asio::const_buffer data, bool text, Lane lane);
  // Sends a ping, urgent.
  boost::asio::awaitable<void> ping();

  // Whether the WebSocket is open (accepted and not closed).
  bool isOpen() const;
  // Writes waiting or coming after this fail; goodbye() still goes out.
  void stopWrites();
  // Behind the write under way: `lastWords` (a text message) when not
  // empty, then a close frame with `code`; then closes the socket.
  boost::asio::awaitable<void> goodbye(boost::beast::websocket::close_code code, std::string lastWords);
  // Closes the TCP connection at once.
  void closeNow();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::server::detail
