// One relay client connection on /v1/client: the handshake ("auth", then
// "relay_register"), the publication's public TCP listener and streams, the
// forwarding of streams in both directions, heartbeats, pings, token
// renewal, and teardown. The WebSocket itself is RelaySocket's
// (relay_socket.cpp), the UDP side PublicUDP's (public_udp.cpp).
//
// Over 600 lines for now: the public TCP side (accept, the streams and
// their budgets, drain and idle bound) is still here, waiting to move to a
// component of its own as the UDP side did.
//
// Everything of one connection runs on its own strand, so its tables need no
// locks. Every socket, timer and table belongs to the connection object,
// which the connection's coroutines keep alive through shared pointers; when
// the connection ends it closes every socket, the coroutines finish with
// errors, and the last of them frees it.
//
// Data path. Public to client: one coroutine per TCP stream (and one for the
// UDP socket) reads into a buffer that keeps 24 bytes in front for the frame
// header, writes the header in place and sends header and payload as one
// WebSocket message; it reads again only once that message is written, so a
// slow client stops the reading of public sockets. Client to public: the
// payload of a data frame is written straight to the public socket when it
// takes it at once; otherwise the rest waits in the stream's queue.
//
// The protocol has no flow control per stream, so the reading of the client
// never waits for one public peer: one slow peer must not stall the other
// streams, the control messages and the token renewals of its publication.
// Instead each peer is bounded on its own: while its queue holds more than
// StreamPendingLimit the relay stops reading from that peer (a peer that
// sends without reading slows itself down); a peer whose queue passes
// StreamBudget, or that accepts no byte for StreamWriteTimeout, loses its
// stream ("tcp_close" to the client); and when the queues of a publication
// together pass RelayBudget, the streams holding the most are closed.
//
// Anonymous public peers share the publication fairly: each source address
// (one /64 for IPv6) holds at most MaxStreamsPerAddress streams and
// MaxUDPSessionsPerAddress UDP sessions, all public streams of the service
// together at most MaxPublicStreams, and a stream with no byte either way
// for PublicIdleTimeout is closed. A stream counts against these until its
// queue has drained and its socket is closed.
//
// The client itself: a message that it does not take within
// ClientWriteTimeout ends the connection. The connection's timer never waits
// for a write, so heartbeats, pings, the silence bound and the token's grace
// period go on while a write is stuck, and the client's silence is counted
// only while its messages are being read.
#include <array>
#include <random>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <deque>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "protocol/control.h"
#include "protocol/data.h"
#include "protocol/mode.h"
#include "public_udp.h"
#include "relay_socket.h"
#include "service_core.h"

