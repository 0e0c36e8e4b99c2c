// The pause of an accept loop between failed accepts (out of descriptors
// and the like): it grows over a burst of failures, so that the loop waits
// rather than spins, and starts over once an accept succeeds. Free of Asio.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace quorvel::server::detail {

class AcceptBackoff {
 public:
  using Millis = std::chrono::milliseconds;

  // From `first`, doubling after each failure up to `most`; first == most
  // is a fixed pause.
  constexpr explicit AcceptBackoff(Millis first = Millis(50), Millis most = Millis(1000))
      : first_(first), most_(std::max(first, most)), pause_(first) {}

  // A failed accept: the pause before the next try.
  Millis failed() {
    ++failures_;
    const Millis pause = pause_;
    pause_ = std::min(pause_ * 2, most_);
    return pause;
  }
  // The failures of the current burst; 1 right after its first.
  std::uint64_t failures() const { return failures_; }
  // An accept that succeeded: the failures of the burst it ends (0: there
  // was none); the pause starts over.
  std::uint64_t succeeded() {
    const std::uint64_t ended = failures_;
    failures_ = 0;
    pause_ = first_;
    return ended;
  }

 private:
  Millis first_;
  Millis most_;
  Millis pause_;
  std::uint64_t failures_ = 0;
};

}  // namespace quorvel::server::detail
