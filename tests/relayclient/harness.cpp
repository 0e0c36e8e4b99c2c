/*
 * Runs both ends of a relay session in one process, so that a test can act as the relay server and
 * as the local game server and then check the events and bytes that came through. ServedSession
 * runs the client on its own thread while the test's thread answers the handshake through `conn`;
 * start() has to succeed before a test sends traffic. The local servers keep their sockets on a
 * private event loop thread and pass results to the test through a mutex and a condition variable.
 * Destructors stop that background work and join its thread before the members it uses go away.
 */
#include "harness.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <ostream>
#include <stdexcept>

#include "base/platform_text.h"

namespace quorvel::relayclient {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TCPRelayEvent. Zero and empty fields are left out.
void PrintTo(const TCPRelayEvent& e, std::ostream* out) {
  *out << "{" << e.Type << " " << e.RelayID << "/" << e.StreamID;
  if (e.Bytes) *out << " bytes=" << e.Bytes;
  if (!e.Reason.empty()) *out << " reason=" << e.Reason;
  if (!e.Error.empty()) *out << " error=" << e.Error;
  if (!e.SourceAddress.empty() || e.SourcePort) *out << " from=" << e.SourceAddress << ":" << e.SourcePort;
  *out << "}";
}
}  // namespace quorvel::relayclient

namespace quorvel::relayclient::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

void EventLog::add(TCPRelayEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Notified after the lock is released, so a woken waiter does not block on it again at once.
  cv_.notify_all();
}

EmitFunc EventLog::emitter() {
  // The function keeps a bare pointer to this log, so the log has to outlive whoever emits into
  // it.
  return [this](TCPRelayEvent e) { add(std::move(e)); };
}

std::vector<TCPRelayEvent> EventLog::snapshot() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool EventLog::waitFor(const std::function<bool(const std::vector<TCPRelayEvent>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // `pred` runs with mu_ held and gets the live list, so it must not call back into this log: the
  // mutex is not recursive and the call would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool EventLog::waitForType(RelayEventType type, std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<TCPRelayEvent>& evs) {
        std::size_t n = 0;
        // The whole list is recounted on each wake-up, so events that came before the call count
        // too, and a count of 0 succeeds at once.
        for (const auto& e : evs) n += e.Type == type;
        return n >= count;
      },
      timeout);
}

std::size_t EventLog::count(RelayEventType type) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.Type == type;
  return n;
}

ServedSession::ServedSession(FakeRelayServer& server) : ServedSession(server, Options{}) {}

ServedSession::ServedSession(FakeRelayServer& server, Options opts) : server_(server), opts_(std::move(opts)) {
  auto c = Context::withCancel(Context::background());
  ctx = c.ctx;
  cancel = c.cancel;
  // A shared future lets result() be called repeatedly; a plain one would give its value up once.
  doneFuture_ = done_.get_future().share();
}

ServedSession::~ServedSession() {
  // Cancelling first is what makes ServeRelay return; a join without it could wait for as long as
  // the session runs. If start() was never called there is no thread to join.
  cancel();
  if (runner_.joinable()) runner_.join();
}

