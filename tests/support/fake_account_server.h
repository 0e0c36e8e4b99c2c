// A fake account service for tests: real HTTP (optionally TLS, e.g. with the
// certificates of support/test_ca.h) on 127.0.0.1, answers scripted per
// request, every request recorded with its headers. Beside it, an HTTP
// CONNECT proxy that tunnels to it or refuses the tunnel.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::testsupport {

struct SeenRequest {
  std::string method;
  std::string target;  // as sent; the absolute form when it came through a proxy
  std::string path;    // the target's path, without query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (letter case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

struct ScriptedResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::string> setCookies;  // one Set-Cookie header each
  std::vector<std::pair<std::string, std::string>> headers;
  // Send the body with chunked transfer coding, in pieces of chunkSize.
  bool chunked = false;
  std::size_t chunkSize = 4096;
  // After the body, keep sending chunks of filler until the client leaves.
  bool endless = false;
  // Never answer; keep the connection open until the client leaves.
  bool hold = false;
  // Close the connection without answering.
  bool drop = false;
  // Announce this Content-Length instead of the body's size.
  std::optional<std::size_t> contentLength;
  // Close the connection once the answer is written.
  bool closeAfterBody = false;

  static ScriptedResponse json(int status, std::string body, std::vector<std::string> setCookies = {}) {
    ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.setCookies = std::move(setCookies);
    return r;
  }
};

class FakeAccountServer {
 public:
  struct TLSFiles {
    std::string certFile;
    std::string keyFile;
  };
  using Handler = std::function<ScriptedResponse(const SeenRequest&)>;

  explicit FakeAccountServer(std::optional<TLSFiles> tls = std::nullopt);
  ~FakeAccountServer();
  FakeAccountServer(const FakeAccountServer&) = delete;
  FakeAccountServer& operator=(const FakeAccountServer&) = delete;

  unsigned short port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string baseURL() const;

  // The answer to every request "METHOD /path" (path without query).
  void route(const std::string& methodAndPath, ScriptedResponse response);
  void route(const std::string& methodAndPath, Handler handler);
  // One-off answers, used in order before any route. Unrouted requests get
  // a 404 with a service error body.
  void enqueue(ScriptedResponse response);

  std::vector<SeenRequest> requests() const;
  // Waits until at least n requests arrived; false after the timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until every connection the server accepted has ended.
  bool waitForIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Impl;  // defined in the .cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

// An HTTP CONNECT proxy on 127.0.0.1: whatever host a CONNECT names, it
// tunnels to 127.0.0.1 on the port named and then relays bytes both ways
// until either side ends; or, once refuse() was called, it answers every
// CONNECT with that answer and closes. Requests other than CONNECT get 405.
class FakeTunnelProxy {
 public:
  FakeTunnelProxy();
  ~FakeTunnelProxy();
  FakeTunnelProxy(const FakeTunnelProxy&) = delete;
  FakeTunnelProxy& operator=(const FakeTunnelProxy&) = delete;

  std::string url() const;  // http://127.0.0.1:port
  // Refuse the tunnels asked for from now on with this answer (e.g. 407).
  void refuse(ScriptedResponse answer);
  // Every CONNECT target in arrival order, e.g. "account.quorvel.test:443".
  std::vector<std::string> targets() const;

  struct Impl;  // defined in the .cpp only

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testsupport
