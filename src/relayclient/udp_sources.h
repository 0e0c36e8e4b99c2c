// The UDP players' bookkeeping that needs no sockets (internal): the sources
// "udp_open" announced for sessions that have not started yet, and the ids of
// sessions refused as blocked with their sources. All are bounded, as the
// relay decides how many entries they get.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/address_range.h"

namespace quorvel::relayclient {

struct udpSessionKey {
  std::uint64_t relayID = 0;
  std::uint64_t sessionID = 0;  // the data frame's stream id
  auto operator<=>(const udpSessionKey&) const = default;
};

// A player's public address as the relay reports it.
struct UDPSource {
  std::string address;
  std::int64_t port = 0;
  bool operator==(const UDPSource&) const = default;
};

// Sources announced by "udp_open", each waiting for its session's first
// datagram. An entry is taken when its session starts; one whose session
// never starts goes once it is older than `maxAge`, and when the table is
// full the oldest entry makes room.
class UDPSourceTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxEntries = 4096;

  explicit UDPSourceTable(Clock::duration maxAge, std::size_t maxEntries = kMaxEntries)
      : maxAge_(maxAge), maxEntries_(maxEntries) {}

  // Records (or replaces) the source of `key`.
  void put(const udpSessionKey& key, UDPSource source, Clock::time_point now);
  // Takes the source of `key` out; none when it was never announced, or its
  // entry is gone.
  std::optional<UDPSource> take(const udpSessionKey& key, Clock::time_point now);
  std::size_t size() const { return entries_.size(); }
  void clear();

 private:
  struct Entry {
    UDPSource source;
    Clock::time_point at;
    std::uint64_t seq = 0;
  };
  void prune(Clock::time_point now);

  const Clock::duration maxAge_;
  const std::size_t maxEntries_;
  std::map<udpSessionKey, Entry> entries_;
  // Insertion order; an element whose entry was taken or replaced is stale
  // (its seq no longer matches) and is skipped when it reaches the front.
  std::deque<std::pair<udpSessionKey, std::uint64_t>> order_;
  std::uint64_t nextSeq_ = 0;
};

// A set of session ids (of UDP sessions, or of TCP streams: the same pair
// of ids) that forgets its oldest member once it holds `maxEntries`.
class BoundedKeySet {
 public:
  explicit BoundedKeySet(std::size_t maxEntries = UDPSourceTable::kMaxEntries) : maxEntries_(maxEntries) {}
  // False when `key` was there already.
  bool insert(const udpSessionKey& key);
  bool contains(const udpSessionKey& key) const { return keys_.contains(key); }
  std::size_t size() const { return keys_.size(); }

 private:
  const std::size_t maxEntries_;
  std::set<udpSessionKey> keys_;
  std::deque<udpSessionKey> order_;
};

// The UDP sessions refused as blocked, each with its player's source, so
// that unblocking the player lets the session in again. Forgets its oldest
// member once it holds `maxEntries`.
class BlockedUDPSessions {
 public:
  explicit BlockedUDPSessions(std::size_t maxEntries = UDPSourceTable::kMaxEntries) : maxEntries_(maxEntries) {}
  // False when `key` was there already (its source is kept).
  bool insert(const udpSessionKey& key, UDPSource source);
  bool contains(const udpSessionKey& key) const { return entries_.contains(key); }
  // Takes out the sessions whose source `list` no longer blocks, with their
  // sources, oldest first.
  std::vector<std::pair<udpSessionKey, UDPSource>> releaseUnblocked(const protocol::BlockList& list);
  std::size_t size() const { return entries_.size(); }

 private:
  const std::size_t maxEntries_;
  std::map<udpSessionKey, UDPSource> entries_;
  // Insertion order, always the same members as `entries_`.
  std::deque<udpSessionKey> order_;
};

}  // namespace quorvel::relayclient
