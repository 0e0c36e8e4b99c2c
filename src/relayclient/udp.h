// UDP forwarding of a serving session (internal): one local UDP socket per
// public UDP session, and one bounded datagram queue that carries the
// datagrams of both directions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/address_range.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/connection.h"
#include "relayclient/relay_sink.h"
#include "relayclient/types.h"
#include "relayclient/udp_sources.h"

namespace quorvel::relayclient {

enum udpPacketDirection : int {
  udpDaemonToLocal = 1,  // from the relay to the local server
  udpLocalToDaemon = 2,  // from the local server to the relay
};

class udpLocalSessions;

// One public UDP session: a socket connected to the local server, so the
// socket only exchanges datagrams with that address.
class udpLocalSession : public std::enable_shared_from_this<udpLocalSession> {
 public:
  udpLocalSession(udpSessionKey key, boost::asio::ip::udp::socket conn, udpLocalSessions* parent,
                  const RelayOptions& options);

  const udpSessionKey key;
  boost::asio::ip::udp::socket conn;
  udpLocalSessions* const parent;
  const std::int64_t readBufferBytes;
  const std::int64_t datagramMaxBytes;
  const Duration queueMaxAge;
  const Duration timeout;  // idle time-out

  // Moves the idle deadline to now plus `timeout`. When the deadline passes
  // without a further touch, the socket is closed and its reader ends as
  // timed out.
  void touch();
  // Closes the socket the first time; later calls do nothing.
  void closeLocal();
  // Removes this session from its table (only if the entry is still this
  // session), then closes it.
  void closeAndRemove(const std::shared_ptr<udpLocalSession>& self);
  // Whether the idle time-out closed the socket.
  bool timedOut() const { return timedOut_; }
  bool closed() const { return closed_; }

  // The player's public source as "udp_open" announced it; none: unknown.
  std::optional<UDPSource> source;
  // Sent in front of every datagram to the local server (the PROXY v2
  // header of the player); empty: nothing.
  std::vector<std::uint8_t> proxyHeader;
  // Whether its end was reported (UDPSessionClose), which happens once.
  bool endReported = false;

 private:
  void armIdleTimer();

  boost::asio::steady_timer idle_;
  std::chrono::steady_clock::time_point deadline_{};
  bool idleArmed_ = false;
  bool closed_ = false;
  bool timedOut_ = false;
};

// The UDP session table. Every task of a session runs on the session's one
// thread, so the table needs no lock; it is only ever changed between two
// suspension points.
class udpLocalSessions {
 public:
  std::shared_ptr<udpLocalSession> get(const udpSessionKey& key) const;
  // Stores a session under its key, which holds none.
  void add(const std::shared_ptr<udpLocalSession>& session) { sessions_.emplace(session->key, session); }
  // Removes the entry of the session's key only when it is this very session.
  void remove(const std::shared_ptr<udpLocalSession>& session);
  // Takes every session out of the table and returns them, still open.
  std::map<udpSessionKey, std::shared_ptr<udpLocalSession>> takeAll() { return std::exchange(sessions_, {}); }
  // The sessions whose source `list` blocks.
  std::vector<std::shared_ptr<udpLocalSession>> blockedBy(const protocol::BlockList& list) const;
  std::size_t size() const { return sessions_.size(); }

 private:
  std::map<udpSessionKey, std::shared_ptr<udpLocalSession>> sessions_;
};

struct udpQueuedDatagram {
  udpSessionKey key;
  std::shared_ptr<udpLocalSession> local;  // where it goes to or came from
  udpPacketDirection direction = udpDaemonToLocal;
  std::vector<std::uint8_t> payload;  // its own copy
  std::chrono::steady_clock::time_point enqueuedAt{};
};

struct udpQueueDrop {
  udpQueuedDatagram item;
  std::string reason;  // "udp_queue_full" or "udp_queue_expired"
};

// The datagram queue of a serving session: oldest first, bounded by a byte
// budget (the oldest datagrams give way to new ones) and by a maximum age.
// Producers and the one consumer run on the session's thread, so no lock is
// needed; `Pop` suspends its caller until a datagram arrives or the queue is
// closed.
class udpDatagramQueue {
 public:
  udpDatagramQueue(boost::asio::any_io_executor ex, std::int64_t maxBytes);

