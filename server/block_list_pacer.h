// How a publication takes its client's block lists ("block_list"): the
// bounds of one message, and the pace at which new lists are applied.
// Applying a list compares every open stream and UDP session with every
// entry, so a client that sends lists without pause must not keep its
// connection's strand busy: a few lists are applied at once, then one per
// interval; one that comes sooner waits its turn, and a newer one replaces
// it (each list replaces the whole list, so nothing the client asked for is
// lost but lists it replaced itself). Free of Asio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace quorvel::server {

// The longest "block_list" message taken: room for MaxBlockListEntries of
// the longest entries ("ffff:...:255.255.255.255/128", quoted, with commas)
// and the envelope.
inline constexpr std::size_t kMaxBlockListMessageBytes = 64 * 1024;

// A token bucket: `burst` turns at once, one more every `interval`.
class BlockListPacer {
 public:
  using Clock = std::chrono::steady_clock;

  BlockListPacer(std::size_t burst, Clock::duration interval)
      : burst_(std::max<std::size_t>(burst, 1)), interval_(interval), tokens_(burst_) {}

  // Takes a turn at `now` when one is free.
  bool take(Clock::time_point now) {
    refill(now);
    if (tokens_ == 0) return false;
    if (tokens_ == burst_) last_ = now;  // the bucket refills from its first use
    --tokens_;
    return true;
  }

  // When the next turn is free (`now` when one is free already).
  Clock::time_point nextTurn(Clock::time_point now) {
    refill(now);
    return tokens_ > 0 ? now : last_ + interval_;
  }

 private:
  void refill(Clock::time_point now) {
    if (tokens_ >= burst_ || now <= last_) return;
    const auto turns = static_cast<std::size_t>((now - last_) / interval_);
    if (turns == 0) return;
    tokens_ = std::min(burst_, tokens_ + turns);
    last_ += interval_ * static_cast<Clock::rep>(turns);
  }

  const std::size_t burst_;
  const Clock::duration interval_;
  std::size_t tokens_;
  Clock::time_point last_{};
};

}  // namespace quorvel::server
