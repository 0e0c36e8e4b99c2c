// Starting programs on Linux: fork twice and exec, so that the program is
// not our child; folders open through xdg-open.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "app_logs/open_folder.h"

extern char** environ;

namespace quorvel::app_logs {

namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path: as given when it names a path, else the first match in
// PATH (or the system's default search path).
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (isExecutableFile(program)) return program;
    return fail("exec: \"" + program + "\": not an executable file");
  }
  const char* env = std::getenv("PATH");
  std::string_view search = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return fail("exec: \"" + program + "\": executable file not found in $PATH");
}

// Runs in the forked children, where only async-signal-safe calls are allowed.
[[noreturn]] void reportAndExit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

Status launchDetached(const std::string& program, const std::vector<std::string>& args) {
  auto path = lookPath(program);
  if (!path) return fail(path.error());

  // Everything the children need is prepared before forking.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The write end reaches the grandchild; exec closes it (close-on-exec),
  // otherwise the grandchild writes its errno into it. Either way the read
  // below returns as soon as the program has started or failed to.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));

  // Two forks: the intermediate child exits at once and is reaped here, the
  // grandchild runs the program and is adopted by the system, so this process
  // neither waits for the program nor leaves a zombie behind.
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(std::string("fork: ") + strerror(e));
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    pid_t grandchild = ::_Fork();
    if (grandchild < 0) reportAndExit(pipefd[1], errno);
    if (grandchild > 0) ::_exit(0);
    // A session of its own, so that signals meant for our terminal's process
    // group do not reach the file manager; default signal handling and no
    // inherited descriptors besides the standard three.
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path->c_str(), argv.data(), environ);
    reportAndExit(pipefd[1], errno);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(pipefd[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return fail("fork/exec " + *path + ": " + strerror(childErr));
  }
  return {};
}

Status openFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return fail("open folder " + dir.string() + ": " + ec.message());
  return launchDetached("xdg-open", {abs.string()});
}

}  // namespace quorvel::app_logs