  struct PushResult {
    std::vector<udpQueueDrop> drops;  // in the order dropped
    bool accepted = false;
  };
  // Prunes expired datagrams, evicts the oldest while over budget and
  // appends the datagram. A closed queue, a budget below 1 or a datagram
  // larger than the whole budget accept nothing.
  PushResult Push(udpQueuedDatagram item, std::chrono::steady_clock::time_point now, Duration maxAge);
  // The oldest datagram; waits while the queue is empty and open. Nothing
  // once the queue is closed and empty (a closed queue still hands out what
  // it holds).
  Task<std::optional<udpQueuedDatagram>> Pop();
  // The oldest datagram without waiting.
  std::optional<udpQueuedDatagram> TryPop();
  // The oldest datagram, left in the queue; null when empty.
  const udpQueuedDatagram* Front() const { return items_.empty() ? nullptr : &items_.front(); }
  // Marks the queue closed and wakes the waiting consumer. Safe to repeat.
  void Close();

  std::int64_t bytes() const { return bytes_; }
  std::int64_t maxBytes() const { return maxBytes_; }
  std::size_t size() const { return items_.size(); }
  bool closed() const { return closed_; }
  // Whether the consumer is suspended in Pop waiting for a datagram.
  bool consumerWaiting() const { return waiting_; }

 private:
  void pruneExpiredLocked(std::chrono::steady_clock::time_point now, Duration maxAge, std::vector<udpQueueDrop>& drops);
  udpQueuedDatagram popOldestLocked();

  std::deque<udpQueuedDatagram> items_;
  std::int64_t bytes_ = 0;
  const std::int64_t maxBytes_;
  bool closed_ = false;
  bool waiting_ = false;
  // The consumer waits on this timer; pushes and Close cancel the wait.
  boost::asio::steady_timer cond_;
};

// Datagrams from the relay on their way to local sockets, gathered while
// the relay's messages arrive in a burst and sent with one batched send
// (sendmmsg where the system has it) per local socket once the burst is
// read (or anything else needs to happen first). Only datagrams the idle
// queue would deliver next are gathered, so the order of delivery stays the
// queue's. A detail of UDPForwarder.
class udpSendBatch {
 public:
  struct Entry {
    udpSessionKey key;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  static constexpr std::size_t kMaxEntries = 64;
  static constexpr std::size_t kMaxBytes = 256 * 1024;

  bool empty() const { return entries_.empty(); }
  bool full() const { return entries_.size() >= kMaxEntries || bytes_.size() >= kMaxBytes; }
  // Copies the payload (the message it lies in is gone after the next read).
  void add(const udpSessionKey& key, std::span<const std::uint8_t> payload);
  const std::vector<Entry>& entries() const { return entries_; }
  std::span<const std::uint8_t> payload(const Entry& e) const { return {bytes_.data() + e.offset, e.size}; }
  void clear() {
    entries_.clear();
    bytes_.clear();
  }

 private:
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> bytes_;
};

// The UDP half of a serving session: one local socket per public UDP
// session, their reader tasks, the datagram queue of both directions and
// its task. It owns the session table, the queue and the batch of gathered
// datagrams, and reaches the session only through `sink`, which must outlive
// every task the forwarder starts (the serving state holds both until the
// session's thread has ended).
class UDPForwarder {
 public:
  UDPForwarder(RelaySink& sink, boost::asio::any_io_executor ex, const RelayOptions& options, NameLookup localLookup,
               std::function<void(std::int64_t)> queueObserver = {});