namespace quorvel::server::detail {
namespace {

namespace websocket = boost::beast::websocket;
using udp = net::ip::udp;
using boost::system::error_code;
using net::awaitable;
using Clock = std::chrono::steady_clock;
using protocol::DataFrameHeaderSize;

using protocol::MessageType;
using CloseReason = protocol::StreamCloseReason;

std::int64_t unixSeconds(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A public stream's share of the caps: its place among the publication's
// streams from its source address, and among all public streams. Given back
// when the stream object is gone, after its queue has drained, not when the
// client is told that it ended: a stream still writing holds a descriptor.
class StreamPlace {
 public:
  StreamPlace(ServiceCore& core, std::shared_ptr<SourceCounts> sources, std::string group)
      : core_(core), sources_(std::move(sources)), group_(std::move(group)) {
    core_.tcpStreams++;
  }
  ~StreamPlace() {
    sources_->give(group_);
    core_.tcpStreams--;
  }
  StreamPlace(const StreamPlace&) = delete;
  StreamPlace& operator=(const StreamPlace&) = delete;

 private:
  ServiceCore& core_;
  std::shared_ptr<SourceCounts> sources_;  // shared: a stream may outlive its connection's tables
  std::string group_;
};

// Where a public TCP stream is in its life. Every change goes through
// RelayConnection::moveTo.
enum class StreamState {
  Open,    // in the table: the client knows it, bytes go both ways
  Ending,  // out of the table; its socket stays open until the bytes queued
           // for the peer are written
  Closed,  // socket closed; what was queued is off the counts (the drain,
           // if one runs, frees the queue when it wakes)
};

// One public TCP connection of a publication. Bytes from the client are
// written straight to the peer while nothing is queued; once something is,
// one drain task runs until the queue is empty (or the stream closed).
struct Stream {
  Stream(std::uint64_t id, tcp::socket s, std::unique_ptr<StreamPlace> place)
      : id(id), sock(std::move(s)), signal(sock.get_executor()), place(std::move(place)) {}
  std::uint64_t id;
  tcp::socket sock;
  // Bytes from the client waiting for the public peer, oldest first; the
  // front chunk is being written from `frontOffset`.
  std::deque<std::vector<std::uint8_t>> pending;
  std::size_t frontOffset = 0;
  std::size_t pendingBytes = 0;
  StreamState state = StreamState::Open;
  // While a write to the peer is under way: when it must have taken a byte.
  Clock::time_point writeDeadline = Clock::time_point::max();
  // Cancelled whenever `pending` shrinks or the stream ends; the stream's
  // reader waits on it while the peer is too far behind.
  net::steady_timer signal;
  // When a byte last went either way (for the idle bound).
  Clock::time_point lastActive = Clock::now();
  std::unique_ptr<StreamPlace> place;
};

enum class Phase { AwaitAuth, AwaitRegister, Serving, Closed };

class RelayConnection final : public std::enable_shared_from_this<RelayConnection> {
 public:
  RelayConnection(ServiceCore& core, net::any_io_executor ex, RelaySocket socket, std::unique_ptr<AddressPlace> place)
      : core_(core),
        addressPlace_(std::move(place)),
        settings_(core.settings()),
        opts_(*settings_),
        ex_(std::move(ex)),
        socket_(std::move(socket)),
        timer_(ex_),
        goodbyeTimer_(ex_),
        ended_(ex_),
        streamSources_(std::make_shared<SourceCounts>(opts_.MaxStreamsPerAddress)) {
    core_.relayConnections++;
    core_.connections++;
    // A message to the client must be taken within ClientWriteTimeout; the
    // timer checks.
    socket_.watchWrites(opts_.ClientWriteTimeout, timer_);
  }

  ~RelayConnection() {
    core_.relayConnections--;
    core_.connections--;
  }

  // Once the service is stopping nothing starts: the socket closes with
  // this object.
  void start(http::request<http::string_body> req) {
    request_ = std::move(req);
    core_.relayTasks.spawn(ex_, run(this->shared_from_this()));
  }

 private:
  // ---- lifecycle -------------------------------------------------------

  // The connection's task in the service's group: it serves the client and
  // lasts until the socket is closed, goodbye included. Cancelled (the
  // service stopping), it ends the connection with 1001 "going away".
  static awaitable<void> run(std::shared_ptr<RelayConnection> self) {
    net::co_spawn(self->ex_, serveTask(self), reportException);
    error_code ec;
    while (!self->socketClosed_) {
      self->ended_.expires_at(Clock::time_point::max());
      co_await self->ended_.async_wait(onError(ec));
      if (self->phase_ != Phase::Closed && co_await base::taskCancelled()) {
        self->close("service stopping", websocket::close_code::going_away);
      }
    }
  }

  static awaitable<void> serveTask(std::shared_ptr<RelayConnection> self) { co_await self->serve(); }

  // The socket is closed for good: the connection's task may end.
  void closeSocket() {
    socket_.closeNow();
    socketClosed_ = true;
    ended_.cancel();
  }

  awaitable<void> serve() {
    if (auto peer = socket_.remoteEndpoint()) {
      peer_ = *peer;
      auto a = peer_.address();
      if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
      peerAddress_ = a.to_string();
    }
    error_code ec = co_await socket_.accept(std::move(request_), opts_.MaxMessageBytes);
    request_ = {};
    if (ec) {
      close("websocket handshake failed: " + ec.message(), {});
      co_return;
    }
    socket_.onControlFrame([this] { lastReceived_ = Clock::now(); });
    lastReceived_ = Clock::now();
    handshakeDeadline_ = lastReceived_ + opts_.HandshakeTimeout;
    net::co_spawn(ex_, tick(this->shared_from_this()), reportException);
    co_await readLoop();
  }

  // Ends the connection: public listeners and streams at once, the
  // WebSocket with a close frame when `code` is given, after `lastWords`
  // (a control message) when there are some. Idempotent.
  void close(const std::string& why, std::optional<websocket::close_code> code, std::string lastWords = {}) {
    if (phase_ == Phase::Closed) return;
    const bool wasServing = phase_ == Phase::Serving;
    phase_ = Phase::Closed;
    socket_.stopWrites();
    error_code ec;
    timer_.cancel();
    if (acceptor_) acceptor_->close(ec);
    if (udp_) udp_->close();
    std::vector<std::shared_ptr<Stream>> all;
    for (auto* table : {&streams_, &closing_}) {
      for (auto& [_, s] : *table) all.push_back(s);
    }
    for (auto& s : all) moveTo(*s, StreamState::Closed, std::nullopt);
    if (wasServing) core_.publications--;
    lease_.reset();
    if (relayID_) {
      core_.log("relay " + std::to_string(relayID_) + " ended: " + why, logFields());
    } else if (!why.empty()) {
      core_.log("relay connection from " + peerText() + " ended: " + why, logFields());
    }
    socket_.onControlFrame({});
    if (code && socket_.isOpen()) {
      // The goodbye waits behind any write under way; a client that takes
      // none of it within the write bound has its socket closed.
      goodbyeTimer_.expires_after(opts_.ClientWriteTimeout);
      net::co_spawn(ex_, goodbyeWatch(this->shared_from_this()), reportException);
      net::co_spawn(ex_, sayGoodbye(this->shared_from_this(), *code, std::move(lastWords)), reportException);
    } else {
      closeSocket();
    }
  }

  static awaitable<void> goodbyeWatch(std::shared_ptr<RelayConnection> self) {
    error_code ec;
    co_await self->goodbyeTimer_.async_wait(onError(ec));
    if (!ec) self->socket_.closeNow();
  }

  static awaitable<void> sayGoodbye(std::shared_ptr<RelayConnection> self, websocket::close_code code,
                                    std::string lastWords) {
    co_await self->socket_.goodbye(code, std::move(lastWords));
    self->closeSocket();
    self->goodbyeTimer_.cancel();
  }

  std::string peerText() const { return peer_.address().to_string() + ":" + std::to_string(peer_.port()); }

  // What this connection's log lines are about: the client's address and,
  // once registered, the relay.
  LogFields logFields() const { return LogFields{peerAddress_, relayID_}; }

  // A stream closed because its peer broke a bound, for the metrics.
  void countServerClose(CloseReason reason) {
    StreamCloseReason r;
    switch (reason) {
      case CloseReason::PublicWriteTimeout:
        r = StreamCloseReason::WriteTimeout;
        break;
      case CloseReason::PublicBufferFull:
        r = StreamCloseReason::BufferFull;
        break;
      case CloseReason::RelayBufferFull:
        r = StreamCloseReason::RelayBufferFull;
        break;
      case CloseReason::PublicIdle:
        r = StreamCloseReason::Idle;
        break;
      case CloseReason::PublicWriteFailed:
        r = StreamCloseReason::WriteFailed;
        break;
      default:
        return;
    }
    core_.metrics.closed(r);
  }

  // ---- writing ---------------------------------------------------------

  // Makes the connection's timer look again when `t` is due before it.
  void wakeTimerFor(Clock::time_point t) {
    if (phase_ != Phase::Closed && t < timer_.expiry()) timer_.cancel();
  }

  // Sends a control message without waiting for it: for the timer and the
  // reading of the client, which must not stall behind a slow write.
  void queueControl(MessageType type, const protocol::Payload& payload) {
    auto text = protocol::EncodeControl(type, "", payload);
    if (!text) return;
    net::co_spawn(ex_, sendOwned(this->shared_from_this(), std::move(*text)), reportException);
  }

  static awaitable<void> sendOwned(std::shared_ptr<RelayConnection> self, std::string text) {
    auto data = net::buffer(text);
    co_await self->socket_.write(data, true, Lane::Urgent);
  }

  awaitable<error_code> sendControl(MessageType type, const protocol::Payload& payload) {
    auto text = protocol::EncodeControl(type, "", payload);
    if (!text) co_return net::error::invalid_argument;
    auto data = net::buffer(*text);
    co_return co_await socket_.write(data, true, Lane::Urgent);
  }

  awaitable<error_code> sendError(MessageType type, std::string_view code, std::string_view message) {
    protocol::Payload p = protocol::ErrorPayload{std::string(code), std::string(message)};
    co_return co_await sendControl(type, p);
  }

  // Answers a refusal and ends the connection: a normal close after the
  // answer, so the client reads the answer first.
  awaitable<void> refuse(MessageType type, std::string_view code, std::string_view message) {
    core_.log("relay connection from " + peerText() + " refused: " + std::string(code), logFields());
    protocol::Payload p = protocol::ErrorPayload{std::string(code), std::string(message)};
    auto text = protocol::EncodeControl(type, "", p);
    close("", websocket::close_code::normal, text ? std::move(*text) : std::string());
    co_return;
  }

  // ---- reading ---------------------------------------------------------

  awaitable<void> readLoop() {
    while (phase_ != Phase::Closed) {
      // The client's silence counts from here: time spent handling its
      // last message is the server's, not the client's.
      lastReceived_ = Clock::now();
      reading_ = true;
      error_code ec;
      co_await socket_.read(ec);
      reading_ = false;
      if (ec) {
        // Beast has answered a protocol violation (an oversized message
        // included) with its own close frame already.
        close(RelaySocket::closedByPeer(ec) ? "closed by client" : "read: " + ec.message(), {});
        break;
      }
      lastReceived_ = Clock::now();
      const ClientMessage m = socket_.message();
      if (m.text) {
        co_await onControl(m.textView());
      } else {
        co_await onData(m.data);
      }
    }
  }

  // Answers and error codes keep their order of checks: a message whose
  // payload does not decode is judged as its type's handler judges it (a
  // "relay_register" before "auth" is answered "auth_required" whatever its
  // payload).
  awaitable<void> onControl(std::string_view text) {
    auto frame = protocol::DecodeControl(text);
    if (!frame) {
      std::string message = frame.error().text();
      co_await refuse(MessageType::Error, "bad_control_frame", message);
      co_return;
    }
    auto decoded = protocol::DecodeMessage(*frame, protocol::Receiver::Server);
    if (!decoded) {
      co_await onBadPayload(decoded.error());
      co_return;
    }
    co_await std::visit(
        [this, &frame](auto& m) -> awaitable<void> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, protocol::AuthMessage>) {
            co_await onAuth(m.Payload);
          } else if constexpr (std::is_same_v<M, protocol::RelayRegisterMessage>) {
            co_await onRegister(&m.Payload, {});
          } else if constexpr (std::is_same_v<M, protocol::TCPCloseMessage>) {
            onClientTCPClose(m.Payload);
          } else if (phase_ != Phase::Serving) {
            // Every other type, known to the protocol or not: ignored while
            // serving, as the client ignores the server's unknown types.
            std::string message = "\"" + frame->Type + "\" is not expected before registration";
            co_await refuse(MessageType::Error, "unexpected_message", message);
          }
        },
        *decoded);
  }

