// TCP forwarding of a serving session (internal): one local TCP connection
// per public connection, keyed by relay id and stream id, owned by the
// session's TCPForwarder.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/relay_sink.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

struct TCPStreamKey {
  std::uint64_t relayID = 0;
  std::uint64_t streamID = 0;
  auto operator<=>(const TCPStreamKey&) const = default;
};

class TCPStreams;

class TCPStream {
 public:
  TCPStream(TCPStreamKey key, boost::asio::ip::tcp::socket conn, TCPStreams* parent)
      : key(key), conn(std::move(conn)), parent(parent) {}

  const TCPStreamKey key;
  boost::asio::ip::tcp::socket conn;
  TCPStreams* const parent;

  // Closes the local connection the first time; later calls do nothing.
  void closeLocal();
  // Removes this stream from its table (only if the entry is still this
  // stream, not a newer one under the same ids), then closes it.
  void closeAndRemove(const std::shared_ptr<TCPStream>& self);
  void disableCloseNotify() { notifyOnClose_ = false; }
  // Whether the server is still owed a "tcp_close"; clears it.
  bool takeCloseNotify() { return std::exchange(notifyOnClose_, false); }

 private:
  bool closed_ = false;
  bool notifyOnClose_ = true;
};

// Read buffers lent to the stream readers for one read and the write of its
// frame, so that a stream whose local server is silent holds none. A few
// returned buffers are kept for reuse.
class ReadBufferPool {
 public:
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  explicit ReadBufferPool(std::size_t bufferBytes) : bufferBytes_(bufferBytes) {}
  std::size_t bufferBytes() const { return bufferBytes_; }
  Buffer take();
  void give(Buffer buffer);

 private:
  static constexpr std::size_t kSpare = 16;
  std::size_t bufferBytes_;
  std::vector<Buffer> spare_;
};

// The stream table. All of a session's tasks run on one thread, so the
// table needs no lock.
class TCPStreams {
 public:
  // Stores the stream; a stream already under the same ids is replaced: its
  // close notification is switched off and its connection closed.
  void add(const std::shared_ptr<TCPStream>& stream);
  std::shared_ptr<TCPStream> get(const TCPStreamKey& key) const;
  // Removes the entry and returns what was there.
  std::shared_ptr<TCPStream> del(const TCPStreamKey& key);
  // Removes the entry only when it is this very stream.
  void delIfSame(const std::shared_ptr<TCPStream>& stream);
  // Takes every stream out and closes it without notifying the server.
  void closeAll();
  std::size_t size() const { return streams_.size(); }

 private:
  std::map<TCPStreamKey, std::shared_ptr<TCPStream>> streams_;
};

// The TCP half of a serving session: answers the relay's "tcp_open",
// "tcp_close" and TCP data frames, and runs one reader task per stream for
// the local-to-relay direction. It owns the stream table and the read
// buffers and reaches the session only through `sink`, which must outlive
// every task the forwarder starts (the serving state holds both until the
// session's thread has ended).
class TCPForwarder {
 public:
  TCPForwarder(RelaySink& sink, const RelayOptions& options, NameLookup localLookup);

  // An accepted "tcp_open": connects to the local server and starts the
  // stream's reader. Fails only when a "tcp_close" could not be sent.
  Task<Status> open(const protocol::TCPOpenPayload& open);
  // A "tcp_open" while TCP is off: refused with a "tcp_close".
  Task<Status> refuse(const protocol::TCPOpenPayload& open);
  // "tcp_close" from the relay: the stream ends without an answer.
  void closeFromRelay(const protocol::TCPClosePayload& close);
  // Writes TCP data from the relay to its stream's local connection. Fails
  // only when a "tcp_close" could not be sent.
  Task<Status> handleFrame(const protocol::DataFrame& frame);
  // Closes every stream without telling the server.
  void closeAll() { streams_.closeAll(); }

  std::size_t size() const { return streams_.size(); }

 private:
  Task<void> readLocal(std::shared_ptr<TCPStream> stream);
  // Sends "tcp_close" for the stream, with `reason`.
  Task<Status> sendClose(std::uint64_t relayID, std::uint64_t streamID, protocol::StreamCloseReason reason);

  RelaySink& sink_;
  const RelayOptions& options_;
  const NameLookup localLookup_;
  TCPStreams streams_;
  ReadBufferPool buffers_;
};

}  // namespace quorvel::relayclient
