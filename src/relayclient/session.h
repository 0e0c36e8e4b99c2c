// One relay session: a WebSocket connection to the relay server that is
// authenticated, registered and then served until it ends.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "relayclient/types.h"

namespace quorvel::relayclient {

class Session {
 public:
  struct Impl;

  // The outcome of connecting and authenticating: a session only when the
  // answer was "auth_ok" (a refusal is data, not an error).
  struct Dialed {
    std::unique_ptr<Session> session;
    AuthResponse response;
  };

  // Connects to `url` ("ws" or "wss"), sends "auth" with the token and reads
  // one answer. A timeout of zero or less means 10 seconds; it bounds the
  // dial, the answer and every later write. `dialOptions` may be null. Until
  // ServeRelay begins, the end of `ctx` closes the connection at once, so a
  // handshake read (this one's or RegisterRelay's) never waits out the
  // timeout for a relay that stays silent; the failure then carries ctx's
  // error. `lookup` resolves the relay (or proxy) host; empty: the system
  // resolver.
  static Result<Dialed> DialAuthenticated(const Context& ctx, const std::string& token, const DialOptions* dialOptions,
                                          Duration timeout, const std::string& url, NameLookup lookup = {});

  // Sends "relay_register" and reads one answer. Leaves the connection open
  // on failure; the caller closes it.
  Result<RegisterResponse> RegisterRelay(const std::string& displayName, const std::string& localHost,
                                         std::int64_t localPort, const std::string& protocolMode,
                                         std::int64_t publicPort);

  // Serves the registered session until the server closes it, an error ends
  // it, or `ctx` is cancelled (then no error). Blocks the caller. `seams`
  // shortens fixed waits and observes internals for tests.
  Status ServeRelay(const Context& ctx, EmitFunc emit, RelayOptions options, SessionSeams seams = {});

  // Closes the connection at once, without a WebSocket closing handshake.
  // Safe from any thread at any time; later calls do nothing.
  Status Close();

  // Closes the connection and waits for the session's remaining tasks.
  ~Session();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Impl& impl() { return *impl_; }

 private:
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::relayclient
