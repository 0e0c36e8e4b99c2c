/*
 * Runs the TCP and UDP servers that the network checks are tested against, and finds ports that
 * are free or closed. A peer's constructor binds to port 0 so that the system picks a port, starts
 * the first asynchronous operation and only then the thread that runs the io_context. From there
 * on the handlers do the work on that one thread and start the next accept or receive themselves,
 * so connections and buffers need no lock. The destructor stops the io_context and joins the
 * thread before the members go.
 */
#include "netcheck/peers.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "protocol/probe.h"

namespace quorvel::netcheck::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

namespace {
// What the peer sends back for `line` (one probe line or datagram).
std::string replyFor(PeerMode mode, const std::string& line) {
  switch (mode) {
    case PeerMode::Answer:
    case PeerMode::AnswerLater: {
      auto nonce = protocol::ParseProbe(line);
      // An empty reply means that nothing is sent, so input that is no probe line gets silence.
      return nonce ? protocol::EncodeProbeAnswer(*nonce) : std::string();
    }
    case PeerMode::WrongNonce:
      // Well formed but independent of the probe, so a checker must compare nonces and not just
      // the shape of the line.
      return protocol::EncodeProbeAnswer("0123456789abcdef0123456789abcdef");
    case PeerMode::Banner:
      return "SSH-2.0-OpenSSH_9.2\r\n";
    default:
      return {};
  }
}
}  // namespace

bool haveIPv6Loopback() {
  asio::io_context io;
  error_code ec;
  tcp::acceptor a(io);
  a.open(tcp::v6(), ec);
  // Opening a v6 socket can succeed on a machine without ::1, so only the bind settles the
  // question.
  if (!ec) a.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

std::uint16_t closedTCPPort(const std::string& address) {
  asio::io_context io;
  // The acceptor's destructor closes the port on return, which is what makes later connections to
  // it fail.
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(address), 0));
  return a.local_endpoint().port();
}

std::uint16_t closedUDPPort(const std::string& address) {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::make_address(address), 0));
  return s.local_endpoint().port();
}

bool udpPortFree(const std::string& address, std::uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  error_code ec;
  s.open(udp::endpoint(asio::ip::make_address(address), port).protocol(), ec);
  if (!ec) s.bind(udp::endpoint(asio::ip::make_address(address), port), ec);
  return !ec;
}

TCPPeer::TCPPeer(const std::string& address, PeerMode mode)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address(address), 0)), mode_(mode) {
  port_ = acceptor_.local_endpoint().port();
  // Must come before the thread starts: run() returns at once when the io_context has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

TCPPeer::~TCPPeer() {
  // After a successful accept another one is pending, so run() would not return without the stop
  // and join() would hang.
  io_.stop();
  thread_.join();
}

void TCPPeer::accept() {
  acceptor_.async_accept([this](const error_code& ec, tcp::socket s) {
    if (ec) return;
    auto sock = std::make_shared<tcp::socket>(std::move(s));
    // Keeps the socket open after this handler. Without it a Silent peer would close the
    // connection, since no pending operation holds the pointer.
    conns_.push_back(sock);
    auto buf = std::make_shared<std::string>();
    if (mode_ == PeerMode::CloseAtOnce) {
      sock->close();
    } else if (mode_ == PeerMode::Record) {
      // With no completion condition the read goes on until the stream ends or fails, so an error
      // is the normal way to finish and is ignored.
      asio::async_read(*sock, asio::dynamic_buffer(*buf), [this, sock, buf](const error_code&, std::size_t) {
        // A promise can be set only once. Of several connections, the first to end counts, not the
        // first accepted.
        if (!firstSet_) {
          firstSet_ = true;
          first_.set_value(*buf);
        }
      });
    } else if (mode_ != PeerMode::Silent) {
      asio::async_read_until(
          *sock, asio::dynamic_buffer(*buf), '\n', [this, sock, buf](const error_code& ec, std::size_t n) {
            if (ec) return;
            // The buffer may hold bytes beyond the line, and n counts up to and including the line
            // end. The reply lives in a shared pointer because it must outlast the asynchronous
            // write.
            auto reply = std::make_shared<std::string>(replyFor(mode_, buf->substr(0, n)));
            asio::async_write(*sock, asio::buffer(*reply), [sock, reply](const error_code&, std::size_t) {});
          });
    }
    accept();
  });
}

UDPPeer::UDPPeer(const std::string& address, PeerMode mode)
    : socket_(io_, udp::endpoint(asio::ip::make_address(address), 0)), mode_(mode), buffer_(2048, '\0') {
  port_ = socket_.local_endpoint().port();
  receive();
  thread_ = std::thread([this] { io_.run(); });
}

UDPPeer::~UDPPeer() {
  io_.stop();
  thread_.join();
}

void UDPPeer::receive() {
  socket_.async_receive_from(asio::buffer(buffer_), from_, [this](const error_code& ec, std::size_t n) {
    if (ec) return;
    const std::string got = buffer_.substr(0, n);
    if (mode_ == PeerMode::Record && !firstSet_) {
      firstSet_ = true;
      first_.set_value(got);
    }
    // The count moves only in AnswerLater: the first datagram sees 0 and is skipped, the second
    // sees 1 and is answered.
    const bool skip = mode_ == PeerMode::AnswerLater && probesSeen_++ == 0;
    const std::string reply = skip ? std::string() : replyFor(mode_, got);
    error_code ignored;
    if (!reply.empty()) socket_.send_to(asio::buffer(reply), from_, 0, ignored);
    receive();
  });
}

}  // namespace quorvel::netcheck::testing
