// One relay client connection on /v1/client: the handshake ("auth", then
// "relay_register", which binds the public listeners), the dispatch of the
// client's messages, heartbeats, pings, token renewal, the publication's
// block list ("block_list": checked, paced, handed to both public sides),
// the one timer, and teardown. The WebSocket itself is RelaySocket's
// (relay_socket.cpp), the public TCP side PublicTCP's (public_tcp.cpp), the
// UDP side PublicUDP's (public_udp.cpp).
//
// Over 600 lines: the handshake's checks (each with its own answer and
// error code, in the order the client relies on), the binding of the
// public listeners and the timer's schedule are one state machine over one
// connection's fields; split further they would share most of those fields.
//
// Everything of one connection runs on its own strand, so its tables need no
// locks. Every socket, timer and table belongs to the connection object,
// which the connection's coroutines keep alive through shared pointers; when
// the connection ends it closes every socket, the coroutines finish with
// errors, and the last of them frees it.
//
// The client itself: a message that it does not take within
// ClientWriteTimeout ends the connection. The connection's timer never waits
// for a write, so heartbeats, pings, the silence bound and the token's grace
// period go on while a write is stuck, and the client's silence is counted
// only while its messages are being read.
#include <array>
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
#include <random>
#include <set>
#include <span>
#include <vector>

