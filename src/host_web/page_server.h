// The browser host's server and its tabs: PageServer (the listener, plain
// HTTP, the bound calls and the way out) and PageSession (one tab's
// WebSocket). Internal to the host and implemented in web_host.cpp, the one
// file that instantiates Beast; everything here runs on the host's one I/O
// thread unless a comment says otherwise.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "host_web/host_address.h"
#include "host_web/stop_watch.h"

namespace quorvel::app {
class App;
}

namespace quorvel::host_web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

inline std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

inline std::string_view pathOf(const Request& req) {
  std::string_view target = sv(req.target());
  return target.substr(0, target.find('?'));
}

class PageServer;

// One open tab.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(std::shared_ptr<PageServer> server, beast::tcp_stream stream, Request req)
      : server_(std::move(server)), ws_(std::move(stream)), req_(std::move(req)), authTimer_(ws_.get_executor()) {}

  net::awaitable<void> serve();
  // Queues a text message; on the I/O thread only.
  void send(std::shared_ptr<const std::string> message);
  // Sends what is queued, then a close frame.
  void closeGracefully();
  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void writeNext();
  void handleMessage(const std::string& text);
  // The first message: the token, or the end of the connection.
  void authenticate(const std::string& text);

  std::shared_ptr<PageServer> server_;
  websocket::stream<beast::tcp_stream> ws_;
  Request req_;  // the upgrade request
  net::steady_timer authTimer_;
  std::uint64_t id_ = 0;
  bool authenticated_ = false;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

class PageServer : public std::enable_shared_from_this<PageServer> {
 public:
  PageServer(net::io_context& ioc, std::shared_ptr<app::App> app, ListenAddress listen, std::string token,
             std::function<void()> onStopping);

  Status open();

  // The token rides in the fragment, which browsers keep to themselves.
  std::string url() const { return "http://" + self_ + "/#token=" + token_; }

  bool tokenMatches(std::string_view presented) const { return sameSecret(presented, token_); }

  void start();

  // Ends serving; safe to call more than once, on the I/O thread only.
  void quit();

  // After the io_context stopped: no more signals, waits for the bound
  // calls still running. Coroutines destroyed with the io_context later find
  // `finished_` set and leave the io_context alone.
  void finish();

  // Broadcast from any thread.
  void broadcast(std::string message);

  // A bound call from a tab: runs on the pool, answers on the I/O thread.
  void call(std::weak_ptr<PageSession> session, std::string id, std::string name, std::string args);

  void tabConnected();

  void setHostContext(Context ctx) { hostCtx_ = std::move(ctx); }

  // Every open socket is closed on quit; only tabs that presented the
  // token receive events.
  std::uint64_t registerSession(const std::shared_ptr<PageSession>& s);
  void subscribe(std::uint64_t id, const std::shared_ptr<PageSession>& s) { sessions_[id] = s; }
  void unregister(std::uint64_t id) {
    sessions_.erase(id);
    closers_.erase(id);
  }

  // Quit has begun: a tab that opens now is closed at once.
  bool quitting() const { return quitting_; }

 private:
  // Both hold the server in `self` for as long as they run or lie
  // suspended, so whatever they destroy at the end still finds it.
  static net::awaitable<void> acceptLoop(std::shared_ptr<PageServer> self);
  static net::awaitable<void> handleConnection(std::shared_ptr<PageServer> self, tcp::socket socket, std::string user);
  // Nullopt when the request may go on; otherwise the refusal to send.
  std::optional<Response> refuse(const Request& req, bool websocket) const;
  Response answer(const Request& req) const;

  void stopWhenIdle() {
    if (quitting_ && !finished_ && connections_ == 0) ioc_.stop();
  }

  net::io_context& ioc_;
  std::shared_ptr<app::App> app_;
  tcp::acceptor acceptor_;
  StopWatch stops_;
  net::steady_timer graceTimer_;
  ListenAddress listen_;
  std::string token_;
  std::function<void()> onStopping_;
  std::uint16_t port_ = 0;
  std::string self_;                    // "127.0.0.1:PORT"
  std::vector<std::string> hostNames_;  // what Host may say
  std::string_view bridgePath_;
  Context hostCtx_;
  net::thread_pool calls_;

  bool quitting_ = false;
  bool finished_ = false;
  std::size_t connections_ = 0;
  std::map<std::string, std::size_t> connectionsByUser_;  // "": owner unknown
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::weak_ptr<PageSession>> sessions_;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

}  // namespace quorvel::host_web
