// The local server check and the reachability self-test, on Asio sockets
// driven from the calling thread: every step starts one asynchronous
// operation and runs the call's own io_context until that operation
// completes, its deadline passes or the caller's Context is done; then the
// socket is closed and the aborted operation drained, so nothing started
// here outlives the call.
#include "netcheck/netcheck.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <optional>
#include <system_error>

#include "netcheck/lookup.h"
#include "netcheck/reply.h"
#include "protocol/probe.h"

#ifdef _WIN32
#include "base/platform_text.h"
#endif

namespace quorvel::netcheck {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

enum class Waited { Done, TimedOut, Canceled };

// Runs `io` until `finished` is set by the pending operation's handler,
// `deadline` passes or `ctx` is done. Unless the operation finished,
// `abandon` closes its socket and the aborted handler runs before this
// returns.
Waited runBounded(asio::io_context& io, const Context& ctx, Clock::time_point deadline, const bool& finished,
                  const std::function<void()>& abandon) {
  io.restart();
  Waited why = Waited::Done;
  {
    // Registered after restart(): a stop from here on ends the run.
    auto stop = ctx.onCancel([&io] { io.stop(); });
    while (!finished) {
      if (ctx.done()) {
        why = Waited::Canceled;
        break;
      }
      if (Clock::now() >= deadline) {
        why = Waited::TimedOut;
        break;
      }
      if (io.run_one_until(deadline) == 0 && !ctx.done() && Clock::now() < deadline) break;  // out of work
    }
  }
  if (!finished) {
    abandon();
    io.restart();
    io.run();
  }
  return why;
}

std::string errorText(const error_code& ec) {
#ifdef _WIN32
  if (ec.category() == asio::error::get_system_category())
    return windowsErrorText(static_cast<unsigned long>(ec.value()));
#endif
  return ec.message();
}

// The ICMP "port unreachable" as a socket call reports it: ECONNREFUSED on
// Linux, WSAECONNRESET (or the completion port's own code) on Windows.
bool portUnreachable(const error_code& ec) {
  if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) return true;
#ifdef _WIN32
  return ec.category() == asio::error::get_system_category() &&
         (ec.value() == ERROR_PORT_UNREACHABLE || ec.value() == ERROR_CONNECTION_REFUSED);
#else
  return false;
#endif
}

template <typename Socket>
void closeQuietly(Socket& s) {
  error_code ignored;
  s.close(ignored);
}

// The other loopback address when every address is loopback of one family.
std::optional<asio::ip::address> otherLoopback(const std::vector<asio::ip::address>& addresses) {
  bool v4 = false, v6 = false;
  for (const auto& a : addresses) {
    if (!a.is_loopback()) return std::nullopt;
    (a.is_v4() ? v4 : v6) = true;
  }
  if (v4 == v6) return std::nullopt;
  if (v4) return asio::ip::address(asio::ip::address_v6::loopback());
  return asio::ip::address(asio::ip::address_v4::loopback());
}

std::uint16_t portOf(std::int64_t port) {
  return static_cast<std::uint16_t>(port);
}
bool validPort(std::int64_t port) {
  return port >= 1 && port <= 65535;
}

Waited connectTCP(asio::io_context& io, const Context& ctx, Clock::time_point deadline, tcp::socket& s,
                  const tcp::endpoint& endpoint, error_code& ec) {
  closeQuietly(s);
  bool finished = false;
  ec = {};
  s.async_connect(endpoint, [&](const error_code& e) {
    ec = e;
    finished = true;
  });
  return runBounded(io, ctx, deadline, finished, [&] { closeQuietly(s); });
}

// Opens `s` connected to the first of `endpoints` that takes it.
error_code connectUDP(udp::socket& s, const std::vector<udp::endpoint>& endpoints) {
  error_code ec = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    closeQuietly(s);
    s.open(endpoint.protocol(), ec);
    if (!ec) s.connect(endpoint, ec);
    if (!ec) return ec;
  }
  closeQuietly(s);
  return ec;
}

