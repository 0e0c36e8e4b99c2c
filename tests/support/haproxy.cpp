#include "support/haproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::testsupport {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollStep = 10ms;
// Applies to each attempt: a haproxy that runs but never accepts holds the constructor for about 3
// x 10 s, plus up to 5 s for each stop.
constexpr auto kStartBound = 10s;
constexpr auto kStopBound = 5s;
constexpr int kStartAttempts = 3;

// A file that cannot be opened reads as an empty string, so callers see no output instead of an
// error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port on 127.0.0.1 that nothing listens on now. haproxy binds it a moment
// later; when another process took it meanwhile, haproxy fails to start and
// is started again on another port.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("haproxy harness: socket: ") + std::strerror(errno));
  // Port 0 lets the kernel choose; getsockname then reads the choice back into the same struct.
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // Saved first because close may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("haproxy harness: bind: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

// A refused connection is the normal answer while haproxy is still loading, so every failure is
// just false.
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::string config(std::uint16_t port, std::uint16_t backendPort) {
  // One line per connection on standard output, with the endpoints taken
  // from the header; "dontlognull" leaves out the start-up check's empty
  // connection.
  std::ostringstream out;
  // "format raw" logs the bare message without a syslog prefix, which lets waitForLine compare
  // whole lines. "accept-proxy" makes haproxy expect a PROXY protocol header at the start of each
  // connection.
  out << "global\n"
         "  log stdout format raw local0\n"
         "  maxconn 64\n"
         "  nbthread 1\n"
         "defaults\n"
         "  mode tcp\n"
         "  log global\n"
         "  option dontlognull\n"
         "  timeout connect 5s\n"
         "  timeout client 30s\n"
         "  timeout server 30s\n"
         "frontend players\n"
         "  bind 127.0.0.1:"
      << port
      << " accept-proxy\n"
         "  log-format \"%ci:%cp %fi:%fp\"\n"
         "  default_backend game\n"
         "backend game\n"
         "  server local 127.0.0.1:"
      << backendPort << "\n";
  return out.str();
}

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

bool HAProxy::Available() {
  return ::access(Path, X_OK) == 0;
}

HAProxy::HAProxy(std::uint16_t backendPort) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so afterwards pattern holds the real directory
  // name.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvel-haproxy-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    throw std::runtime_error(std::string("haproxy harness: mkdtemp: ") + std::strerror(errno));
  }
  dir_ = pattern;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (start(backendPort)) return;
  }
  // Must be read before the directory goes; it covers the last attempt only, as each start
  // truncates both files.
  const std::string output = errors();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
  throw std::runtime_error("haproxy did not start:\n" + output);
}

HAProxy::~HAProxy() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// Returns false when another attempt may help; throws when the process cannot be spawned at all.
bool HAProxy::start(std::uint16_t backendPort) {
  port_ = freePort();
  const std::string cfg = dir_ + "/haproxy.cfg";
  const std::string log = dir_ + "/stdout";
  const std::string err = dir_ + "/stderr";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // haproxy opens it.
  std::ofstream(cfg) << config(port_, backendPort);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The test's own sockets stay out of haproxy: an inherited connection
  // would not end when the test closes it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string program = Path;
  std::string fileFlag = "-f";
  // Keeps haproxy in the foreground, so pid_ stays the process that waitpid and kill act on.
  std::string foreground = "-db";
  char* argv[] = {program.data(), fileFlag.data(), const_cast<char*>(cfg.c_str()), foreground.data(), nullptr};
  const int spawned = ::posix_spawn(&pid_, Path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error(std::string("haproxy harness: posix_spawn: ") + std::strerror(spawned));
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is already reaped, and its number may be reused, so stop must not signal it.
      pid_ = -1;
      return false;  // its output says why; perhaps the port was taken
    }
    if (accepts(port_)) return true;
    std::this_thread::sleep_for(kPollStep);
  }
  // Still running but not accepting: it has to end before the next attempt overwrites pid_.
  stop();
  return false;
}

void HAProxy::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  int status = 0;
  // Zero means the child is still running; its pid or an error ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  pid_ = -1;
}

bool HAProxy::waitForLine(const std::string& line, std::chrono::milliseconds bound) const {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    for (const auto& logged : lines()) {
      if (logged == line) return true;
    }
    // Checked after the search, so even a zero bound looks at the log once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollStep);
  }
}

std::vector<std::string> HAProxy::lines() const {
  return splitLines(readFile(dir_ + "/stdout"));
}

std::string HAProxy::errors() const {
  return readFile(dir_ + "/stderr") + readFile(dir_ + "/stdout");
}

}  // namespace quorvel::testsupport
