/*
 * Carries one request line and one answer line per connection over a Unix stream socket in the
 * data folder. On the server side start() prepares folder and socket and launches the accept
 * thread, which checks each peer's user and hands it to a thread that reads the line, runs the
 * handler and writes the answer. These threads and stop() share the connection list and the
 * stopped flag under one mutex. On the client side askControlSocket connects, checks who listens,
 * then uses the same line helpers.
 */
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "host_cli/control_socket.h"

namespace quorvel::host_cli {

namespace {

namespace fs = std::filesystem;

// Connections answered at once; more are closed unanswered.
constexpr int kMaxConnections = 8;
// How long a client may take to send its request line.
constexpr int kRequestTimeoutMs = 10000;
// How long a client may take to read the answer.
constexpr int kAnswerTimeoutMs = 10000;

std::string sysError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// sun_path is a fixed array (108 bytes on Linux) and the copy includes the terminating zero, so a
// path of 107 bytes still fits and one of 108 is refused; cutting it short would name a different
// socket.
Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) {
    return fail("the data folder's path is too long for its control socket (" + p + ")");
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The kernel records these credentials, so the other end cannot choose them. Both sides use this:
// the accept loop on its clients, askControlSocket on the listener. A failed or short lookup
// counts as a stranger.
bool peerIsUs(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

// Reads up to the first newline, waiting at most until `deadline`. None on
// end of stream, time-out, error, or a line longer than MaxControlLine.
std::optional<std::string> readLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Whole milliseconds only: with 0.4 ms left the count is 0 and the wait ends here. poll must
    // not get a negative time-out, which would mean waiting forever.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
    line.append(buf, nl ? static_cast<std::size_t>(nl - buf) : static_cast<std::size_t>(n));
    // Checked after each chunk, so a sender that never ends its line cannot grow the buffer
    // without bound. Exactly 262144 bytes still pass.
    if (line.size() > MaxControlLine) return std::nullopt;
    if (nl) return line;
  }
}

bool writeAll(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    // Without MSG_NOSIGNAL a client that hung up could end the whole process with SIGPIPE.
    // MSG_DONTWAIT makes send take what fits now rather than block past the deadline; the rest
    // goes through poll again.
    const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::chrono::steady_clock::time_point after(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace

// Conn entries live in a std::list because each serving thread keeps a pointer to its own entry;
// splicing and swapping lists move nodes without changing their addresses.
struct ControlServer::Impl {
  struct Conn {
    std::thread thread;
    int fd = -1;  // -1 once the connection closed it; guarded by m
    bool done = false;
  };

  fs::path path;
  Handler handler;
  int listenFd = -1;
  int wakeFd = -1;
  std::thread acceptor;
  std::mutex m;
  std::list<Conn> conns;
  bool stopped = false;

  ~Impl() {
    if (listenFd >= 0) ::close(listenFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      const int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // stop() writes to wakeFd and nothing reads it back, so it stays readable and ends the loop
      // even when clients are waiting too.
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        // Out of descriptors, say: wait a moment rather than spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!peerIsUs(fd)) {
        ::close(fd);
        continue;
      }
      // Finished threads are taken out under the lock, so they don't count towards the limit of 8,
      // and joined after it is released.
      std::list<Conn> finished;
      {
        std::lock_guard<std::mutex> g(m);
        for (auto it = conns.begin(); it != conns.end();) {
          auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), conns, it);
          it = next;
        }
        if (static_cast<int>(conns.size()) >= kMaxConnections || stopped) {
          ::close(fd);
        } else {
          conns.emplace_back();
          Conn* c = &conns.back();
          c->fd = fd;
          c->thread = std::thread([this, c] { serve(c); });
        }
      }
      for (Conn& done : finished) done.thread.join();
    }
  }