struct Received {
  Waited waited = Waited::Done;
  error_code ec;
  std::size_t bytes = 0;
};

template <typename Socket, typename Buffer>
Received receiveBounded(asio::io_context& io, const Context& ctx, Clock::time_point deadline, Socket& s,
                        const Buffer& buffer) {
  Received r;
  bool finished = false;
  s.async_receive(buffer, [&](const error_code& e, std::size_t n) {
    r.ec = e;
    r.bytes = n;
    finished = true;
  });
  // Cancelled, not closed: a UDP socket waits again after a missed answer.
  r.waited = runBounded(io, ctx, deadline, finished, [&] {
    error_code ignored;
    s.cancel(ignored);
  });
  return r;
}

// ---- the local server ----

LocalTCP localTCP(asio::io_context& io, const Context& ctx, const std::vector<asio::ip::address>& addresses,
                  std::int64_t port, Clock::time_point deadline, std::string& otherAddress) {
  tcp::socket s(io);
  bool refused = false;
  for (const auto& address : addresses) {
    error_code ec;
    const Waited w = connectTCP(io, ctx, deadline, s, tcp::endpoint(address, portOf(port)), ec);
    if (w == Waited::Canceled) return LocalTCP::NotChecked;
    if (w == Waited::TimedOut) return LocalTCP::NoAnswer;
    if (!ec) {
      closeQuietly(s);
      return LocalTCP::Listening;
    }
    refused = refused || ec == asio::error::connection_refused;
  }
  if (!refused) return LocalTCP::NoAnswer;
  const auto other = otherLoopback(addresses);
  if (!other) return LocalTCP::Refused;
  error_code ec;
  const Waited w = connectTCP(io, ctx, deadline, s, tcp::endpoint(*other, portOf(port)), ec);
  if (w == Waited::Canceled) return LocalTCP::NotChecked;
  if (w != Waited::Done || ec) return LocalTCP::Refused;
  closeQuietly(s);
  otherAddress = other->to_string();
  return LocalTCP::OtherFamilyOnly;
}

enum class UDPLook { NoComplaint, Unreachable, Unknown };

// One empty datagram, then the wait for the port-unreachable until `deadline`.
UDPLook lookAtUDP(asio::io_context& io, const Context& ctx, const asio::ip::address& address, std::int64_t port,
                  Clock::time_point deadline) {
  udp::socket s(io);
  if (connectUDP(s, {udp::endpoint(address, portOf(port))})) return UDPLook::Unknown;
  error_code ec;
  s.send(asio::const_buffer(), 0, ec);
  if (ec) {
    closeQuietly(s);
    return portUnreachable(ec) ? UDPLook::Unreachable : UDPLook::Unknown;
  }
  std::array<char, 64> scratch{};
  const Received r = receiveBounded(io, ctx, deadline, s, asio::buffer(scratch));
  closeQuietly(s);
  if (r.waited == Waited::Canceled) return UDPLook::Unknown;
  if (r.waited == Waited::TimedOut) return UDPLook::NoComplaint;
  // A datagram came back (or one too large for the scratch): someone is there.
  return portUnreachable(r.ec) ? UDPLook::Unreachable : UDPLook::NoComplaint;
}

LocalUDP localUDP(asio::io_context& io, const Context& ctx, const std::vector<asio::ip::address>& addresses,
                  std::int64_t port, Clock::time_point deadline, std::string& otherAddress) {
  // The slot's UDP sessions use the first address that takes a socket.
  std::optional<asio::ip::address> first;
  for (const auto& address : addresses) {
    udp::socket s(io);
    if (!connectUDP(s, {udp::endpoint(address, portOf(port))})) {
      first = address;
      break;
    }
  }
  if (!first) return LocalUDP::NotChecked;
  const UDPLook here = lookAtUDP(io, ctx, *first, port, deadline);
  if (here == UDPLook::Unknown) return LocalUDP::NotChecked;
  if (here == UDPLook::NoComplaint) return LocalUDP::NoComplaint;
  const auto other = otherLoopback({*first});
  if (other && lookAtUDP(io, ctx, *other, port, deadline) == UDPLook::NoComplaint && !ctx.done()) {
    otherAddress = other->to_string();
    return LocalUDP::OtherFamilyOnly;
  }
  return ctx.done() ? LocalUDP::NotChecked : LocalUDP::Unreachable;
}

