// What the TCP and UDP forwarders need of the serving session (internal):
// writes to the relay, events, a place to start their tasks, and why the
// session stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/result.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "relayclient/connection.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

// Why a serving session's tasks end. Set once: when the caller's context
// ends (at once, on the caller's thread) or by the session's stop sequence;
// every task reads it after a wait to tell a cancelled wait from a failure.
class StopReason {
 public:
  // Records `why` the first time; later calls change nothing.
  void set(const Err& why) {
    std::lock_guard lock(mu_);
    if (stopped_.load(std::memory_order_relaxed)) return;
    why_ = why;
    stopped_.store(true, std::memory_order_release);
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The error of a wait the stop cut short: ErrCanceled or
  // ErrDeadlineExceeded (of the caller's context); none before the stop.
  std::optional<Err> why() const {
    if (!stopped()) return std::nullopt;
    return why_;  // never changes once stopped
  }

 private:
  std::mutex mu_;
  std::atomic<bool> stopped_{false};
  std::optional<Err> why_;
};

// Implemented by the serving state. Writes are awaited and their arguments
// must stay valid until they completed. One interface call per frame: the
// events go straight to the caller's function.
class RelaySink {
 public:
  explicit RelaySink(EmitFunc emit) : emit_(std::move(emit)) {}
  virtual ~RelaySink() = default;
  RelaySink(const RelaySink&) = delete;
  RelaySink& operator=(const RelaySink&) = delete;

  // One data frame: a datagram before waiting stream frames, stream frames
  // in turn. Only the header is encoded; the payload goes out where it lies.
  virtual Task<Status> writeData(const protocol::DataFrame& frame) = 0;
  // UDP data frames back to back, in one turn of the urgent lane.
  virtual Task<Status> writeDatagrams(std::span<const protocol::DataFrame> frames) = 0;
  // A control message without request id.
  virtual Task<Status> writeControl(protocol::MessageType type, const protocol::Payload& payload) = 0;
  // Ends the relay connection at once (a frame could not be sent).
  virtual void closeConnection() = 0;
  // Starts a task in the session's group (nothing once the session stops).
  virtual void spawn(Task<void> task) = 0;

  void emit(TCPRelayEvent ev) const {
    if (emit_) emit_(std::move(ev));
  }
  void emitError(const std::string& code, std::uint64_t relayID = 0, std::uint64_t streamID = 0) const {
    emit({.Type = RelayEventType::TCPError, .RelayID = relayID, .StreamID = streamID, .Error = code});
  }
  const EmitFunc& emitFunc() const { return emit_; }

  bool stopping() const { return stop_.stopped(); }
  const StopReason& stopReason() const { return stop_; }

 protected:
  StopReason stop_;

 private:
  const EmitFunc emit_;
};

}  // namespace quorvel::relayclient