// The client's calls block until the server answers, so they run on runner_ while this thread
// plays the server. `registered` carries the outcome back: an empty string for success, otherwise
// the reason.
bool ServedSession::start() {
  std::promise<std::string> registered;
  auto registeredFuture = registered.get_future();
  runner_ = std::thread([this, &registered] {
    auto dialed = Session::DialAuthenticated(ctx, "relay-token", nullptr, opts_.timeout, server_.url());
    if (!dialed || !dialed->session) {
      registered.set_value(dialed ? "refused: " + dialed->response.Type : dialed.error().text());
      // done_ is set on the early exits too, so that result() reports a failure instead of running
      // into its time-out.
      done_.set_value(fail("not started"));
      return;
    }
    session_ = std::move(dialed->session);
    auto reg = session_->RegisterRelay("", opts_.localHost, opts_.localPort, opts_.mode, 0);
    if (!reg || reg->Type != "relay_registered") {
      registered.set_value(reg ? "register answer " + reg->Type : reg.error().text());
      done_.set_value(fail("not registered"));
      return;
    }
    // Reported before serving begins, because ServeRelay does not return until the run is over and
    // start() would wait for it in vain.
    registered.set_value("");
    RelayOptions relay = opts_.relay;
    relay.ServerExtensions = opts_.extensions;
    relay.ProtocolMode = opts_.mode;
    relay.LocalHost = opts_.localHost;
    relay.LocalPort = opts_.localPort;
    auto served = session_->ServeRelay(ctx, events.emitter(), relay, opts_.seams);
    session_->Close();
    session_.reset();  // waits for the session's remaining tasks
    // Set last, so a test that has its result knows that the session is already closed and
    // destroyed.
    done_.set_value(served);
  });
  conn = server_.accept();
  if (!conn) {
    failure = "no connection";
    return false;
  }
  auto auth = conn->expectControl("auth");
  if (!auth) {
    failure = auth.error().text();
    return false;
  }
  conn->sendControl("auth_ok", auth->RequestID, protocol::AuthOKPayload{.AccountID = "acc", .ExpiresAt = 0});
  auto reg = conn->expectControl("relay_register");
  if (!reg) {
    failure = reg.error().text();
    return false;
  }
  // Tests put this same relay ID, 7, into the messages and data they send afterwards.
  conn->sendControl("relay_registered", reg->RequestID,
                    protocol::RelayRegisteredPayload{7, "relay.test", 20001, opts_.mode, opts_.extensions});
  if (registeredFuture.wait_for(10s) != std::future_status::ready) {
    failure = "registration did not finish";
    return false;
  }
  failure = registeredFuture.get();
  return failure.empty();
}

std::optional<Status> ServedSession::result(std::chrono::milliseconds timeout) {
  if (doneFuture_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return doneFuture_.get();
}

// The old value is read in the initializer list, before the body overwrites it. The name is kept
// as a pointer, so it must outlive the object; a string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name), old_(getEnv(name)) {
  (void)setEnv(name, value);
}

ScopedEnv::~ScopedEnv() {
  (void)setEnv(name_, old_);
}

// ---- local TCP server ----------------------------------------------------------

// Every socket of a local server is used on its own event loop thread; the
// test's thread reaches them through `runThere`.
struct LocalTCPServer::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while no operation is pending; the destructors give it up to let
  // the thread end.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  // Holds the sockets open even when no read refers to them, as with NeverRead. Entries stay until
  // the destructor, so a connection's index does not change.
  std::vector<std::shared_ptr<tcp::socket>> clients;
  Mode mode = Mode::Echo;
  std::function<void()> onAccepted;
  // Record: bytes of connection `index`, or its end (empty, ended).
  std::function<void(int index, std::string bytes, bool ended)> onReceived;
  std::thread thread;

  void acceptNext();
  void record(std::shared_ptr<tcp::socket> sock, int index, std::shared_ptr<std::vector<char>> buf);
  // Blocks until `fn` has run on the loop thread. Calling it from that thread would wait for
  // itself forever.
  void runThere(std::function<void()> fn) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

// Writes back what it reads until the connection ends.
void echo(std::shared_ptr<tcp::socket> sock, std::shared_ptr<std::vector<char>> buf) {
  sock->async_read_some(asio::buffer(*buf), [sock, buf](const error_code& ec, std::size_t n) {
    if (ec) return;
    // The next read starts after the whole write is done, so the shared buffer is not overwritten
    // while it is being sent and the order of bytes holds.
    asio::async_write(*sock, asio::buffer(buf->data(), n), [sock, buf](const error_code& wec, std::size_t) {
      if (!wec) echo(sock, buf);
    });
  });
}

}  // namespace

void LocalTCPServer::Impl::record(std::shared_ptr<tcp::socket> sock, int index,
                                  std::shared_ptr<std::vector<char>> buf) {
  sock->async_read_some(asio::buffer(*buf), [this, sock, index, buf](const error_code& ec, std::size_t n) {
    if (ec) {
      // Both the peer's end and a close on this side arrive here as an error, and both count as
      // the end of the connection.
      onReceived(index, {}, true);
      return;
    }
    onReceived(index, std::string(buf->data(), n), false);
    record(sock, index, buf);
  });
}

