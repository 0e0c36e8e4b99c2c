// The browser host over real sockets: who gets in, what it serves, calls and
// events over the WebSocket, and the ways a run ends.
#include "host_web/web_host.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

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
#include "page_assets/page_assets.h"

namespace quorvel::host_web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

// Reads and writes on test sockets give up after this long instead of
// hanging the suite when the host never answers.
void limitWaits(tcp::socket& s) {
  timeval tv{15, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

Reply request(int port, const std::string& target, const Headers& headers, http::verb verb = http::verb::get) {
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
  explicit Running(std::string listen = "127.0.0.1:0")
      : dataEnv_(app_persistence::DataDirEnvVar, (tmp_ / "data").string()),
        logEnv_(app_logs::LogDirEnvVar, (tmp_ / "logs").string()),
        configEnv_("QUORVEL_RELAY_CLIENT_CONFIG", std::nullopt) {
    hub_ = std::make_shared<EventHub>();
    app::AppServices services;
    services.stateSink = hub_;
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
    if (std::regex_match(url_, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{48}))"))) {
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
  std::string cookie() const { return "quorvel_token_" + std::to_string(port_) + "=" + token_; }
  Headers good() const { return {{"Host", host()}, {"Origin", origin()}, {"Cookie", cookie()}}; }
  std::unique_ptr<Tab> tab() const {
    int status = 0;
    return Tab::open(port_, "/ws", good(), &status);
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

TEST(WebHost, PrintsAnAddressWithAFreshToken) {
  Running a;
  ASSERT_NE(a.port(), 0) << a.url();
  Running b;
  ASSERT_NE(b.port(), 0) << b.url();
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), b.port());
}

TEST(WebHost, RequestsWithoutTheRightHostOriginOrTokenAreRefused) {
  Running h;
  const std::string page = "/";
  const std::string asset(page_assets::all()[1].path);
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  };
  const std::string other = "quorvel_token_" + std::to_string(h.port() + 1) + "=" + h.token();
  const Case cases[] = {
      {"cookie", page, {{"Host", h.host()}, {"Cookie", h.cookie()}}, 200},
      {"cookie for an asset", asset, {{"Host", h.host()}, {"Cookie", h.cookie()}}, 200},
      {"token in the address", asset + "?token=" + h.token(), {{"Host", h.host()}}, 200},
      {"localhost by name", page, {{"Host", "LOCALHOST:" + std::to_string(h.port())}, {"Cookie", h.cookie()}}, 200},
      {"own origin", page, {{"Host", h.host()}, {"Origin", h.origin()}, {"Cookie", h.cookie()}}, 200},
      {"no token", page, {{"Host", h.host()}}, 403},
      {"no token for an asset", asset, {{"Host", h.host()}}, 403},
      {"wrong token", page + "?token=" + std::string(48, '0'), {{"Host", h.host()}}, 403},
      {"empty token", page + "?token=", {{"Host", h.host()}}, 403},
      {"token prefix", page + "?token=" + h.token().substr(0, 47), {{"Host", h.host()}}, 403},
      {"wrong cookie", page, {{"Host", h.host()}, {"Cookie", "quorvel_token_" + std::to_string(h.port()) + "=x"}}, 403},
      {"cookie of another port", page, {{"Host", h.host()}, {"Cookie", other}}, 403},
      {"no host", page, {{"Cookie", h.cookie()}}, 403},
      {"rebound name", page, {{"Host", "evil.example:" + std::to_string(h.port())}, {"Cookie", h.cookie()}}, 403},
      {"rebound name with token", page + "?token=" + h.token(), {{"Host", "evil.example"}}, 403},
      {"another port", page, {{"Host", "127.0.0.1:1"}, {"Cookie", h.cookie()}}, 403},
      {"foreign origin", page, {{"Host", h.host()}, {"Origin", "http://evil.example"}, {"Cookie", h.cookie()}}, 403},
      {"origin of another port",
       page,
       {{"Host", h.host()}, {"Origin", "http://127.0.0.1:1"}, {"Cookie", h.cookie()}},
       403},
      {"null origin", page, {{"Host", h.host()}, {"Origin", "null"}, {"Cookie", h.cookie()}}, 403},
  };
  for (const auto& c : cases) {
    Reply r = request(h.port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << c.name;
      EXPECT_EQ(r.headers.count("Set-Cookie"), 0u) << c.name;
    }
  }
}

TEST(WebHost, ServesThePageWithItsBridge) {
  Running h;
  // The printed address stores the token in a cookie for this port and
  // moves the tab to the plain address.
  Reply first = request(h.port(), "/?token=" + h.token(), {{"Host", h.host()}});
  EXPECT_EQ(first.status, 303);
  EXPECT_EQ(first.headers["Location"], "/");
  EXPECT_EQ(first.headers["Set-Cookie"], h.cookie() + "; Path=/; HttpOnly; SameSite=Strict");

  Headers cookie = {{"Host", h.host()}, {"Cookie", h.cookie()}};
  Reply page = request(h.port(), "/", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["Cache-Control"], "no-store");
  const page_assets::Asset* bridge = page_assets::hostScript("web-bridge.js");
  ASSERT_NE(bridge, nullptr);
  auto bridgeAt = page.body.find("<script src=\"" + std::string(bridge->path) + "\"></script>");
  auto moduleAt = page.body.find("<script type=\"module\"");
  ASSERT_NE(bridgeAt, std::string::npos) << page.body;
  ASSERT_NE(moduleAt, std::string::npos);
  EXPECT_LT(bridgeAt, moduleAt);

  Reply script = request(h.port(), std::string(bridge->path), cookie);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, bridge->body);
  EXPECT_EQ(script.headers["Content-Type"], "text/javascript; charset=utf-8");

  for (const auto& a : page_assets::all()) {
    if (a.path == "/index.html") continue;
    Reply r = request(h.port(), std::string(a.path), cookie);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body) << a.path;
    EXPECT_EQ(r.headers["Content-Type"], a.contentType);
    EXPECT_EQ(r.headers["Cache-Control"], "private, max-age=31536000, immutable");
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");

    Reply head = request(h.port(), std::string(a.path), cookie, http::verb::head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(a.body.size()));
    EXPECT_TRUE(head.body.empty());
  }

  EXPECT_EQ(request(h.port(), "/assets/app.js", cookie).status, 404);
  EXPECT_EQ(request(h.port(), "/../etc/passwd", cookie).status, 404);
  EXPECT_EQ(request(h.port(), "/host/web-bridge.js", cookie).status, 404);
  Reply post = request(h.port(), "/", cookie, http::verb::post);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["Allow"], "GET, HEAD");
}

