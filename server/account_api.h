// The account API of the server, free of any HTTP library: one
// request in, one response out. Runs on a worker thread (a login computes a
// password hash).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "accounts.h"

namespace quorvel::server {

inline constexpr const char* SessionCookieName = "quorvel_session";
inline constexpr std::size_t MaxAPIBodyBytes = 64 * 1024;

struct APIRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Target;  // path and query as received
  std::string Cookie;  // the Cookie header, possibly empty
  std::string CSRF;    // the X-CSRF-Token header, possibly empty
  std::string Body;
  bool Secure = false;  // received over TLS: cookies get the Secure flag
  std::string Peer;     // the peer's address, as failed logins are counted by it
};

struct APIResponse {
  int Status = 200;
  std::string Body;  // JSON, or empty for 204
  std::vector<std::string> SetCookies;
  std::string Allow;  // for 405
  std::string RetryAfter;  // seconds, for 429 and 503
  // One line for the service's log (never a secret), or empty.
  std::string LogLine;
};

class AccountAPI {
 public:
  explicit AccountAPI(Accounts& accounts) : accounts_(accounts) {}
  APIResponse Handle(const APIRequest& req);

  // True for the requests that compute a password hash (logins): they run
  // in a lane of their own so that nothing else waits behind them.
  static bool HashesPassword(const APIRequest& req);
  // The answer to a login that needs no password hash (malformed, without
  // its CSRF token, past the failed-login limits), or nothing when it must
  // be hashed. Cheap: run before a login takes a place in the hash lane.
  std::optional<APIResponse> RefuseLogin(const APIRequest& req);

  // A response with the service's error body.
  static APIResponse Error(int status, std::string code, std::string message);
  // 503 for a request the account store failed, its error in the log line.
  static APIResponse StoreFailure(const Err& err);

 private:
  static std::optional<APIResponse> csrfRefusal(const APIRequest& req, const std::optional<SessionInfo>& session);
  Accounts& accounts_;
};

// The group a source address is counted in: an IPv4 address itself (also
// when IPv4-mapped), an IPv6 address's /64 (one subscriber's usual share).
// Text that is no address comes back unchanged.
std::string AddressGroup(std::string_view address);

// The value of one cookie in a Cookie header, or empty.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace quorvel::server