void LocalTCPServer::Impl::acceptNext() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket sock) {
    if (ec) return;  // closed
    auto client = std::make_shared<tcp::socket>(std::move(sock));
    clients.push_back(client);
    if (mode == Mode::CloseAtOnce) {
      error_code ignored;
      client->shutdown(tcp::socket::shutdown_both, ignored);
    } else if (mode == Mode::Echo) {
      echo(client, std::make_shared<std::vector<char>>(65536));
    } else if (mode == Mode::Record) {
      record(client, static_cast<int>(clients.size()) - 1, std::make_shared<std::vector<char>>(65536));
    }
    // Called once the socket is in `clients`, so closeClients() after a successful waitAccepted()
    // reaches that connection.
    onAccepted();
    acceptNext();
  });
}

LocalTCPServer::LocalTCPServer(Mode mode, const std::string& address) : impl_(std::make_unique<Impl>()) {
  const tcp::endpoint at(asio::ip::make_address(address), 0);
  auto& acceptor = impl_->acceptor;
  // The first step that fails leaves its error in `ec`, the later ones are skipped, and the throw
  // reports that error.
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Accepted connections take the small buffer over from the listener.
  if (!ec && mode == Mode::NeverRead) acceptor.set_option(asio::socket_base::receive_buffer_size(4096), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(16, ec);
  if (ec) throw std::runtime_error("bind " + address + ": " + ec.message());
  // The bind asked for port 0, so the system chose one; it is read back here for port().
  port_ = acceptor.local_endpoint().port();
  impl_->mode = mode;
  impl_->onAccepted = [this] {
    {
      std::lock_guard lock(mu_);
      ++accepted_;
    }
    cv_.notify_all();
  };
  impl_->onReceived = [this](int index, std::string bytes, bool end) {
    {
      std::lock_guard lock(mu_);
      // Connections may send in another order than they were accepted. If index 2 is heard first,
      // both lists grow to 3, with 0 and 1 empty and not ended.
      if (received_.size() <= static_cast<std::size_t>(index)) {
        received_.resize(index + 1);
        ended_.resize(index + 1);
      }
      received_[index] += bytes;
      if (end) ended_[index] = true;
    }
    cv_.notify_all();
  };
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->acceptNext(); });
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void LocalTCPServer::closeClients() {
  impl_->runThere([this] {
    for (auto& c : impl_->clients) {
      error_code ignored;
      // With a linger time of zero, close sends a reset instead of an orderly end.
      c->set_option(asio::socket_base::linger(true, 0), ignored);
      c->close(ignored);
    }
  });
}

bool LocalTCPServer::waitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // accepted_ is atomic for accepted(), but it is raised under mu_ so that this wait cannot miss
  // the change between its check and its sleep.
  return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

std::string LocalTCPServer::waitReceived(int index, std::size_t bytes, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  const auto i = static_cast<std::size_t>(index);
  cv_.wait_for(lock, timeout, [&] {
    if (i >= received_.size()) return false;
    return bytes == 0 ? ended_[i] : received_[i].size() >= bytes;
  });
  // A time-out is not reported separately: the caller gets what has arrived, or an empty string
  // for a connection not heard from, and has to compare it.
  return i < received_.size() ? received_[i] : std::string();
}

bool LocalTCPServer::ended(int index) const {
  std::lock_guard lock(mu_);
  const auto i = static_cast<std::size_t>(index);
  return i < ended_.size() && ended_[i];
}

LocalTCPServer::~LocalTCPServer() {
  impl_->runThere([this] {
    error_code ignored;
    // Closing makes the pending accept and reads complete with an error, so they start no new
    // ones. With the work guard gone as well, run() returns and the join below can finish.
    impl_->acceptor.close(ignored);
    for (auto& c : impl_->clients) {
      c->shutdown(tcp::socket::shutdown_both, ignored);
      c->close(ignored);
    }
    impl_->clients.clear();
  });
  impl_->work.reset();
  impl_->thread.join();
}

