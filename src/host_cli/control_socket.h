// The control socket: how a terminal command reaches the copy that runs on
// the same data folder (window, browser host or headless), so that the
// running copy applies the change instead of two programs writing the same
// files. Each connection carries one request line and one answer line,
// both JSON and bounded in size.
//
// Linux (control_socket_posix.cpp): a Unix stream socket "control.sock" in
// the data folder (folder 0700, socket 0600); only a peer of our own user id
// (SO_PEERCRED) is served.
// Windows (control_socket_windows.cpp, control_pipe_windows.h): a local
// named pipe whose name is derived from the data folder's path, which only
// this user may open (its DACL), remote clients rejected; the server checks
// the client's token and the client the server process's token.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace quorvel::host_cli {

inline constexpr const char* ControlSocketName = "control.sock";
// The longest request or answer line, newline excluded.
inline constexpr std::size_t MaxControlLine = 256 * 1024;

class ControlServer {
 public:
  // Answers one request line with one answer line (no newline in either).
  // Called on a thread per connection; may block (a sign-in takes seconds).
  using Handler = std::function<std::string(const std::string& request)>;

  // Listens on `dir`/control.sock (Linux), replacing a socket left by a
  // copy that ended (the caller holds the data folder's lock, so no copy
  // uses it), or on the folder's pipe (Windows).
  static Result<std::unique_ptr<ControlServer>> start(const std::filesystem::path& dir, Handler handler);

  ~ControlServer();  // stop()
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Stops listening, removes the socket and waits for the connections being
  // answered. Idempotent.
  void stop();

 private:
  struct Impl;
  friend struct ControlServerAccess;  // the platform's own ways to start one
  explicit ControlServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends one request to the copy listening in `dir` and returns its answer
// line. None when nobody listens there (no socket, or a socket left behind).
// Fails when the listener is not of our user, or the answer is missing, too
// long, or later than `timeout`.
Result<std::optional<std::string>> askControlSocket(const std::filesystem::path& dir, const std::string& request,
                                                    std::chrono::milliseconds timeout);

}  // namespace quorvel::host_cli