  awaitable<void> onBadPayload(const protocol::MessageError& bad) {
    const std::string message = bad.Error.text();
    switch (bad.Type) {
      case MessageType::Auth:
        co_await refuse(MessageType::AuthError, "bad_auth_payload", message);
        break;
      case MessageType::RelayRegister:
        co_await onRegister(nullptr, message);
        break;
      case MessageType::TCPClose:
      default:
        co_await refuse(MessageType::Error, "bad_tcp_close_payload", message);
        break;
    }
  }

  awaitable<void> onAuth(const protocol::AuthPayload& auth) {
    const auto* p = &auth;
    const bool renewal = phase_ != Phase::AwaitAuth;
    auto grant = core_.accounts.LookupRelayToken(p->Token);
    std::string code, message;
    auto now = SystemClock::now();
    if (p->Token.empty()) {
      code = "auth_failed", message = "token is required";
    } else if (!grant) {
      code = "auth_failed", message = "relay token is not valid";
    } else if (grant->ExpiresAt <= now) {
      code = "token_expired", message = "relay token has expired";
    } else if (grant->Account->Status != "active") {
      code = grant->Account->Reason == "service_disabled" ? "relay_service_unavailable" : "relay_not_subscribed";
      message = "the account has no active relay subscription";
    } else if (renewal && grant->Account->AccountID != account_->AccountID) {
      code = "auth_failed", message = "relay token belongs to another account";
    }
    if (!code.empty()) {
      if (!renewal) {
        co_await refuse(MessageType::AuthError, code, message);
      } else {
        // The client ends the session itself; until then the old token
        // and its grace period still hold.
        core_.metrics.renewalsRefused.add();
        core_.log("relay " + std::to_string(relayID_) + ": renewal refused: " + code, logFields());
        co_await sendError(MessageType::AuthError, code, message);
      }
      co_return;
    }
    if (renewal) core_.metrics.renewalsAccepted.add();
    account_ = grant->Account;
    expiresAt_ = grant->ExpiresAt;
    reauthSent_ = 0;
    if (!renewal) phase_ = Phase::AwaitRegister;
    addressPlace_.reset();  // an account answers for it now
    const Plan& plan = *account_->UserPlan;
    protocol::AuthOKPayload ok;
    ok.AccountID = account_->AccountID;
    ok.Service = "relay";
    ok.ContractID = "local-" + account_->AccountID;
    ok.PlanID = plan.Key;
    ok.Plan = plan.DisplayName;
    ok.MaxRelayCount = plan.RelayCount;
    ok.BandwidthLimitBytesPerSecond =
        plan.BandwidthMBps ? static_cast<std::int64_t>(*plan.BandwidthMBps * 1'000'000.0) : 0;
    ok.FixedPorts = account_->FixedPorts;
    ok.ExpiresAt = unixSeconds(expiresAt_);
    protocol::Payload payload = ok;
    co_await sendControl(MessageType::AuthOK, payload);
    if (renewal) timer_.cancel();  // the schedule follows the new expiry
  }

