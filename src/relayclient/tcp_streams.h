// TCP forwarding of a serving session (internal): one local TCP connection
// per public connection, keyed by relay id and stream id, owned by the
// session's TCPForwarder.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/address_range.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/proxy_header.h"
#include "relayclient/relay_sink.h"
#include "relayclient/types.h"
#include "relayclient/udp_sources.h"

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

  // The player, as "tcp_open" named it.
  std::string sourceAddress;
  std::int64_t sourcePort = 0;
  // While the self-test is armed a new stream is held back from the players
  // until its first bytes show whether it is the probe: the armed nonce,
  // empty once the stream is known to be a player's.
  std::string heldForProbe;
  // Set when the stream ends for a reason of its own (the probe, a block):
  // the reason its reader reports, or none at all when `quiet`.
  std::optional<protocol::StreamCloseReason> endedAs;
  bool quiet = false;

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
  // The streams whose source `list` blocks.
  std::vector<std::shared_ptr<TCPStream>> blockedBy(const protocol::BlockList& list) const;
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
  // `probeHold`: how long a stream whose local connect failed while the
  // self-test is armed waits for its first bytes (zero: DefaultProbeHold);
  // at most MaxProbeWaits wait at a time.
  TCPForwarder(RelaySink& sink, const RelayOptions& options, NameLookup localLookup,
               Duration probeHold = Duration::zero());

  // An accepted "tcp_open": connects to the local server and starts the
  // stream's reader. Fails only when a "tcp_close" could not be sent.
  Task<Status> open(const protocol::TCPOpenPayload& open);
  // A "tcp_open" while TCP is off: refused with a "tcp_close".
  Task<Status> refuse(const protocol::TCPOpenPayload& open);
  // "tcp_close" from the relay: the stream ends without an answer (but for
  // one waiting for the probe, which fails as its connect did). Fails only
  // when a "tcp_close" could not be sent.
  Task<Status> closeFromRelay(const protocol::TCPClosePayload& close);
  // Writes TCP data from the relay to its stream's local connection. Fails
  // only when a "tcp_close" could not be sent.
  Task<Status> handleFrame(const protocol::DataFrame& frame);
  // Closes every stream without telling the server; a stream waiting for
  // the probe is reported as failed.
  void closeAll();
  // Closes the streams of players that `list` blocks, each with a
  // "tcp_close" reason "blocked". Fails only when one could not be sent.
  Task<Status> closeBlocked(const protocol::BlockList& list);

  std::size_t size() const { return streams_.size(); }

 private:
  Task<void> readLocal(std::shared_ptr<TCPStream> stream);
  // Sends "tcp_close" for the stream, with `reason`.
  Task<Status> sendClose(std::uint64_t relayID, std::uint64_t streamID, protocol::StreamCloseReason reason);
  // Before any byte of the player's, tells the local server who the player
  // is (the PROXY header). False when the write failed.
  Task<bool> writeProxyHeader(boost::asio::ip::tcp::socket& sock, const protocol::TCPOpenPayload& open);
  // Reports a stream held back for the self-test as a player's after all
  // (its TCPOpen); nothing for any other stream.
  void releaseHeld(TCPStream& stream);
  // The held stream's first frame from the relay is the probe: answers it
  // and ends the stream without a player event.
  Task<Status> answerProbe(std::shared_ptr<TCPStream> stream);
  // The probe's answer and "tcp_close" on the stream, and ProbeReceived.
  Task<Status> sendProbeAnswer(TCPStreamKey key, std::string nonce, std::string sourceAddress, std::int64_t sourcePort);

  // A stream whose local connect failed while the self-test was armed: it
  // may be the probe, which needs no local server, so the failure waits for
  // the stream's first bytes (or the end of `timer`).
  struct ProbeWait {
    std::string nonce;
    std::string sourceAddress;
    std::int64_t sourcePort = 0;
    std::string cause;  // the connect's failure, as TCPError's Reason
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  // A failed connect's events: the held TCPOpen, then the TCPError.
  void emitUnavailable(const TCPStreamKey& key, const ProbeWait& wait);
  // The waiting stream of `key` is a player's after all: fails it as its
  // connect did, "tcp_close" included. Nothing when it waits no longer.
  Task<Status> failProbeWait(TCPStreamKey key);
  // Ends the wait of `key` after `probeHold_`, unless it ended before.
  Task<void> boundProbeWait(TCPStreamKey key, std::shared_ptr<boost::asio::steady_timer> timer);
  // The waiting stream's first frame: the probe is answered, anything else
  // fails the stream.
  Task<Status> probeWaitFrame(TCPStreamKey key, const protocol::DataFrame& frame);

  RelaySink& sink_;
  const RelayOptions& options_;
  const NameLookup localLookup_;
  // The PROXY header's destination (the publication's public address).
  const ProxyEndpoint proxyDestination_;
  const Duration probeHold_;
  TCPStreams streams_;
  // Empty unless the self-test is armed and a local connect failed.
  std::map<TCPStreamKey, ProbeWait> probeWaits_;
  ReadBufferPool buffers_;
  // Streams ended here for the players' sake (blocked, the probe), by
  // their ids: frames and a "tcp_close" the relay sent before it saw ours
  // are dropped without a word, as the stream is no player's (any more).
  BoundedKeySet settled_;
};

}  // namespace quorvel::relayclient
