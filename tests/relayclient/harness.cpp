#include "harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace quorvel::relayclient::testing {

void EventLog::add(TCPRelayEvent e) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  cv_.notify_all();
}

EmitFunc EventLog::emitter() {
  return [this](TCPRelayEvent e) { add(std::move(e)); };
}

std::vector<TCPRelayEvent> EventLog::snapshot() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool EventLog::waitFor(const std::function<bool(const std::vector<TCPRelayEvent>&)>& pred,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool EventLog::waitForType(RelayEventType type, std::size_t count, std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<TCPRelayEvent>& evs) {
        std::size_t n = 0;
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
  doneFuture_ = done_.get_future().share();
}

ServedSession::~ServedSession() {
  cancel();
  if (runner_.joinable()) runner_.join();
}

bool ServedSession::start() {
  std::promise<std::string> registered;
  auto registeredFuture = registered.get_future();
  runner_ = std::thread([this, &registered] {
    auto dialed = Session::DialAuthenticated(ctx, "relay-token", nullptr, opts_.timeout, server_.url());
    if (!dialed || !dialed->session) {
      registered.set_value(dialed ? "refused: " + dialed->response.Type : dialed.error().text());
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
    registered.set_value("");
    RelayOptions relay = opts_.relay;
    relay.ProtocolMode = opts_.mode;
    relay.LocalHost = opts_.localHost;
    relay.LocalPort = opts_.localPort;
    auto served = session_->ServeRelay(ctx, events.emitter(), relay, opts_.seams);
    session_->Close();
    session_.reset();  // waits for the session's remaining tasks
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
  conn->sendControl("relay_registered", reg->RequestID,
                    protocol::RelayRegisteredPayload{7, "relay.test", 20001, opts_.mode});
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

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

// ---- local TCP server ----------------------------------------------------------

LocalTCPServer::LocalTCPServer(Mode mode, const std::string& address) : mode_(mode) {
  bool v6 = address.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (mode == Mode::NeverRead) {
    int small = 4096;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("bind " + address);
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd p{listenFd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        if (stopping_) return;
        continue;
      }
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        clients_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
      }
      ++accepted_;
      cv_.notify_all();
    }
  });
}

void LocalTCPServer::serve(int fd) {
  if (mode_ == Mode::CloseAtOnce) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  if (mode_ == Mode::NeverRead) return;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (stopping_) return;
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
}

void LocalTCPServer::closeClients() {
  std::lock_guard lock(mu_);
  for (int& fd : clients_) {
    if (fd < 0) continue;
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    fd = -1;
  }
}

bool LocalTCPServer::waitAccepted(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_.load() >= n; });
}

LocalTCPServer::~LocalTCPServer() {
  stopping_ = true;
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
    for (int fd : clients_) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  for (auto& t : threads) t.join();
  for (int fd : clients_) {
    if (fd >= 0) ::close(fd);
  }
  ::close(listenFd_);
}

std::string serverFrame(bool fin, int opcode, const std::string& payload, int rsv, bool masked) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  const std::uint8_t maskBit = masked ? 0x80 : 0;
  const auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  if (masked) f += std::string(4, '\0');  // an all-zero key leaves the payload as it is
  return f + payload;
}

}  // namespace quorvel::relayclient::testing
