// The account API of the server, free of any HTTP library: one
// request in, one response out. Runs on a worker thread (a login computes a
// password hash).
#pragma once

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
};

struct APIResponse {
  int Status = 200;
  std::string Body;  // JSON, or empty for 204
  std::vector<std::string> SetCookies;
  std::string Allow;  // for 405
};

class AccountAPI {
 public:
  explicit AccountAPI(Accounts& accounts) : accounts_(accounts) {}
  APIResponse Handle(const APIRequest& req);

  // A response with the service's error body.
  static APIResponse Error(int status, std::string code, std::string message);

 private:
  Accounts& accounts_;
};

// The value of one cookie in a Cookie header, or empty.
std::string CookieValue(std::string_view header, std::string_view name);

}  // namespace quorvel::server
