// The players of one publication run as App shows them: every TCP stream and
// UDP session the driver reported open and not yet closed, with its bytes
// and last activity; and the memory that keeps the "blocked player" log line
// to one per address a minute. Pure bookkeeping, no locks (the caller holds
// App's state lock), no sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/state.h"
#include "protocol/address_range.h"

namespace quorvel::app {

// The most players a run keeps; the relay's own caps keep real runs far
// below it. Further joins are not listed (their bytes still count for the
// slot).
inline constexpr std::size_t MaxTrackedPlayers = 4096;
// The most players a snapshot lists, oldest first.
inline constexpr std::size_t MaxListedPlayers = 1000;

class PlayerTable {
 public:
  struct Key {
    bool udp = false;
    std::uint64_t relayID = 0;
    std::uint64_t streamID = 0;
    auto operator<=>(const Key&) const = default;
  };

  // A stream or session opened: the new player, or none when it is known
  // already or the table is full.
  std::optional<PlayerState> join(const Key& key, const std::string& address, std::int64_t port,
                                  std::int64_t nowUnixMs);
  // Bytes of a known player: `toLocal` from the player to the local server.
  // False when the player is not listed.
  bool addBytes(const Key& key, bool toLocal, std::int64_t bytes, std::int64_t nowUnixMs);
  // The stream or session ended: the player as it was, or none when it was
  // not listed.
  std::optional<PlayerState> leave(const Key& key);
  // The players, oldest first, at most `limit`.
  std::vector<PlayerState> list(std::size_t limit = MaxListedPlayers) const;
  std::size_t size() const { return bySeq_.size(); }
  void clear();

 private:
  std::map<Key, std::uint64_t> seqByKey_;
  std::map<std::uint64_t, PlayerState> bySeq_;  // join order
  std::uint64_t nextSeq_ = 0;
};

// Remembers which blocked addresses were logged within the last minute.
class BlockedLogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes Interval{1};
  // The most addresses remembered; when full and none has aged out, the
  // address is not logged (a flood of blocked players says nothing new).
  static constexpr std::size_t MaxRemembered = 256;

  // True when `address` should be logged now (and remembers it).
  bool shouldLog(const std::string& address, Clock::time_point now);

 private:
  std::map<std::string, Clock::time_point> lastLogged_;
};

// A block list from its entries as text (the settings file's, a slot's):
// entries that are no address or range go to `malformed` (when given),
// repeats count once, entries past MaxBlockListEntries are counted in
// `overflow` (when given) and left out.
protocol::BlockList readBlockList(const std::vector<std::string>& entries,
                                  std::vector<std::string>* malformed = nullptr, std::size_t* overflow = nullptr);

// Outside text (a block-list entry as typed or read from the file) as it may
// appear inside a message or log line: control characters become "?", and
// beyond 64 bytes it is cut at a character boundary and ends with "…".
std::string shownText(std::string_view text);

}  // namespace quorvel::app
