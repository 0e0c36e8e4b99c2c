// The state of one serving session (internal): what the serving loop needs,
// the two forwarders, and the sink they write through.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "relayclient/reauth.h"
#include "relayclient/relay_sink.h"
#include "relayclient/session_impl.h"
#include "relayclient/tcp_streams.h"
#include "relayclient/types.h"
#include "relayclient/udp.h"

namespace quorvel::relayclient {

class ServeState final : public RelaySink, public std::enable_shared_from_this<ServeState> {
 public:
  // `options` are checked; `mode` is their parsed protocol mode; `parent` is
  // the caller's serving context.
  ServeState(Session::Impl& session, RelayOptions options, protocol::ProtocolMode mode, EmitFunc emit,
             const Context& parent, SessionSeams seams = {});

  Session::Impl& session;
  const RelayOptions options;
  const protocol::ProtocolMode mode;
  const SessionSeams seams;
  // The caller's serving context: its error is why the session stops when
  // it ended first.
  const Context parent;
  // The context the token provider gets (a blocking call on a helper
  // thread): done once the session stops.
  Context providerCtx;

  TCPForwarder tcp;
  UDPForwarder udp;
  // Present only when the options carry a token provider.
  std::shared_ptr<reauthController> reauth;

  Task<Status> writeData(const protocol::DataFrame& frame) override { return session.writeData(frame); }
  Task<Status> writeDatagrams(std::span<const protocol::DataFrame> frames) override {
    return session.writeDatagrams(frames);
  }
  Task<Status> writeControl(protocol::MessageType type, const protocol::Payload& payload) override;
  void closeConnection() override { session.closeNow(); }
  // Each task holds the serving state (and so the forwarders and the stop
  // reason it uses) until it ends.
  void spawn(Task<void> task) override;

  // Records why the session stops (the caller's context's error, or
  // ErrCanceled when the session ends by itself); from any thread.
  void noteStop() { stop_.set(parent.err().value_or(ErrCanceled)); }
  // The serving part of the session's stop sequence (Session::Impl::
  // stopTasks): records why, closes the queue and both forwarders' tables
  // without telling the server, and ends the provider's context. Safe to
  // call more than once.
  void shutdown();

  // Players: listens to the gate's block-list changes and, when the server
  // takes a block list, hands it the current one. On the session's thread;
  // nothing without a gate.
  void startPlayers();
  void stopPlayers();

 private:
  // What the gate's listener (on the changer's thread) reaches: the
  // session's executor until serving ends, and the state, weakly.
  struct GateLink {
    std::mutex mu;
    std::optional<boost::asio::any_io_executor> executor;
    std::weak_ptr<ServeState> state;
  };
  // A change of the block list, on the session's thread.
  void onGateChanged();
  Task<void> applyBlockList(std::shared_ptr<const protocol::BlockList> list);
  // Sends the gate's list to the server, after the one being sent if any
  // (so the last one sent is the newest).
  void queueBlockListForServer();
  Task<void> sendBlockLists();

  CancelFunc cancelProvider_;
  std::shared_ptr<GateLink> gateLink_;
  bool serverTakesBlockList_ = false;
  bool blockListDirty_ = false;
  bool blockListSending_ = false;
};

}  // namespace quorvel::relayclient