  // `p` is none when the payload did not decode (`decodeError` says why):
  // the phase is judged first.
  awaitable<void> onRegister(const protocol::RelayRegisterPayload* p, std::string decodeError) {
    if (phase_ == Phase::AwaitAuth) {
      co_await refuse(MessageType::Error, "auth_required", "send \"auth\" first");
      co_return;
    }
    if (phase_ != Phase::AwaitRegister) {
      co_await sendError(MessageType::Error, "already_registered", "this connection already carries a relay");
      co_return;
    }
    if (!p) {
      co_await refuse(MessageType::RelayError, "bad_register_payload", decodeError);
      co_return;
    }
    const auto mode = p->ProtocolMode.empty() ? std::optional(protocol::ProtocolMode::TCPOnly)
                                              : protocol::ParseProtocolMode(p->ProtocolMode);
    if (!mode) {
      co_await refuse(MessageType::RelayError, "bad_protocol_mode", "protocol_mode must be tcp_only, udp_only or tcp_udp");
      co_return;
    }
    if (p->LocalPort < 1 || p->LocalPort > 65535) {
      co_await refuse(MessageType::RelayError, "bad_local_port", "local_port must be between 1 and 65535");
      co_return;
    }
    if (p->PublicPort < 0 || p->PublicPort > 65535) {
      co_await refuse(MessageType::RelayError, "public_port_out_of_range", "public_port must be between 0 and 65535");
      co_return;
    }
    if (SystemClock::now() >= expiresAt_) {
      co_await refuse(MessageType::RelayError, "token_expired", "relay token has expired");
      co_return;
    }
    if (p->PublicPort != 0) {
      const auto& ports = account_->FixedPorts;
      if (std::find(ports.begin(), ports.end(), p->PublicPort) == ports.end()) {
        std::string message = "public port " + std::to_string(p->PublicPort) + " is not a fixed port of this account";
        co_await refuse(MessageType::RelayError, "fixed_port_not_in_token", message);
        co_return;
      }
    }
    lease_ = core_.accounts.AcquireRelay(*account_);
    if (!lease_) {
      std::string message =
          "the plan allows " + std::to_string(account_->UserPlan->RelayCount) + " relays at the same time";
      co_await refuse(MessageType::RelayError, "relay_limit_reached", message);
      co_return;
    }
    useTCP_ = protocol::UsesTCP(*mode);
    useUDP_ = protocol::UsesUDP(*mode);
    std::optional<udp::socket> udpSocket;
    auto bound = bindPublic(static_cast<std::uint16_t>(p->PublicPort), udpSocket);
    if (!bound) {
      lease_.reset();
      const bool inUse = bound.error() == net::error::address_in_use;
      std::string message = inUse ? "public port " + std::to_string(p->PublicPort) + " is already in use"
                                  : "public listener: " + bound.error().message();
      co_await refuse(MessageType::RelayError, inUse ? "public_port_in_use" : "public_port_unavailable", message);
      co_return;
    }
    relayID_ = ++core_.nextRelayID;
    if (udpSocket) udp_.emplace(core_, opts_, socket_, std::move(*udpSocket), relayID_, logFields());
    phase_ = Phase::Serving;
    core_.publications++;
    auto now = Clock::now();
    nextHeartbeat_ = now + opts_.HeartbeatInterval;
    nextPing_ = now + opts_.PingInterval;
    nextUDPSweep_ = now + opts_.UDPSessionTimeout / 2;
    nextIdleSweep_ = now;
    const std::string modeName(protocol::ToString(*mode));
    protocol::RelayRegisteredPayload reg{relayID_, core_.publicHost, *bound, modeName};
    protocol::Payload payload = reg;
    error_code ec = co_await sendControl(MessageType::RelayRegistered, payload);
    if (ec) {
      close("write: " + ec.message(), {});
      co_return;
    }
    core_.log("relay " + std::to_string(relayID_) + " registered: account " + account_->Email + ", " + modeName +
              ", public port " + std::to_string(*bound) + ", local " + p->LocalHost + ":" +
              std::to_string(p->LocalPort), logFields());
    if (useTCP_) net::co_spawn(ex_, acceptLoop(this->shared_from_this()), reportException);
    if (useUDP_) net::co_spawn(ex_, udpLoop(this->shared_from_this()), reportException);
    timer_.cancel();  // the schedule changes from handshake to serving
  }