#include "block_list_pacer.h"
#include "protocol/address_range.h"
#include "protocol/control.h"
#include "protocol/data.h"
#include "protocol/mode.h"
#include "public_tcp.h"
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
        ended_(ex_) {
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
    net::co_spawn(self->ex_, serveTask(self), reportTaskFailure);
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
    net::co_spawn(ex_, tick(this->shared_from_this()), reportTaskFailure);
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
    if (tcp_) tcp_->close();
    if (udp_) udp_->close();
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
      net::co_spawn(ex_, goodbyeWatch(this->shared_from_this()), reportTaskFailure);
      net::co_spawn(ex_, sayGoodbye(this->shared_from_this(), *code, std::move(lastWords)), reportTaskFailure);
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

  // ---- writing ---------------------------------------------------------

  // Sends a control message without waiting for it: for the timer and the
  // reading of the client, which must not stall behind a slow write.
  void queueControl(MessageType type, const protocol::Payload& payload) {
    auto text = protocol::EncodeControl(type, "", payload);
    if (!text) return;
    net::co_spawn(ex_, sendOwned(this->shared_from_this(), std::move(*text)), reportTaskFailure);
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
        [this, &frame, &text](auto& m) -> awaitable<void> {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, protocol::AuthMessage>) {
            co_await onAuth(m.Payload);
          } else if constexpr (std::is_same_v<M, protocol::RelayRegisterMessage>) {
            co_await onRegister(&m.Payload, {});
          } else if constexpr (std::is_same_v<M, protocol::TCPCloseMessage>) {
            onClientTCPClose(m.Payload);
          } else if constexpr (std::is_same_v<M, protocol::BlockListMessage>) {
            co_await onBlockList(&m.Payload, text.size(), {});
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
      case MessageType::BlockList:
        co_await onBlockList(nullptr, 0, message);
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
      co_await refuse(MessageType::RelayError, "bad_protocol_mode",
                      "protocol_mode must be tcp_only, udp_only or tcp_udp");
      co_return;
    }
    if (p->LocalPort < 1 || p->LocalPort > 65535) {
      co_await refuse(MessageType::RelayError, "bad_local_port", "local_port must be between 1 and 65535");
      co_return;
    }
    // The local host goes into the log: only an address or a host name.
    if (!IsHostNameOrAddress(p->LocalHost)) {
      co_await refuse(MessageType::RelayError, "bad_local_host", "local_host must be an IP address or a host name");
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
    std::optional<tcp::acceptor> acceptor;
    std::optional<udp::socket> udpSocket;
    auto bound = bindPublic(static_cast<std::uint16_t>(p->PublicPort), acceptor, udpSocket);
    if (!bound) {
      lease_.reset();
      const bool inUse = bound.error() == net::error::address_in_use;
      std::string message = inUse ? "public port " + std::to_string(p->PublicPort) + " is already in use"
                                  : "public listener: " + bound.error().message();
      co_await refuse(MessageType::RelayError, inUse ? "public_port_in_use" : "public_port_unavailable", message);
      co_return;
    }
    relayID_ = ++core_.nextRelayID;
    if (acceptor) {
      tcp_.emplace(core_, opts_, socket_, std::move(*acceptor), relayID_, logFields(), timer_, weak_from_this(),
                   [this](std::uint64_t id, CloseReason reason) {
                     protocol::Payload payload =
                         protocol::TCPClosePayload{relayID_, id, std::string(protocol::WireName(reason))};
                     queueControl(MessageType::TCPClose, payload);
                   });
    }
    if (udpSocket) udp_.emplace(core_, opts_, socket_, std::move(*udpSocket), relayID_, logFields());
    phase_ = Phase::Serving;
    core_.publications++;
    auto now = Clock::now();
    nextHeartbeat_ = now + opts_.HeartbeatInterval;
    nextPing_ = now + opts_.PingInterval;
    nextUDPSweep_ = now + opts_.UDPSessionTimeout / 2;
    nextIdleSweep_ = now;
    const std::string modeName(protocol::ToString(*mode));
    protocol::RelayRegisteredPayload reg{
        relayID_,
        core_.publicHost,
        *bound,
        modeName,
        {std::string(protocol::ExtensionUDPOpen), std::string(protocol::ExtensionBlockList)}};
    protocol::Payload payload = reg;
    error_code ec = co_await sendControl(MessageType::RelayRegistered, payload);
    if (ec) {
      close("write: " + ec.message(), {});
      co_return;
    }
    core_.log("relay " + std::to_string(relayID_) + " registered: account " + account_->Email + ", " + modeName +
                  ", public port " + std::to_string(*bound) + ", local " + p->LocalHost + ":" +
                  std::to_string(p->LocalPort),
              logFields());
    if (useTCP_) net::co_spawn(ex_, acceptLoop(this->shared_from_this()), reportTaskFailure);
    if (useUDP_) net::co_spawn(ex_, udpLoop(this->shared_from_this()), reportTaskFailure);
    timer_.cancel();  // the schedule changes from handshake to serving
  }

  // Binds the public listeners; a random port is the same number for TCP
  // and UDP, drawn from the random-port range (never the fixed-port range)
  // and drawn again while the one drawn is taken or is a fixed port some
  // account holds (an account's players must never reach another one's
  // publication, whatever ports the database holds).
  std::expected<std::int64_t, error_code> bindPublic(std::uint16_t wanted, std::optional<tcp::acceptor>& acceptor,
                                                     std::optional<udp::socket>& udpSocket) {
    error_code ec;
    auto address = net::ip::make_address(opts_.PublicBind, ec);
    if (ec) return std::unexpected(ec);
    const bool random = wanted == 0;
    const int attempts = random ? 64 : 1;
    std::set<std::int64_t> held;
    if (random) {
      auto ports = core_.accounts.HeldFixedPorts();
      if (!ports) {
        // Without the held ports no draw is known to be safe.
        core_.log("account store: reading the fixed ports: " + ports.error().text(), logFields());
        return std::unexpected(make_error_code(boost::system::errc::io_error));
      }
      held = std::move(*ports);
    }
    for (int i = 0; i < attempts; ++i) {
      std::optional<tcp::acceptor> acc;
      std::optional<udp::socket> us;
      const std::uint16_t port = random ? randomPublicPort() : wanted;
      if (random && held.count(port)) {
        if (i + 1 < attempts) continue;  // an account's port: another one
        return std::unexpected(make_error_code(net::error::address_in_use));
      }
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
      acceptor = std::move(acc);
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
          close("no " +
                    std::string(protocol::WireName(phase_ == Phase::AwaitAuth ? MessageType::Auth
                                                                              : MessageType::RelayRegister)) +
                    " in time",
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
            net::co_spawn(ex_, heartbeat(this->shared_from_this()), reportTaskFailure);
          }
        }
        next = std::min(next, nextHeartbeat_);
        if (now >= nextPing_) {
          nextPing_ = now + opts_.PingInterval;
          if (!pingQueued_) {
            pingQueued_ = true;
            net::co_spawn(ex_, pinger(this->shared_from_this()), reportTaskFailure);
          }
        }
        next = std::min(next, nextPing_);
        if (tcp_) next = std::min(next, tcp_->checkDeadlines(now));
        if (now >= nextUDPSweep_) {
          nextUDPSweep_ = now + opts_.UDPSessionTimeout / 2;
          if (udp_) udp_->sweep(now);
        }
        next = std::min(next, nextUDPSweep_);
        if (opts_.PublicIdleTimeout > Millis(0)) {
          if (now >= nextIdleSweep_) {
            nextIdleSweep_ = now + std::max<Millis>(opts_.PublicIdleTimeout / 4, Millis(10));
            if (tcp_) tcp_->closeIdle(now);
          }
          next = std::min(next, nextIdleSweep_);
        }
        if (pendingBlocks_) {
          if (blockPacer_.take(now)) {
            applyBlocks();
          } else {
            next = std::min(next, blockPacer_.nextTurn(now));
          }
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

  // ---- TCP and UDP ------------------------------------------------------

  void onClientTCPClose(const protocol::TCPClosePayload& close) {
    const auto* p = &close;
    if (phase_ != Phase::Serving || p->RelayID != relayID_) return;
    if (tcp_) tcp_->endByClient(p->StreamID);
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
      tcp_->toPublic(frame->StreamID, frame->Payload);
    } else {
      if (!useUDP_) co_return;
      udp_->toPublic(frame->StreamID, frame->Payload);
    }
  }

  // ---- the block list ("block_list", our extension) ---------------------

  // A new block list for this publication, replacing the one in force; `p`
  // is none when the payload did not decode (`decodeError` says why). Taken
  // only while serving. A list that is too long, or has a malformed entry,
  // is refused whole and the one in force stays; a good one is applied at
  // once, or at its turn when the client sends lists faster than the pacer
  // allows (a newer list replaces a waiting one).
  awaitable<void> onBlockList(const protocol::BlockListPayload* p, std::size_t messageBytes, std::string decodeError) {
    if (phase_ != Phase::Serving) {
      co_await refuse(MessageType::Error, "unexpected_message", "\"block_list\" is not expected before registration");
      co_return;
    }
    if (!p) {
      co_await refuseBlockList(decodeError);
      co_return;
    }
    if (messageBytes > kMaxBlockListMessageBytes) {
      co_await refuseBlockList("a block_list message may hold at most " + std::to_string(kMaxBlockListMessageBytes) +
                               " bytes");
      co_return;
    }
    if (p->Entries.size() > protocol::MaxBlockListEntries) {
      co_await refuseBlockList("a block list holds at most " + std::to_string(protocol::MaxBlockListEntries) +
                               " entries");
      co_return;
    }
    auto list = protocol::BlockList::Parse(p->Entries);
    if (!list) {
      co_await refuseBlockList(list.error().text());
      co_return;
    }
    pendingBlocks_ = std::make_shared<const protocol::BlockList>(std::move(*list));
    if (blockPacer_.take(Clock::now())) {
      applyBlocks();
    } else {
      timer_.cancel();  // the timer applies it at its turn
    }
  }

  // Answers a refused list; the answer is awaited, so a client that sends
  // bad lists without reading the answers stops being read. Logged once per
  // publication: the client is told every time.
  awaitable<void> refuseBlockList(const std::string& why) {
    if (!blockRefusalLogged_) {
      blockRefusalLogged_ = true;
      core_.log("relay " + std::to_string(relayID_) +
                    ": block list refused, the one in force stays (further refusals are not logged)",
                logFields());
    }
    co_await sendError(MessageType::Error, "bad_block_list", why);
  }

  // Puts the waiting list in force on both sides of the publication.
  void applyBlocks() {
    auto list = std::move(pendingBlocks_);
    const std::size_t entries = list->size();
    const std::size_t streams = tcp_ ? tcp_->block(list) : 0;
    const std::size_t sessions = udp_ ? udp_->block(list) : 0;
    std::string line = "relay " + std::to_string(relayID_) + ": block list of " + std::to_string(entries) + " entries";
    if (streams || sessions) {
      line += ", closed " + std::to_string(streams) + " TCP streams and " + std::to_string(sessions) + " UDP sessions";
    }
    core_.log(line, logFields());
  }

  static awaitable<void> acceptLoop(std::shared_ptr<RelayConnection> self) { co_await self->tcp_->run(); }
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
  net::steady_timer ended_;  // woken when the socket is closed for good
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

  // A block list received and not yet applied (see onBlockList), and the
  // pace at which lists are applied: 8 at once, then one each 250 ms.
  std::shared_ptr<const protocol::BlockList> pendingBlocks_;
  BlockListPacer blockPacer_{8, std::chrono::milliseconds(250)};
  bool blockRefusalLogged_ = false;

  std::optional<PublicTCP> tcp_;  // once serving with TCP
  std::optional<PublicUDP> udp_;  // once serving with UDP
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
