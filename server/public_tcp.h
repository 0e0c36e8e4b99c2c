// The public TCP side of one publication: its listener and accept loop, one
// stream per public peer within the caps, bytes both ways, the queues
// toward slow peers and their budgets, the write deadlines and the idle
// bound. It reaches its relay connection only through the client's socket
// (tcp_open and each stream frame go out through it) and one function the
// connection gives it, called once when the client must hear that a stream
// ended. Runs on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "protocol/address_range.h"
#include "protocol/control.h"
#include "relay_socket.h"
#include "service_core.h"

namespace quorvel::server::detail {

class PublicTCP {
 public:
  using Clock = std::chrono::steady_clock;
  // Tells the client that stream `id` ended, and why ("tcp_close").
  using TellClosed = std::function<void(std::uint64_t id, protocol::StreamCloseReason reason)>;

  // `acceptor` listens already; the frames of public peers' bytes go to
  // `client`, carrying `relayID`. `watch` (the connection's timer) is woken
  // when a stream's write deadline falls before its expiry; `owner` is the
  // connection, which every task started here keeps alive. Keeps references
  // to `core`, `opts`, `client` and `watch`.
  PublicTCP(ServiceCore& core, const ServiceOptions& opts, RelaySocket& client, tcp::acceptor acceptor,
            std::uint64_t relayID, LogFields logFields, boost::asio::steady_timer& watch, std::weak_ptr<void> owner,
            TellClosed tellClosed);
  ~PublicTCP();
  PublicTCP(const PublicTCP&) = delete;
  PublicTCP& operator=(const PublicTCP&) = delete;

  // Accepts public peers until close() (or the client's socket fails);
  // each stream is announced with "tcp_open" and then read on its own.
  boost::asio::awaitable<void> run();
  // A data frame from the client for stream `id`: written to the peer at
  // once, or queued within the budgets. Never waits. Unknown streams (ended
  // meanwhile on this side) are ignored.
  void toPublic(std::uint64_t id, std::span<const std::uint8_t> payload);
  // The client's "tcp_close" for stream `id`: the stream ends once what is
  // queued for its peer is written.
  void endByClient(std::uint64_t id);
  // Cuts the streams whose peer took no byte within StreamWriteTimeout;
  // returns when the next such deadline is due.
  Clock::time_point checkDeadlines(Clock::time_point now);
  // Ends the streams with no byte either way for PublicIdleTimeout.
  void closeIdle(Clock::time_point now);
  // Keeps the peers on `list` off from now on (none or empty: nobody): a
  // new connection from one is closed at accept, before the client hears
  // of it, and their streams are closed now, the client told "blocked" of
  // the open ones. Returns how many open streams it closed.
  std::size_t block(std::shared_ptr<const protocol::BlockList> list);
  // Closes the listener and every stream at once, the client told nothing;
  // later calls do nothing.
  void close();

 private:
  struct Stream;
  class StreamPlace;
  enum class StreamState;
  using Table = std::map<std::uint64_t, std::shared_ptr<Stream>>;

  static boost::asio::awaitable<void> streamReader(std::shared_ptr<void> keep, PublicTCP* self,
                                                   std::shared_ptr<Stream> s);
  static boost::asio::awaitable<void> drain(std::shared_ptr<void> keep, PublicTCP* self, std::shared_ptr<Stream> s);
  boost::asio::awaitable<void> readStream(Stream& s);
  boost::asio::awaitable<void> drainStream(Stream& s);
  std::unique_ptr<StreamPlace> takeStreamPlace(const tcp::endpoint& from);
  void moveTo(Stream& s, StreamState to, std::optional<protocol::StreamCloseReason> tell);
  void endStream(Stream& s, std::optional<protocol::StreamCloseReason> tell);
  void cutStream(Stream& s, protocol::StreamCloseReason reason);
  void countServerClose(protocol::StreamCloseReason reason);
  void wakeTimerFor(Clock::time_point t);

  ServiceCore& core_;
  const ServiceOptions& opts_;
  RelaySocket& client_;
  net::any_io_executor ex_;
  tcp::acceptor acceptor_;
  const std::uint64_t relayID_;
  const LogFields logFields_;
  boost::asio::steady_timer& watch_;
  std::weak_ptr<void> owner_;
  TellClosed tellClosed_;
  bool closed_ = false;
  Table streams_;
  // Streams out of the table whose queue is still being written to the peer.
  Table closing_;
  // Bytes queued for public peers, all streams together.
  std::size_t relayPending_ = 0;
  std::uint64_t nextStreamID_ = 0;
  // Public streams per source address (the streams hold it too).
  std::shared_ptr<SourceCounts> streamSources_;
  // The publication's block list; none while it has none.
  std::shared_ptr<const protocol::BlockList> blocked_;
};

}  // namespace quorvel::server::detail