// ---- local UDP server ----------------------------------------------------------

struct LocalUDPServer::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  udp::socket sock{ioc};
  asio::steady_timer pausing{ioc};
  // One sender and one buffer are enough because a single receive is in flight at a time.
  udp::endpoint from;
  std::vector<char> buf = std::vector<char>(65536);
  std::thread thread;
};

LocalUDPServer::LocalUDPServer(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  const udp::endpoint at(asio::ip::address_v4::loopback(), port);
  error_code ec;
  impl_->sock.open(at.protocol(), ec);
  if (!ec) impl_->sock.bind(at, ec);
  // Thrown before the thread starts, so onceFree() can simply try again.
  if (ec) throw std::runtime_error("udp bind: " + ec.message());
  port_ = impl_->sock.local_endpoint().port();
  asio::post(impl_->ioc, [this] { receive(); });
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

LocalUDPServer::~LocalUDPServer() {
  asio::post(impl_->ioc, [this] {
    error_code ignored;
    impl_->sock.close(ignored);
    impl_->pausing.cancel();
  });
  impl_->work.reset();
  impl_->thread.join();
}

std::unique_ptr<LocalUDPServer> LocalUDPServer::onceFree(std::uint16_t port) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    try {
      return std::make_unique<LocalUDPServer>(port);
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(20ms);
    }
  }
  return nullptr;
}

void LocalUDPServer::receive() {
  // Checked before a receive starts; while it is set, a 5 ms timer asks again and the loop thread
  // stays free for sendTo().
  if (paused_) {
    impl_->pausing.expires_after(5ms);
    impl_->pausing.async_wait([this](const error_code& ec) {
      if (!ec) receive();
    });
    return;
  }
  impl_->sock.async_receive_from(asio::buffer(impl_->buf), impl_->from, [this](const error_code& ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !impl_->sock.is_open()) return;
    if (!ec) {
      {
        std::lock_guard lock(mu_);
        got_.push_back({impl_->from.port(), std::string(impl_->buf.data(), n)});
      }
      cv_.notify_all();
    }
    // Reached after other receive errors too: nothing is recorded and the loop goes on.
    receive();
  });
}

bool LocalUDPServer::waitFor(const std::string& data, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Passing on the remaining time keeps the whole search within `timeout`, however many other
    // datagrams come. Those are taken off the queue and lost to a later next().
    auto d = next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    if (d && d->data == data) return true;
  }
  return false;
}

std::optional<LocalUDPServer::Datagram> LocalUDPServer::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return !got_.empty(); })) return std::nullopt;
  auto d = std::move(got_.front());
  got_.pop_front();
  return d;
}

void LocalUDPServer::sendTo(std::uint16_t port, const std::string& data) {
  std::promise<void> sent;
  asio::post(impl_->ioc, [&] {
    error_code ignored;
    // Sent from the receiving socket, so the datagram comes from port(), the address the peer
    // already talks to.
    impl_->sock.send_to(asio::buffer(data), udp::endpoint(asio::ip::address_v4::loopback(), port), 0, ignored);
    sent.set_value();
  });
  sent.get_future().wait();
}

std::string serverFrame(bool fin, int opcode, const std::string& payload, int rsv, bool masked) {
  std::string f;
  // `rsv` is or-ed in unshifted, so it must already sit in its bits: 0x40 sets RSV1. A final text
  // frame (opcode 1) starts with 0x81.
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    // 126 announces a two-byte length, high byte first: 300 bytes give 126, 0x01, 0x2C.
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    // 127 announces eight bytes, high byte first: 65536 gives 0 0 0 0 0 1 0 0. The cast to 64 bits
    // keeps the shift by 56 defined where size_t is narrower.
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  if (masked) f += std::string(4, '\0');  // an all-zero key leaves the payload as it is
  return f + payload;
}

}  // namespace quorvel::relayclient::testing