// ---- the public address ----

ProtocolOutcome failed(PathStage stage, std::string detail = {}) {
  return ProtocolOutcome{.tested = true, .ok = false, .stage = stage, .detail = std::move(detail)};
}
ProtocolOutcome canceled() {
  return failed(PathStage::Timeout, ErrCanceled.text());
}

ProtocolOutcome reachTCP(asio::io_context& io, const Context& ctx, const std::vector<asio::ip::address>& addresses,
                         std::int64_t port, const std::string& nonce, Clock::time_point deadline) {
  tcp::socket s(io);
  error_code last;
  bool connected = false;
  for (const auto& address : addresses) {
    const Waited w = connectTCP(io, ctx, deadline, s, tcp::endpoint(address, portOf(port)), last);
    if (w == Waited::Canceled) return canceled();
    if (w == Waited::TimedOut) return failed(PathStage::Timeout);
    if (!last) {
      connected = true;
      break;
    }
  }
  if (!connected) return failed(PathStage::Connect, errorText(last));

  const std::string probe = protocol::EncodeProbe(nonce);
  {
    bool finished = false;
    error_code ec;
    asio::async_write(s, asio::buffer(probe), [&](const error_code& e, std::size_t) {
      ec = e;
      finished = true;
    });
    const Waited w = runBounded(io, ctx, deadline, finished, [&] { closeQuietly(s); });
    if (w == Waited::Canceled) return canceled();
    if (w == Waited::TimedOut) return failed(PathStage::NoAnswer);
    if (ec) return failed(PathStage::NoAnswer, errorText(ec));
  }

  std::array<char, protocol::kProbeMaxBytes> buffer{};
  std::size_t have = 0;
  for (;;) {
    const Received r = receiveBounded(io, ctx, deadline, s, asio::buffer(buffer.data() + have, buffer.size() - have));
    if (r.waited == Waited::Canceled) return canceled();
    if (r.waited == Waited::TimedOut) return failed(PathStage::NoAnswer);
    have += r.bytes;
    const std::string_view got(buffer.data(), have);
    switch (judgeStreamReply(got, nonce)) {
      case ReplyVerdict::Ours:
        closeQuietly(s);
        return ProtocolOutcome{.tested = true, .ok = true};
      case ReplyVerdict::Other:
        closeQuietly(s);
        return failed(PathStage::WrongPeer, replyExcerpt(got));
      case ReplyVerdict::Incomplete:
        break;
    }
    if (r.ec == asio::error::eof) return failed(PathStage::NoAnswer);
    if (r.ec) return failed(PathStage::NoAnswer, errorText(r.ec));
  }
}

constexpr int kUDPAttempts = 3;