  // Binds the public listeners; a random port is the same number for TCP
  // and UDP, drawn from the random-port range (never the fixed-port range)
  // and drawn again while the one drawn is taken.
  std::expected<std::int64_t, error_code> bindPublic(std::uint16_t wanted, std::optional<udp::socket>& udpSocket) {
    error_code ec;
    auto address = net::ip::make_address(opts_.PublicBind, ec);
    if (ec) return std::unexpected(ec);
    const bool random = wanted == 0;
    const int attempts = random ? 64 : 1;
    for (int i = 0; i < attempts; ++i) {
      std::optional<tcp::acceptor> acc;
      std::optional<udp::socket> us;
      const std::uint16_t port = random ? randomPublicPort() : wanted;
      if (useTCP_) {
        acc.emplace(ex_);
        tcp::endpoint ep(address, port);
        acc->open(ep.protocol(), ec);
        if (!ec) acc->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acc->bind(ep, ec);
        if (!ec) acc->listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
          if (ec == net::error::address_in_use && i + 1 < attempts) continue;  // another port
          return std::unexpected(ec);
        }
      }
      if (useUDP_) {
        us.emplace(ex_);
        udp::endpoint ep(address, port);
        us->open(ep.protocol(), ec);
        if (!ec) us->bind(ep, ec);
        if (ec) {
          if (ec == net::error::address_in_use && i + 1 < attempts) continue;  // another port
          return std::unexpected(ec);
        }
        error_code ignored;
        us->set_option(net::socket_base::receive_buffer_size(4 << 20), ignored);
        us->set_option(net::socket_base::send_buffer_size(4 << 20), ignored);
        us->non_blocking(true, ignored);
      }
      acceptor_ = std::move(acc);
      udpSocket = std::move(us);
      return port;
    }
    return std::unexpected(make_error_code(net::error::address_in_use));
  }

