// The process on Linux: its open files limit, its arguments, the terminal a
// password is asked on, and the signals that end the headless host.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "shell/shell.h"

namespace quorvel::shell {

namespace {

// A line typed on the terminal longer than this is not an answer.
constexpr std::size_t MaxTerminalLine = 4096;

// The terminal's settings while the password is typed without echo, put
// back by a signal that ends the program meanwhile.
int gTtyFd = -1;
termios gTtySaved{};

void restoreTtyAndReraise(int sig) {
  if (gTtyFd >= 0) ::tcsetattr(gTtyFd, TCSAFLUSH, &gTtySaved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// One line from `fd` without its newline; none at end of input or when too long.
std::optional<std::string> readFdLine(int fd, std::size_t maxLength) {
  std::string line;
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') break;
    if (line.size() >= maxLength) return std::nullopt;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void writeFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class SignalStops final : public StopEvents {
 public:
  SignalStops() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  std::string wait() override {
    int sig = 0;
    while (sigwait(&signals_, &sig) != 0) {
    }
    return sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP";
  }
  void release() override { pthread_sigmask(SIG_UNBLOCK, &signals_, nullptr); }

 private:
  sigset_t signals_;
};

}  // namespace

void prepareProcess() {}

// Each failure to open a descriptor would look like an unreachable local
// server. The hard limit is ours to take.
void raiseOpenFilesLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

Result<std::string> askTerminal(const char* prompt, bool secret) {
  const int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail("no terminal to ask on");
  writeFd(fd, prompt);
  termios saved{};
  const bool noEcho = secret && ::tcgetattr(fd, &saved) == 0;
  struct sigaction old[3]{};
  const int sigs[3] = {SIGINT, SIGTERM, SIGHUP};
  if (noEcho) {
    gTtyFd = fd;
    gTtySaved = saved;
    struct sigaction sa {};
    sa.sa_handler = restoreTtyAndReraise;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &sa, &old[i]);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = readFdLine(fd, MaxTerminalLine);
  if (noEcho) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    for (int i = 0; i < 3; ++i) ::sigaction(sigs[i], &old[i], nullptr);
    gTtyFd = -1;
  }
  ::close(fd);
  if (!line) return fail("no answer was typed");
  return *line;
}

std::optional<std::string> readStandardInputLine(std::size_t maxLength) {
  return readFdLine(STDIN_FILENO, maxLength);
}

void wipe(std::string& secret) {
  if (!secret.empty()) ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

std::unique_ptr<StopEvents> StopEvents::listen() {
  return std::make_unique<SignalStops>();
}

}  // namespace quorvel::shell