ProtocolOutcome reachUDP(asio::io_context& io, const Context& ctx, const std::vector<asio::ip::address>& addresses,
                         std::int64_t port, const std::string& nonce, Clock::time_point deadline) {
  udp::socket s(io);
  std::vector<udp::endpoint> endpoints;
  for (const auto& address : addresses) endpoints.emplace_back(address, portOf(port));
  if (auto ec = connectUDP(s, endpoints)) return failed(PathStage::Connect, errorText(ec));

  const std::string probe = protocol::EncodeProbe(nonce);
  // One byte more than any probe answer: a longer datagram shows as too long.
  std::array<char, protocol::kProbeMaxBytes + 1> buffer{};
  std::optional<std::string> foreign;
  for (int attempt = 0; attempt < kUDPAttempts; ++attempt) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto attemptDeadline = now + (deadline - now) / (kUDPAttempts - attempt);
    error_code ec;
    s.send(asio::buffer(probe), 0, ec);
    if (ec) {
      closeQuietly(s);
      return failed(portUnreachable(ec) ? PathStage::Connect : PathStage::NoAnswer, errorText(ec));
    }
    for (;;) {
      const Received r = receiveBounded(io, ctx, attemptDeadline, s, asio::buffer(buffer));
      if (r.waited == Waited::Canceled) return canceled();
      if (r.waited == Waited::TimedOut) break;
      if (portUnreachable(r.ec)) {
        closeQuietly(s);
        return failed(PathStage::Connect, errorText(r.ec));
      }
      if (r.ec && r.ec != asio::error::message_size) {
        closeQuietly(s);
        return failed(PathStage::NoAnswer, errorText(r.ec));
      }
      const std::string_view got(buffer.data(), r.bytes);
      if (!r.ec && judgeDatagramReply(got, nonce) == ReplyVerdict::Ours) {
        closeQuietly(s);
        return ProtocolOutcome{.tested = true, .ok = true};
      }
      // Something else answered; ours may still come (an answer to an
      // earlier test's nonce can arrive late).
      if (!foreign) foreign = replyExcerpt(got);
    }
  }
  closeQuietly(s);
  if (foreign) return failed(PathStage::WrongPeer, *foreign);
  return failed(PathStage::NoAnswer);
}

}  // namespace

LocalFinding probeLocalServer(const Context& ctx, const std::string& host, std::int64_t port, bool tcp, bool udp,
                              std::chrono::milliseconds timeout) {
  LocalFinding out;
  if ((!tcp && !udp) || !validPort(port)) return out;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  auto addresses = lookupAddresses(ctx, host, deadline);
  if (!addresses) return out;
  // The UDP look waits out its whole time when a server is there, so it
  // runs beside the TCP look (on a thread with an io_context of its own)
  // and each has the whole time.
  std::string udpOther;
  const auto lookAtUDP = [&] {
    asio::io_context io;
    return localUDP(io, ctx, *addresses, port, deadline, udpOther);
  };
  std::future<LocalUDP> udpLook;
  if (udp && tcp) {
    try {
      udpLook = std::async(std::launch::async, lookAtUDP);
    } catch (const std::system_error&) {
      // No thread to be had: one after the other, each with half the time.
      asio::io_context io;
      out.tcp = localTCP(io, ctx, *addresses, port, start + timeout / 2, out.otherAddress);
      out.udp = lookAtUDP();
      if (out.otherAddress.empty()) out.otherAddress = udpOther;
      return out;
    }
  }
  if (tcp) {
    asio::io_context io;
    out.tcp = localTCP(io, ctx, *addresses, port, deadline, out.otherAddress);
  }
  if (udp) out.udp = udpLook.valid() ? udpLook.get() : lookAtUDP();
  if (out.otherAddress.empty()) out.otherAddress = udpOther;
  return out;
}

Reachability testReachability(const Context& ctx, const std::string& publicHost, std::int64_t publicPort, bool tcp,
                              bool udp, const std::string& nonce, std::chrono::milliseconds timeout) {
  Reachability out;
  auto everyTested = [&](const ProtocolOutcome& outcome) {
    if (tcp) out.tcp = outcome;
    if (udp) out.udp = outcome;
    return out;
  };
  if (!tcp && !udp) return out;
  if (!validPort(publicPort)) return everyTested(failed(PathStage::Connect, "invalid port"));
  if (!protocol::ValidProbeNonce(nonce)) return everyTested(failed(PathStage::NoAnswer, "invalid probe nonce"));

  auto addresses = lookupAddresses(ctx, publicHost, Clock::now() + timeout);
  if (!addresses) {
    if (ctx.done()) return everyTested(canceled());
    return everyTested(failed(PathStage::Resolve, addresses.error().text()));
  }
  asio::io_context io;
  if (tcp) out.tcp = reachTCP(io, ctx, *addresses, publicPort, nonce, Clock::now() + timeout);
  if (udp) out.udp = reachUDP(io, ctx, *addresses, publicPort, nonce, Clock::now() + timeout);
  return out;
}

}  // namespace quorvel::netcheck