  // Starts the queue task in the session's group.
  void start();

  // A UDP data frame from the relay (the mode already checked). Never fails:
  // no UDP failure ends the relay session. While `burstGoesOn` (another
  // message of the relay is already received) a datagram may be gathered
  // for one batched send; once it is false, the gathered ones go out.
  Task<void> handleFrame(const protocol::DataFrame& frame, bool burstGoesOn);
  // Whether datagrams are gathered and not yet sent.
  bool gathering() const { return !batch_.empty(); }
  // Sends the gathered datagrams: the serving loop calls it before anything
  // that may suspend it, and when it ends (unless the session is stopping).
  Task<void> deliverGathered();

  // Queues a datagram unless the session is stopping, raising a drop event
  // for every datagram the queue gave up on.
  void enqueue(udpQueuedDatagram item);

  // "udp_open": the source of a session whose first datagram is to come.
  void noteSource(const protocol::UDPOpenPayload& open);
  // After the block list changed: ends the sessions of players that `list`
  // blocks (their later datagrams are dropped), and lets in again the
  // refused sessions whose players it no longer blocks (their next datagram
  // starts a session that knows its source).
  void endBlocked(const protocol::BlockList& list);

  // Closes the queue and every session, none of them telling the server;
  // each session's end is reported as "session_ended".
  void closeAll();

  udpDatagramQueue& queue() { return queue_; }
  std::size_t size() const { return sessions_.size(); }

 private:
  // The session of `key`, opening a socket to the local server and starting
  // its reader when there is none. Returns the error of resolving or opening.
  Task<Result<std::shared_ptr<udpLocalSession>>> sessionFor(const udpSessionKey& key,
                                                            const std::optional<UDPSource>& source);
  // A datagram for a key without a session: whether it starts one. False
  // for a blocked player's (dropped) and for the self-test's probe (answered
  // here). `source` is the session's, taken from the announced ones.
  Task<bool> admitNewSession(const udpSessionKey& key, std::span<const std::uint8_t> payload,
                             const std::optional<UDPSource>& source);
  // Closes and removes `s` and reports its end (once; the first reason
  // counts).
  void endSession(const std::shared_ptr<udpLocalSession>& s, std::string_view reason);
  Task<void> readLoop(std::shared_ptr<udpLocalSession> s);
  Task<void> runQueue();
  Task<void> deliverToLocal(const udpSessionKey& key, std::span<const std::uint8_t> payload, bool mayGather);
  bool sendDirectWhenQueueIdle(const std::shared_ptr<udpLocalSession>& local, std::span<const std::uint8_t> payload);
  void enqueueToLocal(const std::shared_ptr<udpLocalSession>& local, std::span<const std::uint8_t> payload);
  void failLocalSend(const std::shared_ptr<udpLocalSession>& local);
  Task<void> sendToRelay(std::vector<udpQueuedDatagram>& batch);
  bool queueIdle() const { return queue_.size() == 0 && queue_.consumerWaiting() && !queue_.closed(); }
  void emitDrop(const udpSessionKey& key, std::size_t bytes, const std::string& reason) const;
  void emitDelivered(const udpSessionKey& key, std::size_t bytes) const;

  RelaySink& sink_;
  const RelayOptions& options_;
  const NameLookup localLookup_;
  const std::function<void(std::int64_t)> queueObserver_;
  // Where readers receive a datagram before it is copied into the queue.
  std::vector<std::uint8_t> scratch_;
  udpLocalSessions sessions_;
  udpDatagramQueue queue_;
  udpSendBatch batch_;
  // Players (none of it is touched while no gate, no PROXY header and no
  // "udp_open" are in use, except the empty checks).
  UDPSourceTable sources_;
  BlockedUDPSessions blocked_;
  bool sourceUnknownReported_ = false;
};

}  // namespace quorvel::relayclient