TEST(WebHost, WebSocketsWithoutTheRightHostOriginOrTokenAreRefused) {
  Running h;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;  // 101 when accepted
  };
  const Case cases[] = {
      {"cookie", "/ws", h.good(), 101},
      {"token in the address", "/ws?token=" + h.token(), {{"Host", h.host()}, {"Origin", h.origin()}}, 101},
      {"no token", "/ws", {{"Host", h.host()}, {"Origin", h.origin()}}, 403},
      {"wrong token", "/ws?token=" + std::string(48, 'a'), {{"Host", h.host()}, {"Origin", h.origin()}}, 403},
      {"wrong cookie",
       "/ws",
       {{"Host", h.host()}, {"Origin", h.origin()}, {"Cookie", "quorvel_token_" + std::to_string(h.port()) + "=1"}},
       403},
      {"no origin", "/ws", {{"Host", h.host()}, {"Cookie", h.cookie()}}, 403},
      {"foreign origin", "/ws", {{"Host", h.host()}, {"Origin", "http://evil.example"}, {"Cookie", h.cookie()}}, 403},
      {"rebound name",
       "/ws",
       {{"Host", "evil.example:" + std::to_string(h.port())},
        {"Origin", "http://evil.example:" + std::to_string(h.port())},
        {"Cookie", h.cookie()}},
       403},
      {"other path", "/socket", h.good(), 404},
  };
  for (const auto& c : cases) {
    int status = 0;
    auto tab = Tab::open(h.port(), c.target, c.headers, &status);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(tab != nullptr, c.status == 101) << c.name;
  }
}

TEST(WebHost, BoundCallsRoundTripAndEventsReachEveryTab) {
  Running h;
  auto one = h.tab();
  auto two = h.tab();
  ASSERT_TRUE(one && two);

  one->send({{"id", 1}, {"call", "GetDesktopState"}, {"args", json::array()}});
  json state = one->answer(1);
  ASSERT_TRUE(state.contains("result")) << state;
  EXPECT_EQ(state["result"]["appName"], "Quorvel Port Relay");
  EXPECT_EQ(state["result"]["slots"][0]["name"], "公開設定1");

  // Failures of the bridge itself reject; the id comes back as it was sent.
  struct Bad {
    json message;
    std::string error;
  };
  const Bad bad[] = {
      {{{"id", 2}, {"call", "DeleteEverything"}, {"args", json::array()}}, "DeleteEverything: not a bound operation"},
      {{{"id", 3}, {"call", "SaveSlotName"}, {"args", {"zero", "x"}}}, "SaveSlotName: argument 1 is not an integer"},
      {{{"id", 4}, {"runtime", "WindowMinimise"}}, "not a host operation"},
  };
  int id = 2;
  for (const auto& b : bad) {
    one->send(b.message);
    json answer = one->answer(id++);
    EXPECT_EQ(answer.value("error", ""), b.error) << answer;
    EXPECT_FALSE(answer.contains("result"));
  }
  // A change made by one tab reaches both as "desktop-state".
  one->send({{"id", 10}, {"call", "SaveSlotName"}, {"args", {0, "サーバー"}}});
  json saved = one->answer(10);
  ASSERT_TRUE(saved.contains("result")) << saved;
  EXPECT_EQ(saved["result"]["state"]["slots"][0]["name"], "サーバー");
  for (Tab* tab : {one.get(), two.get()}) {
    json ev = tab->event();
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["event"], "desktop-state");
    ASSERT_EQ(ev["data"].size(), 1u);
    EXPECT_EQ(ev["data"][0]["slots"][0]["name"], "サーバー");
  }
  // And a change made by App on its own (not through a tab) too.
  h.app().ClearLogs();
  for (Tab* tab : {one.get(), two.get()}) {
    json ev = tab->event();
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["event"], "desktop-state");
  }
}

