// The serving loop: reads every message of a registered session, dispatches
// control messages by type and data frames to the TCP and UDP forwarders,
// and winds the session down through its stop sequence.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "relayclient/serve_state.h"
#include "relayclient/udp_platform.h"

namespace quorvel::relayclient {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using protocol::ControlFrame;

ServeState::ServeState(Session::Impl& s, RelayOptions opts, protocol::ProtocolMode protocolMode, EmitFunc emit,
                       const Context& parentCtx, SessionSeams testSeams)
    : RelaySink(std::move(emit)),
      session(s),
      options(std::move(opts)),
      mode(protocolMode),
      seams(std::move(testSeams)),
      parent(parentCtx),
      tcp(*this, options, seams.LocalLookup, seams.ProbeHold),
      udp(*this, s.executor(), options, seams.LocalLookup, seams.UDPQueueObserver) {
  auto c = Context::withCancel(parent);
  providerCtx = c.ctx;
  cancelProvider_ = c.cancel;
}

Task<Status> ServeState::writeControl(protocol::MessageType type, const protocol::Payload& payload) {
  static const std::string noRequestID;
  return session.writeControl(type, noRequestID, payload);
}

namespace {
Task<void> holding([[maybe_unused]] std::shared_ptr<ServeState> owner, Task<void> task) {
  co_await std::move(task);
}
}  // namespace

void ServeState::spawn(Task<void> task) {
  session.tasks.spawn(holding(shared_from_this(), std::move(task)));
}

void ServeState::shutdown() {
  noteStop();
  stopPlayers();
  udp.closeAll();
  tcp.closeAll();
  cancelProvider_();
}

void ServeState::startPlayers() {
  const auto& gate = options.Players;
  if (!gate) return;
  serverTakesBlockList_ =
      std::ranges::find(options.ServerExtensions, protocol::ExtensionBlockList) != options.ServerExtensions.end();
  gateLink_ = std::make_shared<GateLink>();
  gateLink_->executor = session.executor();
  gateLink_->state = weak_from_this();
  gate->setListener([link = gateLink_] {
    std::lock_guard lock(link->mu);
    if (!link->executor) return;
    asio::post(*link->executor, [state = link->state] {
      if (auto st = state.lock()) st->onGateChanged();
    });
  });
  if (serverTakesBlockList_ && !gate->blockList()->empty()) queueBlockListForServer();
}

void ServeState::stopPlayers() {
  if (!gateLink_) return;
  options.Players->setListener({});
  std::lock_guard lock(gateLink_->mu);
  gateLink_->executor.reset();
}

void ServeState::onGateChanged() {
  if (stopping()) return;
  spawn(applyBlockList(options.Players->blockList()));
}

Task<void> ServeState::applyBlockList(std::shared_ptr<const protocol::BlockList> list) {
  if (protocol::UsesUDP(mode)) udp.endBlocked(*list);
  if (protocol::UsesTCP(mode)) {
    if (auto closed = co_await tcp.closeBlocked(*list); !closed) {
      // A "tcp_close" could not be sent: the connection is broken.
      closeConnection();
      co_return;
    }
  }
  // Also when it became empty: the server forgets the old one.
  queueBlockListForServer();
}

void ServeState::queueBlockListForServer() {
  if (!serverTakesBlockList_) return;
  blockListDirty_ = true;
  if (blockListSending_) return;
  blockListSending_ = true;
  spawn(sendBlockLists());
}

Task<void> ServeState::sendBlockLists() {
  while (blockListDirty_ && !stopping()) {
    blockListDirty_ = false;
    const protocol::Payload payload = protocol::BlockListPayload{options.Players->blockList()->entries()};
    // A failed write is the connection's failure, which the serving loop sees.
    if (auto sent = co_await writeControl(protocol::MessageType::BlockList, payload); !sent) break;
  }
  blockListSending_ = false;
}

namespace {

// The handlers of the control messages the client reads while serving, one
// per message type (std::visit picks it).
struct ControlHandler {
  ServeState* st;

  Task<Status> operator()(const protocol::AuthOKMessage& m) const {
    if (st->reauth) st->reauth->updateExpires(m.Payload.ExpiresAt);
    st->emit({.Type = RelayEventType::Reauthenticated});
    co_return Status{};
  }

