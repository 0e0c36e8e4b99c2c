/*
 * Runs the server binary as a child with pipes on its standard input and output and, unless told
 * otherwise, a temporary file on its standard error. Standard output goes through one buffer, so
 * started() takes the first line not yet read and has to come before a test's own calls of line().
 * wait() and running() reap the child and note it in exited_, which signal() and the destructor
 * check before they use the pid.
 */
#include "program.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace quorvel::server::test {

ServerProcess::ServerProcess(Options o) {
  int in[2], out[2];
  // Close-on-exec drops the child's spare pipe ends at execv, while the dup2 copies on 0 and 1
  // stay open. Otherwise the child would hold the write end of its own input and never see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
  int logFd = -1;
  if (o.keepLog) {
    std::string tmpl = "/tmp/quorvel-server-log-XXXXXX";
    // mkstemp fills in the X's in place, so tmpl then holds the real path.
    logFd = ::mkstemp(tmpl.data());
    if (logFd >= 0) logPath_ = tmpl;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    if (o.fileLimit > 0) {
      rlimit rl{o.fileLimit, o.fileLimit};
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (logFd >= 0) ::dup2(logFd, 2);
    std::string bin = QUORVEL_SERVER_BIN;
    std::vector<char*> argv{bin.data()};
    for (auto& a : o.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (logFd >= 0) ::close(logFd);
  stdin_ = in[1];
  stdout_ = out[0];
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdin_ >= 0) ::close(stdin_);
  if (stdout_ >= 0) ::close(stdout_);
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

void ServerProcess::write(const std::string& s) {
  if (stdin_ >= 0) (void)::write(stdin_, s.data(), s.size());
}

void ServerProcess::closeStdin() {
  if (stdin_ >= 0) ::close(stdin_);
  // With -1 a later write() does nothing and the destructor does not close the descriptor twice.
  stdin_ = -1;
}

std::optional<std::string> ServerProcess::line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer comes before the clock, as one read may bring several lines: after "a\nb\n" this
    // call returns "a" and the next one "b" without polling.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string l = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return l;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char b[4096];
    const ssize_t n = ::read(stdout_, b, sizeof b);
    if (n <= 0) return std::nullopt;
    buf_.append(b, static_cast<std::size_t>(n));
  }
}

const nlohmann::json& ServerProcess::started() {
  if (!started_) {
    auto l = line();
    nlohmann::json j = l ? nlohmann::json::parse(*l, nullptr, false) : nlohmann::json();
    // A failure is stored as null too, so later calls do not wait again.
    started_ = j.is_object() && j.value("event", "") == "started" ? j : nlohmann::json();
  }
  return *started_;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0 && !exited_) ::kill(pid_, sig);
}

int ServerProcess::wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // The status can be collected once: if running() or an earlier wait() reaped the child, this
    // ends with -1 at the limit. Exit code 3 gives 3, death by SIGKILL (9) gives 137.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

bool ServerProcess::running() {
  if (exited_ || pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

std::string ServerProcess::log() const {
  std::ifstream in(logPath_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int ServerProcess::openDescriptors() const {
  const std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and "..", which are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

long ServerProcess::peakResidentKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

CommandResult runCommand(const std::vector<std::string>& args, const std::string& input) {
  using namespace std::chrono_literals;
  ServerProcess p(args);
  p.write(input);
  p.closeStdin();
  CommandResult r;
  while (auto l = p.line(60s)) r.out += *l + "\n";
  // Output is drained before this wait, since a child blocked on a full pipe could not exit; the
  // log is read last, when it is complete.
  r.status = p.wait(60s);
  r.err = p.log();
  return r;
}

}  // namespace quorvel::server::test