  void serve(Conn* c) {
    int fd;
    {
      std::lock_guard<std::mutex> g(m);
      fd = c->fd;
    }
    if (auto line = readLine(fd, after(kRequestTimeoutMs))) {
      const std::string answer = handler(*line) + "\n";
      // A sign-in's request carries the password: not left in freed memory.
      ::explicit_bzero(line->data(), line->size());
      (void)writeAll(fd, answer, after(kAnswerTimeoutMs));
    }
    // Closing and clearing fd happen in one hold of the lock, so stop() never shuts down a
    // descriptor number that has been closed and perhaps reused. Once done is set, the thread may
    // be joined.
    std::lock_guard<std::mutex> g(m);
    ::close(c->fd);
    c->fd = -1;
    c->done = true;
  }
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlServer::~ControlServer() {
  stop();
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const fs::path& dir, Handler handler) {
  auto impl = std::make_unique<Impl>();
  impl->path = dir / ControlSocketName;
  impl->handler = std::move(handler);
  auto addr = socketAddress(impl->path);
  if (!addr) return fail(addr.error());

  // The folder holds the saved login too: nobody else may even look in.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(sysError("stat " + dir.string(), errno));
  if (st.st_uid != ::geteuid()) return fail("the data folder " + dir.string() + " belongs to another user");
  // Mode 0755 & 077 gives 055, so group and others have some access and the folder is narrowed to
  // 0700; a folder already at 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(sysError("chmod " + dir.string(), errno));
  }
  // A socket left by a copy that ended without removing it; we hold the
  // folder's lock, so nobody listens there. Anything else by that name is
  // not ours to delete.
  if (::lstat(impl->path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(impl->path.string() + " exists and is not a socket");
    if (::unlink(impl->path.c_str()) != 0) return fail(sysError("remove " + impl->path.string(), errno));
  }

  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return fail(sysError("socket", errno));
  if (::bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return fail(sysError("bind " + impl->path.string(), errno));
  }
  // The mode is set before listen: until then a connect is refused, so nobody gets in under the
  // mode bind left.
  if (::chmod(impl->path.c_str(), 0600) != 0 || ::listen(impl->listenFd, 16) != 0) {
    const int err = errno;
    ::unlink(impl->path.c_str());
    return fail(sysError("listen on " + impl->path.string(), err));
  }
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) {
    const int err = errno;
    ::unlink(impl->path.c_str());
    return fail(sysError("eventfd", err));
  }
  // The bare pointer stays valid when impl is moved below, as only its ownership changes hands;
  // stop() joins the thread before the object is destroyed.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(impl)));
}

void ControlServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  const std::uint64_t one = 1;
  (void)!::write(impl_->wakeFd, &one, sizeof one);
  // Joined before the list is taken, so no connection can be added after the swap.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  ::unlink(impl_->path.c_str());
  std::list<Impl::Conn> all;
  {
    std::lock_guard<std::mutex> g(impl_->m);
    // A client that keeps its request to itself is cut off; one being
    // answered finishes its answer.
    for (auto& c : impl_->conns) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RD);
    }
    all.swap(impl_->conns);
  }
  // Joined without the lock, which each serving thread needs to mark itself done; holding it here
  // would deadlock.
  for (auto& c : all) c.thread.join();
}

Result<std::optional<std::string>> askControlSocket(const fs::path& dir, const std::string& request,
                                                    std::chrono::milliseconds timeout) {
  const fs::path path = dir / ControlSocketName;
  auto addr = socketAddress(path);
  if (!addr) return fail(addr.error());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<std::string>();
    return fail(sysError("connect to " + path.string(), errno));
  }
  // Checked before anything is sent, since a request may carry a password.
  if (!peerIsUs(fd)) return fail(path.string() + " is served by another user");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (request.size() > MaxControlLine || !writeAll(fd, request + "\n", deadline)) {
    return fail("could not send the request to the running copy");
  }
  auto answer = readLine(fd, deadline);
  if (!answer) return fail("the running copy gave no answer");
  return answer;
}

}  // namespace quorvel::host_cli
