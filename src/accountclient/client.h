// The client of the account service: CSRF token, login, current user, relay
// subscription, relay token, logout, and the session cookie.
//
// One Client per account connection, shared by its holders through
// std::shared_ptr. Every public operation holds the client's lock from start
// to end, network exchanges included, so the exchanges of one Client happen
// one after the other. Different Clients share nothing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "accountclient/api_error.h"
#include "accountclient/records.h"
#include "base/context.h"
#include "base/result.h"

namespace quorvel::accountclient {

namespace detail {
class Transport;
}

inline constexpr std::string_view SessionCookieName = "quorvel_session";
inline constexpr std::string_view CSRFHeaderName = "X-CSRF-Token";
inline constexpr std::chrono::milliseconds DefaultTimeout = std::chrono::seconds(15);

// Largest success body read (bytes); a longer one is cut there.
inline constexpr std::size_t MaxResponseBytes = 1'048'576;
// Largest error body read (bytes).
inline constexpr std::size_t MaxErrorBytes = 65'536;

// Settings of the HTTP client a Client may start from.
struct HTTPClient {
  // Overall time limit of one exchange; zero means none.
  std::chrono::milliseconds Timeout{0};
  // Trust store (PEM file). Empty: the file named by SSL_CERT_FILE when that
  // is set, otherwise the system's store.
  std::string CAFile;
  // Proxy URL. None: taken from the environment (http_proxy, https_proxy,
  // all_proxy, no_proxy). An empty text connects directly.
  std::optional<std::string> Proxy;
};

class Client {
 public:
  // A client for the service under `baseURL`. Without `httpClient` the
  // exchanges use the environment's proxy, certificate checks and a 15-second
  // limit; a `timeout` above zero replaces the limit.
  static Result<std::shared_ptr<Client>> New(std::string_view baseURL, const std::optional<HTTPClient>& httpClient,
                                             std::chrono::milliseconds timeout);
  static Result<std::shared_ptr<Client>> New(std::string_view baseURL, std::chrono::milliseconds timeout) {
    return New(baseURL, std::nullopt, timeout);
  }

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fetches a new CSRF token (and the reCAPTCHA settings with it).
  Result<std::string> FetchCSRF(const Context& ctx);
  // The reCAPTCHA settings of the last CSRF answer.
  accountclient::RecaptchaConfig RecaptchaConfig();

  // Signs in; `recaptchaToken` is sent only when not empty. Never retried.
  Result<LoginResponse> Login(const Context& ctx, std::string_view email, std::string_view password,
                              std::string_view recaptchaToken);
  Result<MeResponse> Me(const Context& ctx);
  Result<SubscriptionResponse> Subscription(const Context& ctx);
  // A relay token; a CSRF rejection is answered by one fresh CSRF token and
  // one more attempt.
  Result<ClientTokenResponse> IssueRelayToken(const Context& ctx);
  // Signs out at the service and forgets the session whatever the answer.
  Status Logout(const Context& ctx);

  // The session cookie's value, when the jar holds one for the base URL.
  std::optional<std::string> SessionToken();
  // Installs a saved session cookie for the base URL.
  Status RestoreSessionToken(std::string_view token);
  // Forgets the CSRF token and the session cookie.
  void ClearSession();

  // The base URL without trailing "/".
  const std::string& baseURL() const { return baseURL_; }

 private:
  struct Exchange;
  Client(std::string baseURL, std::unique_ptr<detail::Transport> transport);

  Result<std::string> csrfStepLocked(const Context& ctx);
  void clearSessionLocked();
  // One request and its answer (see Exchange in client.cpp).
  Status doLocked(const Context& ctx, const Exchange& ex);

  std::mutex mu;
  const std::string baseURL_;
  std::unique_ptr<detail::Transport> transport_;
  std::string csrfToken;
  accountclient::RecaptchaConfig recaptcha;
};

}  // namespace quorvel::accountclient
