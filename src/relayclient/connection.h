// The WebSocket connection under a relay session (internal). Asio's TLS
// stays in connection.cpp (the framed connection) and connection_open.cpp
// (the opening, with Beast's HTTP parser); everything else sees this small
// interface.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "relayclient/types.h"
#include "writelane/write_lock.h"

namespace quorvel::relayclient {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Where a message waits for the connection's writer.
enum class WriteLane { Urgent, Stream };

// WebSocket message types as numbered on the wire.
inline constexpr int WsText = 1;
inline constexpr int WsBinary = 2;

// The bytes of one outgoing message, written back to back: a data frame's
// header and its payload go out without being joined first.
using WsBuffers = std::array<boost::asio::const_buffer, 2>;

// One whole message; `data` stays valid until the next read.
struct WsMessage {
  int type = 0;
  std::span<const std::uint8_t> data;
  std::string_view text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Dials the URL the connection was made for: the environment's proxy
  // (HTTP CONNECT), TLS with the system trust store (SSL_CERT_FILE
  // honoured), SNI and host-name verification, and the opening handshake
  // bounded by `handshakeTimeout`. `lookup` resolves the host dialled (the
  // system resolver when empty). The dial ends when its owner closes the
  // connection or cancels the task (its name lookup); failures then carry
  // `ctx`'s error when it is done.
  virtual Task<Status> dial(const Context& ctx, Duration handshakeTimeout, const NameLookup& lookup) = 0;

  // Reads one whole message. A close frame from the peer fails with an error
  // carrying CloseError; a passed read deadline with ErrIOTimeout in the chain.
  virtual Task<Result<WsMessage>> read() = 0;
  // Writes one whole message, after the messages already waiting, under the
  // connection's one write lock. A timeout above zero bounds the write from
  // the moment its turn comes; a passed deadline closes the connection and
  // fails with ErrIOTimeout in the chain.
  virtual Task<Status> write(bool text, const WsBuffers& data, Duration timeout, WriteLane lane) = 0;
  // Writes several whole messages of one type back to back in one turn of
  // the write lock and as few socket writes as the write buffer allows (a
  // burst of datagrams). The timeout bounds the batch as a whole.
  virtual Task<Status> writeBatch(bool text, std::span<const WsBuffers> messages, Duration timeout, WriteLane lane) = 0;
  // Arms (or with nullopt clears) the read deadline; when it passes the
  // connection is closed and the pending read fails.
  virtual void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Called for every ping from the server, before the connection answers it
  // with a pong (whole, between two other frames, with a deadline of its
  // own). Pass nullptr to remove.
  virtual void setPingHandler(std::function<void()> handler) = 0;
  // Whether a whole frame is already received and waiting, so that the next
  // read returns (or at least goes on) without waiting for the network.
  virtual bool messageBuffered() const = 0;
  // Closes the network connection at once; later calls do nothing.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

// A connection for a "ws" or "wss" URL, not yet dialled; fails for a
// malformed URL or an unusable trust store.
Result<std::unique_ptr<WsConnection>> newWebSocket(boost::asio::any_io_executor ex, const std::string& url);

}  // namespace quorvel::relayclient
