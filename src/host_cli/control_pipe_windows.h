// The control channel on Windows: a named pipe per data folder. Its name
// hashes the folder's path, so copies on different folders never meet; the
// first instance is created with FILE_FLAG_FIRST_PIPE_INSTANCE, so a name
// already taken (by anyone) fails the start instead of sharing the name; its
// DACL grants access to this user's SID alone, and remote clients are
// rejected. The server still asks who each client is (its token's user must
// be ours), and a client asks who serves the pipe (the server process's
// token's user must be ours), so a pipe created by another user under our
// name is never given a password.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "host_cli/control_socket.h"

namespace quorvel::host_cli {

// "\\.\pipe\quorvel-port-relay-<16 hex digits>": the digits hash the
// folder's absolute path, case folded (Windows names one folder in any
// case), without a final separator.
std::wstring controlPipeName(const std::filesystem::path& dir);

// The user of an access token as a SID string ("S-1-5-21-...").
Result<std::string> tokenUserSid(HANDLE token);
// This process's user.
Result<std::string> currentUserSid();
// The user of process `pid`.
Result<std::string> processUserSid(DWORD pid);
// Server side: the user on the other end of a connected pipe instance, from
// the client's own token (impersonated at identification level), or, where
// the system cannot impersonate, from the token of the client's process.
Result<std::string> pipeClientUserSid(HANDLE pipe);
// Client side: the user of the process that serves the pipe.
Result<std::string> pipeServerUserSid(HANDLE pipe);

struct ControlPipeSeams {
  // Tells who the client of an accepted connection is; pipeClientUserSid
  // when empty. Called after the request line has been read (a client can
  // be impersonated only once it has written) and before the handler runs.
  std::function<Result<std::string>(HANDLE pipe)> clientUser;
};

struct ControlServerAccess {
  static Result<std::unique_ptr<ControlServer>> start(const std::filesystem::path& dir, ControlServer::Handler handler,
                                                      ControlPipeSeams seams);
};

}  // namespace quorvel::host_cli
