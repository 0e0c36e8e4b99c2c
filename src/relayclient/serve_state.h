// The state of one serving session, shared by its tasks (internal).
#pragma once

#include <memory>

#include "base/context.h"
#include "relayclient/reauth.h"
#include "relayclient/session_impl.h"
#include "relayclient/tcp_streams.h"
#include "relayclient/types.h"
#include "relayclient/udp.h"

namespace quorvel::relayclient {

class ServeState : public std::enable_shared_from_this<ServeState> {
 public:
  // `options` are checked; `mode` is their parsed protocol mode.
  ServeState(Session::Impl& session, RelayOptions options, protocol::ProtocolMode mode, EmitFunc emit,
             const Context& parent, SessionSeams seams = {});

  Session::Impl& session;
  const RelayOptions options;
  const protocol::ProtocolMode mode;
  const SessionSeams seams;
  const EmitFunc emitFunc;
  // Done once the caller's context is done or ServeRelay ends: tells the
  // session's tasks why their waits were cancelled, and is the context the
  // token provider gets.
  Context ctx;
  CancelFunc cancel;

  TCPStreams tcp;
  ReadBufferPool tcpBuffers;
  // Where UDP readers receive a datagram before it is copied into the queue.
  std::vector<std::uint8_t> udpScratch;
  udpLocalSessions udp;
  udpDatagramQueue queue;
  udpSendBatch udpBatch;
  // Present only when the options carry a token provider.
  std::shared_ptr<reauthController> reauth;

  void emit(TCPRelayEvent ev) const {
    if (emitFunc) emitFunc(std::move(ev));
  }
  void emitError(const std::string& code, std::uint64_t relayID = 0, std::uint64_t streamID = 0) const;

  // Closes the queue and every table, none of them telling the server, and
  // cancels the session context. Safe to call more than once.
  void shutdown();
};

// Sends "tcp_close" without request id.
Task<Status> sendTCPClose(Session::Impl& session, std::uint64_t relayID, std::uint64_t streamID,
                          protocol::StreamCloseReason reason);

// Connects to the local server for an accepted "tcp_open" and starts the
// stream's reader. Fails only when a "tcp_close" could not be sent.
Task<Status> openLocalTCP(ServeState& st, const protocol::TCPOpenPayload& open);

// Writes TCP data from the relay to its stream's local connection. Fails
// only when a "tcp_close" could not be sent.
Task<Status> handleTCPFrame(ServeState& st, const protocol::DataFrame& frame);

}  // namespace quorvel::relayclient