  std::uint16_t randomPublicPort() {
    thread_local std::mt19937 rng{std::random_device{}()};
    const auto& r = opts_.RandomPorts;
    return static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(r.First, r.Last)(rng));
  }

  // ---- timers ----------------------------------------------------------

  // One timer per connection: the handshake bound, heartbeats, pings, the
  // client's silence bound, the token's renewal and grace, and idle UDP
  // sessions. It sleeps until the earliest of them.
  static awaitable<void> tick(std::shared_ptr<RelayConnection> self) { co_await self->tickLoop(); }

  awaitable<void> tickLoop() {
    while (phase_ != Phase::Closed) {
      auto now = Clock::now();
      Clock::time_point next = now + std::chrono::hours(1);
      if (auto writeDeadline = socket_.writeDeadline()) {
        if (now >= *writeDeadline) {
          close("client took no message for " + std::to_string(opts_.ClientWriteTimeout.count()) + " ms", {});
          co_return;
        }
        next = std::min(next, *writeDeadline);
      }
      if (phase_ != Phase::Serving) {
        if (now >= handshakeDeadline_) {
          close("no " + std::string(protocol::WireName(phase_ == Phase::AwaitAuth ? MessageType::Auth : MessageType::RelayRegister)) + " in time",
                websocket::close_code::policy_error);
          co_return;
        }
        next = handshakeDeadline_;
      } else {
        if (reading_ && now - lastReceived_ >= opts_.ClientTimeout) {
          close("client silent for too long", {});
          co_return;
        }
        next = std::min(next, (reading_ ? lastReceived_ : now) + opts_.ClientTimeout);
        // Heartbeats and pings are sent on their own: one waiting behind a
        // stuck write must not hold up the other deadlines. One of each at
        // most is waiting at a time.
        if (now >= nextHeartbeat_) {
          nextHeartbeat_ = now + opts_.HeartbeatInterval;
          if (!heartbeatQueued_) {
            heartbeatQueued_ = true;
            net::co_spawn(ex_, heartbeat(this->shared_from_this()), reportException);
          }
        }
        next = std::min(next, nextHeartbeat_);
        if (now >= nextPing_) {
          nextPing_ = now + opts_.PingInterval;
          if (!pingQueued_) {
            pingQueued_ = true;
            net::co_spawn(ex_, pinger(this->shared_from_this()), reportException);
          }
        }
        next = std::min(next, nextPing_);
        next = std::min(next, checkStreamDeadlines(now));
        if (now >= nextUDPSweep_) {
          nextUDPSweep_ = now + opts_.UDPSessionTimeout / 2;
          if (udp_) udp_->sweep(now);
        }
        next = std::min(next, nextUDPSweep_);
        if (opts_.PublicIdleTimeout > Millis(0)) {
          if (now >= nextIdleSweep_) {
            nextIdleSweep_ = now + std::max<Millis>(opts_.PublicIdleTimeout / 4, Millis(10));
            closeIdleStreams(now);
          }
          next = std::min(next, nextIdleSweep_);
        }
        auto token = tokenSchedule();
        if (phase_ == Phase::Closed) co_return;
        next = std::min(next, token);
      }
      timer_.expires_at(next);
      error_code ec;
      co_await timer_.async_wait(onError(ec));
    }
  }

  static awaitable<void> heartbeat(std::shared_ptr<RelayConnection> self) {
    protocol::Payload none;
    co_await self->sendControl(MessageType::Heartbeat, none);
    self->heartbeatQueued_ = false;
  }

  static awaitable<void> pinger(std::shared_ptr<RelayConnection> self) {
    co_await self->socket_.ping();
    self->pingQueued_ = false;
  }

  // Closes the streams whose peer took no byte within StreamWriteTimeout;
  // returns when the next such deadline is due.
  Clock::time_point checkStreamDeadlines(Clock::time_point now) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<std::shared_ptr<Stream>> late;
    for (auto* table : {&streams_, &closing_}) {
      for (auto& [_, s] : *table) {
        if (s->writeDeadline <= now) {
          late.push_back(s);
        } else {
          next = std::min(next, s->writeDeadline);
        }
      }
    }
    for (auto& s : late) cutStream(*s, CloseReason::PublicWriteTimeout);
    return next;
  }

  // Sends "reauth_required" ahead of the token's expiry and again at it;
  // ends the publication when the grace period has run out. Returns when to
  // look again.
  Clock::time_point tokenSchedule() {
    auto sysNow = SystemClock::now();
    auto now = Clock::now();
    const auto lifetime = core_.accounts.tokenLifetime();
    const auto lead = std::min<Millis>(opts_.ReauthLead, std::chrono::duration_cast<Millis>(lifetime) / 2);
    const auto graceEnd = expiresAt_ + opts_.TokenGrace;
    if (sysNow >= graceEnd) {
      core_.metrics.tokenGraceExpired.add();
      core_.log("relay " + std::to_string(relayID_) + ": token not renewed within the grace period", logFields());
      protocol::Payload p =
          protocol::ErrorPayload{"token_grace_expired", "the relay token expired and was not renewed in time"};
      auto text = protocol::EncodeControl(MessageType::RelayError, "", p);
      close("token grace period expired", websocket::close_code::policy_error, text ? std::move(*text) : std::string());
      return now;
    }
    const std::array<SystemClock::time_point, 2> due = {expiresAt_ - lead, expiresAt_};
    if (reauthSent_ < 2 && sysNow >= due[static_cast<std::size_t>(reauthSent_)]) {
      while (reauthSent_ < 2 && sysNow >= due[static_cast<std::size_t>(reauthSent_)]) ++reauthSent_;
      protocol::ReauthRequiredPayload r{account_->AccountID, unixSeconds(expiresAt_), unixSeconds(graceEnd),
                                        unixSeconds(sysNow)};
      protocol::Payload payload = r;
      queueControl(MessageType::ReauthRequired, payload);
    }
    SystemClock::time_point when = reauthSent_ < 2 ? due[static_cast<std::size_t>(reauthSent_)] : graceEnd;
    return now + std::chrono::duration_cast<Clock::duration>(when - sysNow);
  }

  // ---- TCP -------------------------------------------------------------

  static awaitable<void> acceptLoop(std::shared_ptr<RelayConnection> self) { co_await self->acceptPublic(); }

  awaitable<void> acceptPublic() {
    while (phase_ == Phase::Serving && acceptor_) {
      error_code ec;
      tcp::socket sock(ex_);
      co_await acceptor_->async_accept(sock, onError(ec));
      if (phase_ != Phase::Serving) co_return;
      if (ec) {
        if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) co_return;
        // Out of descriptors and the like: wait a little rather than spin.
        net::steady_timer pause(ex_, std::chrono::milliseconds(100));
        co_await pause.async_wait(onError(ec));
        continue;
      }
      auto from = sock.remote_endpoint(ec);
      auto place = ec ? nullptr : takeStreamPlace(from);
      if (!place) {
        sock.close(ec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      sock.non_blocking(true, ec);
      auto stream = std::make_shared<Stream>(++nextStreamID_, std::move(sock), std::move(place));
      streams_[stream->id] = stream;
      protocol::TCPOpenPayload open{relayID_, stream->id, from.address().to_string(), from.port(),
                                    unixSeconds(SystemClock::now())};
      protocol::Payload payload = open;
      ec = co_await sendControl(MessageType::TCPOpen, payload);
      if (ec) co_return;
      if (stream->state == StreamState::Open) net::co_spawn(ex_, streamReader(this->shared_from_this(), stream), reportException);
    }
  }

  // A place for a new public stream from `from`, or none when a cap is
  // reached: the publication's streams, its streams from that address
  // (draining ones count in both), or all public streams of the service.
  std::unique_ptr<StreamPlace> takeStreamPlace(const tcp::endpoint& from) {
    if (streams_.size() + closing_.size() >= opts_.MaxStreamsPerRelay) {
      core_.metrics.refused(StreamRefusal::PerRelay);
      return nullptr;
    }
    if (core_.tcpStreams.load() >= static_cast<int>(opts_.MaxPublicStreams)) {
      core_.metrics.refused(StreamRefusal::Global);
      if (!core_.refusingStreamsAtCap.exchange(true)) {
        core_.log("public connections refused: " + std::to_string(opts_.MaxPublicStreams) + " open (the cap)", logFields());
      }
      return nullptr;
    }
    if (core_.refusingStreamsAtCap.load(std::memory_order_relaxed)) core_.refusingStreamsAtCap = false;
    std::string group = AddressGroup(from.address().to_string());
    switch (streamSources_->take(group)) {
      case SourceCounts::Taken::Yes:
        return std::make_unique<StreamPlace>(core_, streamSources_, std::move(group));
      case SourceCounts::Taken::FirstRefusal:
        core_.metrics.refused(StreamRefusal::PerAddress);
        core_.log("relay " + std::to_string(relayID_) + ": public connections from " + group + " refused: " +
                  std::to_string(opts_.MaxStreamsPerAddress) + " open", logFields());
        return nullptr;
      case SourceCounts::Taken::Refused:
        core_.metrics.refused(StreamRefusal::PerAddress);
        return nullptr;
    }
    return nullptr;
  }

  // Ends the streams with no byte either way for PublicIdleTimeout.
  void closeIdleStreams(Clock::time_point now) {
    std::vector<std::shared_ptr<Stream>> idle;
    for (auto& [_, s] : streams_) {
      if (now - s->lastActive >= opts_.PublicIdleTimeout) idle.push_back(s);
    }
    for (auto& s : idle) {
      countServerClose(CloseReason::PublicIdle);
      endStream(*s, CloseReason::PublicIdle);
    }
    if (!idle.empty()) {
      core_.log("relay " + std::to_string(relayID_) + ": " + std::to_string(idle.size()) +
                " idle public streams closed", logFields());
    }
  }

  static awaitable<void> streamReader(std::shared_ptr<RelayConnection> self, std::shared_ptr<Stream> s) {
    co_await self->readPublicTCP(*s);
  }

  awaitable<void> readPublicTCP(Stream& s) {
    const std::size_t size = opts_.TCPReadBytes;
    std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[DataFrameHeaderSize + size]);
    error_code ec;
    for (;;) {
      // A peer this far behind in reading what it is sent is not read from
      // until it catches up (or loses its stream to the bounds).
      while (s.pendingBytes > opts_.StreamPendingLimit && s.state == StreamState::Open) {
        error_code wait;
        s.signal.expires_at(Clock::time_point::max());
        co_await s.signal.async_wait(onError(wait));
      }
      if (s.state != StreamState::Open) co_return;
      std::size_t n = co_await s.sock.async_read_some(net::buffer(buf.get() + DataFrameHeaderSize, size), onError(ec));
      if (ec || s.state != StreamState::Open) break;
      core_.metrics.tcpBytesFromPublic.add(n);
      s.lastActive = Clock::now();
      protocol::EncodeDataFrameHeader(protocol::DataKindTCP, relayID_, s.id, static_cast<std::uint32_t>(n), buf.get());
      auto frame = net::buffer(buf.get(), DataFrameHeaderSize + n);
      error_code wec = co_await socket_.write(frame, false, Lane::Stream);
      if (wec) co_return;  // the connection is going; it closes the stream
    }
    if (s.state != StreamState::Open) co_return;
    const auto reason = ec == net::error::eof ? CloseReason::PublicClosed : CloseReason::PublicReadFailed;
    endStream(s, reason);
  }

  // A stream's one place of change: out of the table (the client told why
  // when `tell` is given, and only if it knew the stream), into `closing_`
  // while bytes for the peer are left, and closed. Ending a stream with an
  // empty queue closes it at once. A closed stream stays closed.
  void moveTo(Stream& s, StreamState to, std::optional<CloseReason> tell) {
    if (s.state == StreamState::Closed || s.state == to) return;
    if (to == StreamState::Ending && s.pending.empty()) to = StreamState::Closed;
    const bool wasOpen = s.state == StreamState::Open;
    auto& table = wasOpen ? streams_ : closing_;
    auto it = table.find(s.id);
    if (it == table.end()) return;
    auto keep = it->second;  // the tables may hold its last reference
    table.erase(it);
    s.state = to;
    if (to == StreamState::Ending) {
      closing_[s.id] = keep;
    } else {
      relayPending_ -= s.pendingBytes;
      s.pendingBytes = 0;
      error_code ec;
      s.sock.shutdown(tcp::socket::shutdown_send, ec);
      s.sock.close(ec);  // aborts the drain, which frees the queue
      s.signal.cancel();
    }
    if (wasOpen && tell && phase_ == Phase::Serving) {
      protocol::Payload payload = protocol::TCPClosePayload{relayID_, s.id, std::string(protocol::WireName(*tell))};
      queueControl(MessageType::TCPClose, payload);
    }
  }

  // Ends an open stream: the client is told why when `tell` is given; its
  // socket closes once the bytes still queued for the peer are written.
  void endStream(Stream& s, std::optional<CloseReason> tell) { moveTo(s, StreamState::Ending, tell); }

  // Ends a stream whose peer broke a bound: its socket closes at once and
  // what was queued for it is dropped.
  void cutStream(Stream& s, CloseReason reason) {
    countServerClose(reason);
    core_.log("relay " + std::to_string(relayID_) + ": public stream " + std::to_string(s.id) + " closed: " +
              std::string(protocol::WireName(reason)) + " (" + std::to_string(s.pendingBytes) + " bytes queued)", logFields());
    moveTo(s, StreamState::Closed, reason);
  }

  void onClientTCPClose(const protocol::TCPClosePayload& close) {
    const auto* p = &close;
    if (phase_ != Phase::Serving || p->RelayID != relayID_) return;
    auto it = streams_.find(p->StreamID);
    if (it == streams_.end()) return;
    auto s = it->second;
    endStream(*s, std::nullopt);
  }

  awaitable<void> onData(std::span<const std::uint8_t> bytes) {
    auto frame = protocol::DecodeDataFrame(bytes);
    if (!frame) {
      std::string message = frame.error().text();
      co_await refuse(MessageType::Error, "bad_data_frame", message);
      co_return;
    }
    if (phase_ != Phase::Serving) {
      co_await refuse(MessageType::Error, "unexpected_message", "data frames are not expected before registration");
      co_return;
    }
    if (frame->RelayID != relayID_ || frame->Payload.empty()) co_return;
    if (frame->Kind == protocol::DataKindTCP) {
      if (!useTCP_) co_return;
      auto it = streams_.find(frame->StreamID);
      if (it == streams_.end()) co_return;  // ended meanwhile on this side
      auto s = it->second;
      toPublicTCP(s, frame->Payload);
    } else {
      if (!useUDP_) co_return;
      udp_->toPublic(frame->StreamID, frame->Payload);
    }
  }

  // Never waits: what the peer does not take at once is queued, within the
  // stream's and the publication's budgets.
  void toPublicTCP(const std::shared_ptr<Stream>& s, std::span<const std::uint8_t> payload) {
    core_.metrics.tcpBytesToPublic.add(payload.size());
    s->lastActive = Clock::now();
    if (s->pending.empty()) {
      error_code ec;
      std::size_t n = s->sock.write_some(net::buffer(payload.data(), payload.size()), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) {
        n = 0;
        ec = {};
      }
      if (ec) {
        countServerClose(CloseReason::PublicWriteFailed);
        endStream(*s, CloseReason::PublicWriteFailed);
        return;
      }
      payload = payload.subspan(n);
      if (payload.empty()) return;
    }
    // A non-empty queue has its drain running already.
    const bool startDrain = s->pending.empty();
    s->pending.emplace_back(payload.begin(), payload.end());
    s->pendingBytes += payload.size();
    relayPending_ += payload.size();
    if (startDrain) net::co_spawn(ex_, drain(this->shared_from_this(), s), reportException);
    if (s->pendingBytes > opts_.StreamBudget) cutStream(*s, CloseReason::PublicBufferFull);
    while (relayPending_ > opts_.RelayBudget) {
      std::shared_ptr<Stream> fullest;
      for (auto* table : {&streams_, &closing_}) {
        for (auto& [_, t] : *table) {
          if (!fullest || t->pendingBytes > fullest->pendingBytes) fullest = t;
        }
      }
      if (!fullest || fullest->pendingBytes == 0) break;
      cutStream(*fullest, CloseReason::RelayBufferFull);
    }
  }

  static awaitable<void> drain(std::shared_ptr<RelayConnection> self, std::shared_ptr<Stream> s) {
    co_await self->drainStream(*s);
  }

  // Writes the stream's queue to its peer. Each write must take at least one
  // byte within StreamWriteTimeout (the connection's timer checks).
  awaitable<void> drainStream(Stream& s) {
    error_code ec;
    while (!s.pending.empty() && s.state != StreamState::Closed) {
      auto& front = s.pending.front();
      auto rest = net::buffer(front.data() + s.frontOffset, front.size() - s.frontOffset);
      s.writeDeadline = Clock::now() + opts_.StreamWriteTimeout;
      wakeTimerFor(s.writeDeadline);
      std::size_t n = co_await s.sock.async_write_some(rest, onError(ec));
      s.writeDeadline = Clock::time_point::max();
      if (s.state == StreamState::Closed) break;  // cut meanwhile: its bytes are off the count already
      if (n > 0) s.lastActive = Clock::now();
      s.pendingBytes -= n;
      relayPending_ -= n;
      if (ec) break;
      s.frontOffset += n;
      if (s.frontOffset == front.size()) {
        s.pending.pop_front();
        s.frontOffset = 0;
      }
      if (s.pendingBytes <= opts_.StreamPendingLimit) s.signal.cancel();
    }
    relayPending_ -= s.pendingBytes;
    s.pendingBytes = 0;
    s.pending.clear();
    s.frontOffset = 0;
    s.signal.cancel();
    if (ec && s.state == StreamState::Open) {
      countServerClose(CloseReason::PublicWriteFailed);
      endStream(s, CloseReason::PublicWriteFailed);
    }
    // An ending stream is written out (or failed): it closes.
    if (s.state == StreamState::Ending) moveTo(s, StreamState::Closed, std::nullopt);
  }

  static awaitable<void> udpLoop(std::shared_ptr<RelayConnection> self) { co_await self->udp_->run(); }

  // ---- state -----------------------------------------------------------

  ServiceCore& core_;
  // Held until the client has authenticated (see StartRelayConnection).
  std::unique_ptr<AddressPlace> addressPlace_;
  // The settings this connection started with (a reload serves the next).
  std::shared_ptr<const ServiceOptions> settings_;
  const ServiceOptions& opts_;
  net::any_io_executor ex_;
  RelaySocket socket_;
  http::request<http::string_body> request_;
  tcp::endpoint peer_;
  std::string peerAddress_;  // the client's address, for the log
  net::steady_timer timer_;
  net::steady_timer goodbyeTimer_;
  net::steady_timer ended_;     // woken when the socket is closed for good
  bool socketClosed_ = false;
  Phase phase_ = Phase::AwaitAuth;
  bool reading_ = false;  // a message from the client is awaited
  bool heartbeatQueued_ = false, pingQueued_ = false;

  std::shared_ptr<const User> account_;
  SystemClock::time_point expiresAt_{};
  int reauthSent_ = 0;  // 0: none yet, 1: ahead of expiry, 2: at expiry
  std::unique_ptr<RelayLease> lease_;
  std::uint64_t relayID_ = 0;
  bool useTCP_ = false, useUDP_ = false;

  Clock::time_point lastReceived_{};
  Clock::time_point handshakeDeadline_{};
  Clock::time_point nextHeartbeat_{}, nextPing_{}, nextUDPSweep_{}, nextIdleSweep_{};

  std::optional<tcp::acceptor> acceptor_;
  std::optional<PublicUDP> udp_;  // once serving with UDP
  std::map<std::uint64_t, std::shared_ptr<Stream>> streams_;
  // Streams out of the table whose queue is still being written to the peer.
  std::map<std::uint64_t, std::shared_ptr<Stream>> closing_;
  // Bytes queued for public peers, all streams together.
  std::size_t relayPending_ = 0;
  std::uint64_t nextStreamID_ = 0;
  // Public streams per source address (the streams hold it too).
  std::shared_ptr<SourceCounts> streamSources_;
};

}  // namespace

void StartRelayConnection(ServiceCore& core, tcp::socket socket, http::request<http::string_body> request,
                          std::unique_ptr<AddressPlace> place) {
  auto ex = socket.get_executor();
  auto conn = std::make_shared<RelayConnection>(core, std::move(ex), RelaySocket(std::move(socket)), std::move(place));
  conn->start(std::move(request));
}

void StartRelayConnection(ServiceCore& core, TlsStream stream, std::shared_ptr<net::ssl::context> context,
                          http::request<http::string_body> request, std::unique_ptr<AddressPlace> place) {
  auto ex = stream.get_executor();
  auto conn = std::make_shared<RelayConnection>(core, std::move(ex), RelaySocket(std::move(stream), std::move(context)),
                                                std::move(place));
  conn->start(std::move(request));
}

}  // namespace quorvel::server::detail
