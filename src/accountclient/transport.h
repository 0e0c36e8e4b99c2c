// The HTTP side of a Client: one libcurl easy handle with its in-memory
// cookie engine and connection cache. Not thread-safe; the Client's lock
// guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quorvel::accountclient::detail {

struct TransportSettings {
  std::chrono::milliseconds timeout{0};  // zero: none
  std::string caFile;                    // empty: libcurl's default store
  std::optional<std::string> proxy;      // none: from the environment
};

struct Request {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // POST body
  // Success bodies are kept up to this many bytes, error bodies up to
  // errorLimit; with keepSuccessBody false a success body is read and dropped.
  std::size_t successLimit = 0;
  std::size_t errorLimit = 0;
  bool keepSuccessBody = true;
};

struct Response {
  long status = 0;
  std::string body;  // at most the limit for its kind
  // Set when the transfer failed after the answer's head arrived (cut
  // connection, timeout, cancellation while reading the body).
  std::optional<Err> readError;
};

class Transport {
 public:
  static Result<std::unique_ptr<Transport>> create(const TransportSettings& settings);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the answer. Fails with "account request
  // failed" when no answer head arrived (no connection, TLS failure, timeout,
  // cancelled context), and with "create request: %w" when the URL is not
  // usable. Redirects are followed only within the request URL's origin;
  // any other redirect is returned as the answer.
  Result<Response> perform(const Context& ctx, const Request& req);

  // The jar's cookies in libcurl's Netscape-format lines.
  std::vector<std::string> cookieLines();
  // Adds one Netscape-format line (replaces the cookie with the same name,
  // domain and path).
  void addCookieLine(const std::string& line);
  // Empties the jar.
  void clearCookies();

 private:
  Transport() = default;
  // One request of a possibly redirected exchange.
  struct Hop {
    std::string method;
    std::string url;
    std::optional<std::string> body;
  };
  Result<Response> performHop(const Context& ctx, const Request& req, const Hop& hop, void* headers,
                              std::optional<std::chrono::steady_clock::time_point> deadline);

  void* easy_ = nullptr;  // CURL*
  TransportSettings settings_;
};

}  // namespace quorvel::accountclient::detail
