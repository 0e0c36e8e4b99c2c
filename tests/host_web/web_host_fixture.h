// The browser host running for real on its own thread, and a client's
// plain requests and WebSocket tabs to it: shared by the portable tests and
// each system's own (how a run ends from outside).
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "app/app.h"
#include "app_logs/log_files.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/temp_env.h"
#include "host_web/web_host.h"
#include "page_assets/page_assets.h"

namespace quorvel::host_web::webtest {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// Reads and writes on test sockets give up after this long instead of
// hanging the suite when the host never answers (each system sets socket
// time-outs in its own way: web_host_posix_test.cpp, web_host_windows_test.cpp).
void limitWaits(tcp::socket& s);

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Reply request(int port, const std::string& target, const Headers& headers, http::verb verb = http::verb::get) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
  limitWaits(socket);
  http::request<http::string_body> req{verb, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  http::write(socket, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(verb == http::verb::head);
  http::read(socket, buf, parser);
  auto res = parser.release();
  Reply out;
  out.status = res.result_int();
  for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

// One browser tab's WebSocket.
class Tab {
 public:
  // Fails the handshake with the HTTP status of the refusal.
  static std::unique_ptr<Tab> open(int port, const std::string& target, const Headers& headers, int* status) {
    auto tab = std::make_unique<Tab>();
    tab->ws_.next_layer().connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    limitWaits(tab->ws_.next_layer());
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (const auto& [k, v] : headers) {
      if (k == "Host") host = v;
    }
    tab->ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) {
        if (k != "Host") req.set(k, v);
      }
    }));
    websocket::response_type res;
    beast::error_code ec;
    tab->ws_.handshake(res, host, target, ec);
    if (status) *status = res.result_int();
    if (ec) return nullptr;
    return tab;
  }

  void send(const json& message) { ws_.write(net::buffer(message.dump())); }
  void sendText(const std::string& text) { ws_.write(net::buffer(text)); }

  // The next message, or null when the connection ended.
  json next() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      ended_ = ec;
      return nullptr;
    }
    return json::parse(beast::buffers_to_string(buf.data()));
  }

  // The answer to call `id`, skipping events; events seen are kept.
  json answer(int id) {
    for (;;) {
      json m = next();
      if (m.is_null()) return m;
      if (m.contains("event")) {
        events_.push_back(m);
        continue;
      }
      if (m.value("id", -1) == id) return m;
    }
  }

  // The next "desktop-state" event (kept ones first).
  json event() {
    if (!events_.empty()) {
      json e = events_.front();
      events_.erase(events_.begin());
      return e;
    }
    for (;;) {
      json m = next();
      if (m.is_null() || m.contains("event")) return m;
    }
  }

  beast::error_code ended() const { return ended_; }

 private:
  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::vector<json> events_;
  beast::error_code ended_;
};

// The host running on its own thread with a fresh App in temporary folders.
class Running {
 public:
  explicit Running(std::string listen = "127.0.0.1:0", std::shared_ptr<app::TimerService> timers = nullptr)
      : dataEnv_(app_persistence::DataDirEnvVar, (tmp_ / "data").string()),
        logEnv_(app_logs::LogDirEnvVar, (tmp_ / "logs").string()),
        configEnv_("QUORVEL_RELAY_CLIENT_CONFIG", std::nullopt) {
    hub_ = std::make_shared<EventHub>();
    app::AppServices services;
    services.stateSink = hub_;
    services.timers = std::move(timers);
    app_ = app::NewApp(services);
    Options opts;
    opts.listen = std::move(listen);
    opts.events = hub_;
    opts.stop = stop_.ctx;
    std::promise<std::string> urlPromise;
    auto urlFuture = urlPromise.get_future();
    opts.onListening = [&urlPromise](const std::string& url) { urlPromise.set_value(url); };
    thread_ = std::thread([this, opts, &urlPromise] {
      result_ = run(app_, opts);
      if (!result_) urlPromise.set_value("");
      finished_.set_value();
    });
    url_ = urlFuture.get();
    std::smatch m;
    if (std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{48}))"))) {
      port_ = std::stoi(m[1]);
      token_ = m[2];
    }
  }
  ~Running() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& url() const { return url_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  Headers good() const { return {{"Host", host()}, {"Origin", origin()}}; }
  // An open socket that has not presented the token yet.
  std::unique_ptr<Tab> socket() const {
    int status = 0;
    return Tab::open(port_, "/ws", good(), &status);
  }
  // A tab as the page's bridge opens it: the token first.
  std::unique_ptr<Tab> tab() const {
    auto t = socket();
    if (t) t->send({{"auth", token_}});
    return t;
  }
  app::App& app() { return *app_; }

  // Waits for run() to return.
  bool finished(std::chrono::seconds within = std::chrono::seconds(15)) {
    if (finished_future_.wait_for(within) != std::future_status::ready) return false;
    thread_.join();
    return true;
  }
  const Status& result() const { return result_; }

 private:
  testing::TempDir tmp_;
  testing::ScopedEnv dataEnv_, logEnv_, configEnv_;
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<app::App> app_;
  ContextWithCancel stop_ = Context::withCancel(Context::background());
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  std::thread thread_;
  Status result_;
  std::string url_;
  int port_ = 0;
  std::string token_;
};

// The real timers, with a hook that runs when App starts shutting them down.
class HookedTimers final : public app::TimerService {
 public:
  explicit HookedTimers(std::function<void()> onShutdown) : onShutdown_(std::move(onShutdown)) {}
  Clock::time_point now() override { return inner_->now(); }
  std::shared_ptr<app::Timer> afterFunc(Clock::duration d, std::function<void()> fn) override {
    return inner_->afterFunc(d, std::move(fn));
  }
  void shutdown() override {
    if (onShutdown_) std::exchange(onShutdown_, nullptr)();
    inner_->shutdown();
  }

 private:
  std::shared_ptr<app::TimerService> inner_ = app::newThreadTimerService();
  std::function<void()> onShutdown_;
};

}  // namespace quorvel::host_web::webtest