  Task<Status> operator()(const protocol::TCPOpenMessage& m) const {
    const protocol::TCPOpenPayload& p = m.Payload;
    if (protocol::UsesTCP(st->mode)) co_return co_await st->tcp.open(p);
    co_return co_await st->tcp.refuse(p);
  }

  // "udp_open": remembered until the session's first datagram (a UDP
  // session of a TCP-only publication never starts, so nothing is kept).
  Task<Status> operator()(const protocol::UDPOpenMessage& m) const {
    if (protocol::UsesUDP(st->mode)) st->udp.noteSource(m.Payload);
    co_return Status{};
  }

  Task<Status> operator()(const protocol::TCPCloseMessage& m) const {
    co_return co_await st->tcp.closeFromRelay(m.Payload);
  }

  Task<Status> operator()(const protocol::AuthErrorMessage& m) const {
    st->emitError(m.Payload.Code);
    co_return fail(Err::WithCause(ErrReauthRejected.text() + ": " + m.Payload.Code, ErrReauthRejected));
  }

  // "error" and "relay_error" end the session only when the token's grace
  // period is over; otherwise they are reported.
  template <protocol::MessageType K>
  requires(K == protocol::MessageType::Error || K == protocol::MessageType::RelayError) Task<Status>
  operator()(const protocol::TypedMessage<K, protocol::ErrorPayload>& m) const {
    if (m.Payload.Code == "token_grace_expired") co_return fail(ErrReauthGraceExpired);
    st->emit({.Type = RelayEventType::Control, .Reason = std::string(protocol::WireName(K))});
    co_return Status{};
  }

  Task<Status> operator()(const protocol::ReauthRequiredMessage& m) const {
    st->emit({.Type = RelayEventType::Control, .Reason = std::string(protocol::WireName(m.kType))});
    if (!st->reauth) {
      st->emitError("reauth_token_unavailable");
      co_return fail(ErrReauthTokenUnavailable);
    }
    // The attempt runs right here: no further message is read while it
    // waits for its slot or for the provider.
    st->emit({.Type = RelayEventType::ReauthStarted});
    auto attempt = co_await st->reauth->request(st->stopReason(), st->providerCtx);
    if (attempt) co_return Status{};
    st->emitError("reauth_token_failed");
    if (is(attempt.error(), ErrReauthTokenUnavailable)) {
      st->reauth->scheduleRetry(std::chrono::system_clock::now());
      co_return Status{};
    }
    co_return fail(attempt.error());
  }

  // "heartbeat", "relay_registered" (already answered), a type meant for the
  // server and a type the protocol does not know: reported by their type.
  template <protocol::MessageType K, typename P>
  Task<Status> operator()(const protocol::TypedMessage<K, P>&) const {
    return report(protocol::WireName(K));
  }
  Task<Status> operator()(const protocol::UnknownMessage& m) const { return report(m.Type); }