TEST(WebHost, JunkMessagesAreIgnored) {
  Running h;
  auto tab = h.tab();
  ASSERT_TRUE(tab);
  for (const char* junk : {"not json", "[1,2]", R"({"call":"GetDesktopState"})", R"({"id":"x","call":"ClearLogs"})",
                           R"({"id":1.5,"call":"ClearLogs"})"}) {
    tab->send(json(junk));  // a JSON string: valid JSON, not a call
  }
  tab->send({{"id", 7}, {"call", "GetDesktopState"}});  // no args: none
  json answer = tab->answer(7);
  EXPECT_TRUE(answer.contains("result")) << answer;
}

TEST(WebHost, QuitEndsTheRunAndClosesEveryTab) {
  Running h;
  auto one = h.tab();
  auto two = h.tab();
  ASSERT_TRUE(one && two);
  one->send({{"id", 1}, {"runtime", "Quit"}});
  json answer = one->answer(1);
  EXPECT_TRUE(answer.contains("result")) << answer;
  EXPECT_TRUE(answer["result"].is_null());
  EXPECT_TRUE(one->event().is_null());
  EXPECT_TRUE(two->event().is_null());
  EXPECT_EQ(two->ended(), websocket::error::closed);
  ASSERT_TRUE(h.finished());
  EXPECT_TRUE(h.result()) << h.result().error().text();
  // Nothing listens any more.
  net::io_context ioc;
  tcp::socket s(ioc);
  beast::error_code ec;
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(h.port())), ec);
  EXPECT_TRUE(ec);
}

TEST(WebHost, QuitWhileACallIsRunningAndAnIdleConnectionIsOpen) {
  Running h;
  auto tab = h.tab();
  ASSERT_TRUE(tab);
  // A keep-alive HTTP connection that never sends another request.
  net::io_context ioc;
  tcp::socket idle(ioc);
  idle.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(h.port())));
  tab->send({{"id", 1}, {"call", "GetDesktopState"}});
  tab->send({{"id", 2}, {"runtime", "Quit"}});
  ASSERT_TRUE(h.finished());
  EXPECT_TRUE(h.result());
}

TEST(WebHost, TerminationSignalEndsTheRun) {
  for (int sig : {SIGTERM, SIGINT}) {
    Running h;
    auto tab = h.tab();
    ASSERT_TRUE(tab);
    ::raise(sig);
    ASSERT_TRUE(h.finished()) << sig;
    EXPECT_TRUE(h.result());
    EXPECT_TRUE(tab->event().is_null());
  }
}

TEST(WebHost, OnlyLoopbackAddressesAreListenedOn) {
  struct Case {
    const char* listen;
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "only loopback addresses are allowed"},
      {"192.168.1.10:8080", "only loopback addresses are allowed"},
      {"[::]:0", "only loopback addresses are allowed"},
      {"example.com:80", "not an IP address"},
      {"127.0.0.1", "expected address:port"},
      {"127.0.0.1:70000", "bad port"},
      {"127.0.0.1:http", "bad port"},
      {"::1:80", "expected address:port"},
  };
  auto hub = std::make_shared<EventHub>();
  for (const auto& c : cases) {
    Options opts;
    opts.listen = c.listen;
    opts.events = hub;
    bool listened = false;
    opts.onListening = [&](const std::string&) { listened = true; };
    auto app = app::NewApp({});
    Status s = run(app, opts);
    ASSERT_FALSE(s) << c.listen;
    EXPECT_NE(s.error().text().find(c.error), std::string::npos) << c.listen << ": " << s.error().text();
    EXPECT_FALSE(listened);
  }
}

TEST(WebHost, APortInUseIsAnError) {
  Running h;
  auto hub = std::make_shared<EventHub>();
  Options opts;
  opts.listen = h.host();
  opts.events = hub;
  Status s = run(app::NewApp({}), opts);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("listen on " + h.host()), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace quorvel::host_web
