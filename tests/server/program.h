// The server program itself in a child process, for tests that must see
// what the real binary does: its start line, its log, its descriptors and
// memory, how it ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::server::test {

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    // Open-files limit of the child (soft and hard); 0 leaves it as it is.
    rlim_t fileLimit = 0;
    // Standard error goes to a file (read with log()); else it is inherited.
    bool keepLog = true;
  };
  explicit ServerProcess(Options o);
  explicit ServerProcess(std::vector<std::string> args) : ServerProcess(Options{.args = std::move(args)}) {}
  ~ServerProcess();  // kills the program when it still runs
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void write(const std::string& s);
  void closeStdin();
  // One line of standard output, waiting up to `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Reads the start line ({"event":"started",...}); a null value when none came.
  const nlohmann::json& started();
  std::uint16_t port() { return started().value("listen_port", std::uint16_t(0)); }
  std::string accountBaseURL() { return started().value("account_base_url", ""); }
  std::string relayURL() { return started().value("relay_url", ""); }

  void signal(int sig);
  // The exit status (128 + the signal when killed), or -1 when it does not
  // end in time.
  int wait(std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const { return pid_; }
  // What the program wrote on standard error so far.
  std::string log() const;
  // Its open descriptors, and its peak resident memory in KiB (-1 unknown).
  int openDescriptors() const;
  long peakResidentKiB() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
  std::string logPath_;
  std::optional<nlohmann::json> started_;
};

// What a one-shot run of the program (a command such as `user add`) gave.
struct CommandResult {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args`, `input` on its standard input, and waits
// for it to end.
CommandResult runCommand(const std::vector<std::string>& args, const std::string& input = "");

}  // namespace quorvel::server::test