  Task<Status> report(std::string_view type) const {
    st->emit({.Type = RelayEventType::Control, .Reason = std::string(type)});
    co_return Status{};
  }
};

Task<Status> handleRelayControl(ServeState& st, const ControlFrame& frame) {
  auto msg = protocol::DecodeMessage(frame, protocol::Receiver::Client);
  if (!msg) {
    switch (msg.error().Type) {
      // A bad payload of a message that is only reported is reported as well.
      case protocol::MessageType::Error:
      case protocol::MessageType::RelayError:
      case protocol::MessageType::RelayRegistered:
      // An extension's message that does not decode ends nothing either.
      case protocol::MessageType::UDPOpen:
        st.emit({.Type = RelayEventType::Control, .Reason = frame.Type});
        co_return Status{};
      default:
        co_return fail(msg.error().Error);
    }
  }
  const ControlHandler handler{&st};
  auto handled = std::visit(handler, *msg);
  co_return co_await std::move(handled);
}

// A data frame from the relay. `burstGoesOn`: another message is received
// already.
Task<Status> handleRelayData(ServeState& st, const protocol::DataFrame& frame, bool burstGoesOn) {
  if (frame.Kind == protocol::DataKindTCP) {
    if (protocol::UsesTCP(st.mode)) co_return co_await st.tcp.handleFrame(frame);
    st.emitError("tcp_disabled", frame.RelayID, frame.StreamID);
    co_return Status{};
  }
  if (!protocol::UsesUDP(st.mode)) {
    st.emitError("udp_disabled", frame.RelayID, frame.StreamID);
    co_return Status{};
  }
  co_await st.udp.handleFrame(frame, burstGoesOn);
  co_return Status{};
}

Task<Status> serveRelay(std::shared_ptr<ServeState> st) {
  auto ex = co_await asio::this_coro::executor;
  // Set on the session's thread, where stop() reads it.
  st->session.serve = st;
  auto& conn = *st->session.conn;
  conn.setReadDeadline(std::nullopt);
  // Only pings move the read deadline: once the server pings, the next ping
  // must come within relayPingReadTimeout.
  const Duration pingTimeout =
      st->seams.PingReadTimeout > Duration::zero() ? st->seams.PingReadTimeout : Duration(relayPingReadTimeout);
  conn.setPingHandler([&conn, pingTimeout] { conn.setReadDeadline(Clock::now() + pingTimeout); });
  st->udp.start();
  st->startPlayers();
  if (st->options.Provider) {
    st->reauth = std::make_shared<reauthController>(&st->session, ex, st->options.Provider,
                                                    st->options.TokenRefreshSkew, st->emitFunc());
    if (st->seams.ReauthMinAttemptInterval > Duration::zero()) {
      st->reauth->minAttemptInterval = st->seams.ReauthMinAttemptInterval;
    }
    if (!st->seams.ReauthRetryBackoff.empty()) st->reauth->retryBackoff = st->seams.ReauthRetryBackoff;
    st->reauth->updateExpires(st->options.AuthExpiresAt);
    st->reauth->start(*st, st->providerCtx);
  }

  Status result;
  for (;;) {
    auto msg = co_await conn.read();
    if (!msg) {
      if (st->stopping()) {
        result = Status{};
      } else if (auto close = as<CloseError>(msg.error()); close && (close->Code == 1000 || close->Code == 1001)) {
        result = failWrap("relay connection closed by server", msg.error());
      } else {
        result = failWrap("read relay message", msg.error());
      }
      break;
    }
    // Once stopping, the connection and the tables are being closed under
    // the loop: a message read before that is dropped, not dispatched (its
    // handler would find its stream gone and fail to answer on the closed
    // connection). A handler already running may still end with its error.
    if (st->stopping()) break;
    Status handled;
    std::optional<protocol::DataFrame> data;
    if (msg->type == WsBinary) {
      auto frame = protocol::DecodeDataFrame(msg->data);
      if (frame) {
        data = *frame;
      } else {
        handled = fail(frame.error());
      }
    }
    // Anything but UDP data may suspend the loop: gathered datagrams first.
    if (!(data && data->Kind == protocol::DataKindUDP) && st->udp.gathering()) co_await st->udp.deliverGathered();
    if (msg->type == WsText) {
      auto frame = protocol::DecodeControl(msg->text());
      if (frame) {
        handled = co_await handleRelayControl(*st, *frame);
      } else {
        handled = fail(frame.error());
      }
    } else if (data) {
      handled = co_await handleRelayData(*st, *data, conn.messageBuffered());
    } else if (msg->type != WsBinary) {
      st->emitError("unsupported websocket message type: " + std::to_string(msg->type));
    }
    if (!handled) {
      result = handled;
      break;
    }
  }

  // Datagrams that arrived before the end are still delivered.
  if (st->udp.gathering() && !st->stopping()) co_await st->udp.deliverGathered();

  // Way out: the session's stop sequence without closing the connection
  // (the caller closes it): the queue and the tables close without telling
  // the server, the provider's context ends, and the cancellation of the
  // session's tasks ends what is left of them (queue task, renewal task,
  // stream and UDP readers, without events).
  conn.setPingHandler(nullptr);
  st->session.stopTasks();
  co_return result;
}

}  // namespace

Status Session::ServeRelay(const Context& ctx, EmitFunc emit, RelayOptions options, SessionSeams seams) {
  auto mode = options.setDefaultsAndValidate();
  if (!mode) return fail(mode.error());
  auto st = std::make_shared<ServeState>(*impl_, std::move(options), *mode, std::move(emit), ctx, std::move(seams));
  // From here on the serving context governs the session: its end stops the
  // session (connection, tables, every task) in one place, and the serving
  // tasks know why at once.
  impl_->stopWhenDone(ctx, [st = st.get()] { st->noteStop(); });
  return impl_->runBlocking(serveRelay(st));
}

}  // namespace quorvel::relayclient
