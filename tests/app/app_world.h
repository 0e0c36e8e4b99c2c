// The world around App in integration tests: a clock and timers the test
// moves by hand, the fake account service and relay server, and a real local
// "game server" (TCP echo and UDP echo) on the loopback address.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "accountclient/records.h"
#include "app_test_support.h"
#include "support/fake_account_server.h"
#include "support/fake_relay_server.h"

namespace quorvel::app {

using namespace std::chrono_literals;
using testsupport::FakeAccountServer;
using testsupport::FakeRelayConnection;
using testsupport::FakeRelayServer;
using testsupport::ScriptedResponse;

// Timers that fire only when the test moves the clock; callbacks run on the
// test's thread, inside advance().
class FakeTimers : public TimerService {
  // Shared by the timer service and the handles it gives out, so a handle can still be stopped
  // after the service itself is gone.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    Clock::time_point steady = Clock::time_point(std::chrono::hours(1000));
    // Starts at 03:00 UTC on 2026-03-09. advance() moves it by the same amounts as the steady
    // clock, so the two never drift apart.
    SystemTime wall = std::chrono::sys_days(std::chrono::year(2026) / 3 / 9) + std::chrono::hours(3);
    std::uint64_t nextID = 0;
    bool closed = false;
    // Holds the due time on the steady clock, not the remaining delay. Ids rise, so walking the
    // map visits timers in the order they were created.
    std::map<std::uint64_t, std::pair<Clock::time_point, std::function<void()>>> pending;
  };
  struct Entry : Timer {
    std::shared_ptr<State> s;
    std::uint64_t id = 0;
    // Erasing an unknown id does nothing, so stopping twice, after firing or after shutdown has no
    // effect. A callback that advance() has already taken out can no longer be held back.
    void stop() override {
      std::lock_guard<std::mutex> g(s->m);
      s->pending.erase(id);
      s->cv.notify_all();
    }
  };

 public:
  Clock::time_point now() override {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->steady;
  }
  SystemTime wallNow() {
    std::lock_guard<std::mutex> g(s_->m);
    return s_->wall;
  }
  // A negative delay counts as zero. Even a timer that is due at once waits for the next
  // advance(), so the callback never runs inside this call.
  std::shared_ptr<Timer> afterFunc(Clock::duration delay, std::function<void()> fn) override {
    auto e = std::make_shared<Entry>();
    e->s = s_;
    std::lock_guard<std::mutex> g(s_->m);
    // After shutdown the caller still gets a handle, but with id 0, which no pending timer has
    // because ids start at 1.
    if (s_->closed) return e;
    e->id = ++s_->nextID;
    s_->pending.emplace(e->id, std::make_pair(s_->steady + std::max(delay, Clock::duration::zero()), std::move(fn)));
    s_->cv.notify_all();
    return e;
  }
  // Drops the pending callbacks without running them, and the closed flag keeps new ones from
  // being added.
  void shutdown() override {
    std::lock_guard<std::mutex> g(s_->m);
    s_->closed = true;
    s_->pending.clear();
  }
  // Moves both clocks, firing every timer that falls due on the way, in order.
  void advance(Clock::duration d) {
    std::unique_lock<std::mutex> g(s_->m);
    const Clock::time_point target = s_->steady + d;
    // Searches again after every callback because callbacks may add or stop timers. With timers at
    // 3 s and 5 s, advance(10s) fires the first at 3 s; if that one arms another for 4 s, it fires
    // at 7 s in the same call. A callback that keeps arming itself with zero delay would never let
    // the loop end.
    for (;;) {
      auto next = s_->pending.end();
      for (auto it = s_->pending.begin(); it != s_->pending.end(); ++it) {
        // The strict comparison keeps the first match, so among equal due times the timer created
        // first fires first.
        if (it->second.first <= target && (next == s_->pending.end() || it->second.first < next->second.first)) {
          next = it;
        }
      }
      if (next == s_->pending.end()) break;
      // The clocks stop at each due time, so a callback that asks for the time sees its own moment
      // and not the target. A timer due right now leaves them unchanged.
      if (next->second.first > s_->steady) {
        s_->wall += next->second.first - s_->steady;
        s_->steady = next->second.first;
      }
      // Taken out of the map before the mutex is released: the callback may call afterFunc or
      // stop, which lock the same mutex and change the map, and would deadlock or invalidate the
      // iterator otherwise.
      std::function<void()> fn = std::move(next->second.second);
      s_->pending.erase(next);
      g.unlock();
      fn();
      g.lock();
    }
    // Covers the stretch after the last timer, or the whole distance if none was due.
    s_->wall += target - s_->steady;
    s_->steady = target;
  }
  // The time left of every pending timer, shortest first.
  std::vector<Clock::duration> pendingDelays() {
    std::lock_guard<std::mutex> g(s_->m);
    std::vector<Clock::duration> out;
    for (auto& [id, p] : s_->pending) out.push_back(p.first - s_->steady);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits until a timer of exactly this delay is pending.
  bool waitPendingDelay(Clock::duration d, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> g(s_->m);
    // The timeout runs in real time, since the test's clock stands still meanwhile. The delay is
    // measured from the current time: after advance(10s) a 30 s timer matches 20 s, no longer 30
    // s. Waiting here before advance() makes sure that a timer armed on another thread is not
    // missed.
    return s_->cv.wait_for(g, timeout, [&] {
      for (auto& [id, p] : s_->pending) {
        if (p.first - s_->steady == d) return true;
      }
      return false;
    });
  }

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Holds the requests of one route of a fake service until the test opens it;
// shared with the route's handler, so it outlives a request still held.
class Gate {
 public:
  explicit Gate(bool open) : open_(open) {}
  // Called by the handler: counts the arrival, then waits until open.
  void pass() {
    // The arrival is counted before the wait, so waitArrived() can report a request that is still
    // held.
    std::unique_lock<std::mutex> g(m_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait(g, [&] { return open_; });
  }
  // There is no way back to closed: requests that arrive later are counted and pass straight
  // through.
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests have reached the gate.
  bool waitArrived(int n = 1, std::chrono::milliseconds timeout = 30s) {
    // Counts all arrivals since the gate was made, so n is a running total and not the number
    // currently waiting.
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, timeout, [&] { return arrived_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_;
  int arrived_ = 0;
};

// A local TCP server that echoes every byte back, on a thread of its own.
class EchoTCPServer {
 public:
  EchoTCPServer() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoTCPServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Client {
    explicit Client(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    char buf[4096];
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      read(std::make_shared<Client>(std::move(socket)));
      accept();
    });
  }
  static void read(const std::shared_ptr<Client>& c) {
    c->socket.async_read_some(boost::asio::buffer(c->buf), [c](boost::system::error_code ec, std::size_t n) {
      if (ec) return;  // closed by the peer: the client goes with its last handler
      boost::asio::async_write(c->socket, boost::asio::buffer(c->buf, n),
                               [c](boost::system::error_code wec, std::size_t) {
                                 if (!wec) read(c);
                               });
    });
  }

  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A local UDP socket that sends every datagram back to its sender, on a
// thread of its own.
class EchoUDPSocket {
 public:
  explicit EchoUDPSocket(std::uint16_t port = 0) : socket_(io_, {boost::asio::ip::address_v4::loopback(), port}) {
    port_ = socket_.local_endpoint().port();
    receive();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoUDPSocket() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void receive() {
    socket_.async_receive_from(boost::asio::buffer(buf_), from_, [this](boost::system::error_code ec, std::size_t n) {
      // An error (on Windows also an earlier datagram's unreachable port)
      // ends no echo: the next datagram is awaited all the same.
      if (ec == boost::asio::error::operation_aborted) return;
      if (!ec) {
        boost::system::error_code ignored;
        socket_.send_to(boost::asio::buffer(buf_.data(), n), from_, 0, ignored);
      }
      receive();
    });
  }

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint from_;
  std::array<char, 65536> buf_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A subscription as the service sends it.
inline accountclient::SubscriptionResponse activeSubscription(std::vector<std::int64_t> ports, std::int64_t relays,
                                                              std::string planKey = "relay_standard",
                                                              std::string planName = "Standard") {
  accountclient::SubscriptionResponse s;
  s.Service = {"relay", "Port Relay"};
  s.Status = "active";
  s.Plan = accountclient::PlanInfo{std::move(planKey), std::move(planName)};
  s.Limits.Bandwidth.Value = 10;
  s.Limits.Bandwidth.Unit = "mb/s";
  s.Limits.RelayCount.Value = relays;
  // Taken from the list, so the limit and the ports agree: {20001, 20002} gives a limit of 2 and
  // the ports A and B. Letters come from adding the position to 'A', which suits up to 26 ports.
  s.Limits.FixedPortCount.Value = static_cast<std::int64_t>(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    s.FixedPorts.push_back({std::string(1, static_cast<char>('A' + i)), ports[i], "active"});
  }
  return s;
}

// App between the fake account service and the fake relay server.
class AppWorldTest : public AppTestBase {
 protected:
  // The base class has unset this variable; here it points to a file of this fixture. Both servers
  // are members and already exist when the body runs, so their addresses can be written into that
  // file before any App starts.
  AppWorldTest() : config_("QUORVEL_RELAY_CLIENT_CONFIG", (tmp_ / "client.toml").string()) {
    quorvel::testing::writeText(tmp_ / "client.toml", "[account]\nbase_url = \"" + account.baseURL() +
                                                          "\"\n[relay]\nurl = \"" + relay.url() + "\"\n");
    setSubscription(activeSubscription({20001, 20002}, 2));
    account.route("GET /api/auth/csrf", ScriptedResponse::json(200, R"({"csrfToken":"csrf-1"})"));
    account.route("POST /api/auth/relay-client/login", [this](const testsupport::SeenRequest&) {
      // The handlers read their answers under m_, so a test can change them while requests come
      // in.
      std::lock_guard<std::mutex> g(m_);
      return ScriptedResponse::json(
          200, R"({"user":{"accountUuid":"u-1","email":"player@example.com","displayName":"Player"},"csrfToken":"c2"})",
          {"quorvel_session=" + sessionCookie + "; Path=/; HttpOnly"});
    });
    account.route("GET /api/account/me", [this](const testsupport::SeenRequest&) {
      std::lock_guard<std::mutex> g(m_);
      // meAnswer replaces the normal reply together with meStatus; while it is empty, meStatus has
      // no effect.
      if (!meAnswer.empty()) return ScriptedResponse::json(meStatus, meAnswer);
      return ScriptedResponse::json(
          200, R"({"user":{"accountUuid":"u-1","email":"player@example.com","displayName":"Player"}})");
    });
    account.route("GET /api/relay/subscription", [this](const testsupport::SeenRequest&) {
      // Passed before m_ is taken. A request held at the gate with m_ locked would block
      // openGates(), which needs the same mutex. It also means that a held request is not yet in
      // the count.
      passGate("GET /api/relay/subscription");
      std::lock_guard<std::mutex> g(m_);
      ++subscriptionRequests;
      return ScriptedResponse::json(subscriptionStatus, subscriptionBody);
    });
    account.route("POST /api/relay/client-token", [this](const testsupport::SeenRequest& r) {
      passGate("POST /api/relay/client-token");
      std::lock_guard<std::mutex> g(m_);
      // Refused requests count as well and use up a number: after one refusal the first token
      // handed out is relay-token-2.
      ++tokenRequests;
      tokenCookies.push_back(r.header("Cookie").value_or(""));
      // Checked before tokenStatus, so a request from another session gets 401 whatever else is
      // set. An empty acceptedCookie lets every session through.
      if (!acceptedCookie.empty() && r.header("Cookie").value_or("") != "quorvel_session=" + acceptedCookie) {
        return ScriptedResponse::json(401, R"({"error":{"code":"unauthorized","message":"session ended"}})");
      }
      if (tokenStatus != 200) {
        ScriptedResponse resp = ScriptedResponse::json(tokenStatus, tokenErrorBody);
        // Reset only after the reply has been built, so this request fails and the next one gets a
        // token.
        if (failTokensOnce) tokenStatus = 200;
        return resp;
      }
      nlohmann::json j = {{"tokenType", "Bearer"}, {"token", "relay-token-" + std::to_string(tokenRequests)}};
      // The two expiry fields are independent: a test can send either, both or none.
      if (!tokenExpiresAt.empty()) j["expiresAt"] = tokenExpiresAt;
      if (tokenExpiresIn > 0) j["expiresInSeconds"] = tokenExpiresIn;
      return ScriptedResponse::json(200, j.dump());
    });
    account.route("POST /api/auth/logout", ScriptedResponse::json(200, "{}"));
  }

  // Gates open first, because a held request would keep its handler, and whoever waits for the
  // reply, blocked during shutdown. The App stops before the members it talks to are destroyed.
  ~AppWorldTest() override {
    openGates();
    if (app) app->shutdown();
  }

  // From now on requests of this route (of the account service: the
  // subscription or the relay token) wait until the returned gate opens.
  std::shared_ptr<Gate> closeGate(const std::string& route) {
    // The key must be the exact string that the route's handler gives to passGate. Closing a route
    // again replaces its gate, and openGates() then no longer reaches the former one, so open that
    // one first.
    auto gate = std::make_shared<Gate>(false);
    std::lock_guard<std::mutex> g(m_);
    gates_[route] = gate;
    return gate;
  }
  void openGates() {
    std::lock_guard<std::mutex> g(m_);
    for (auto& [route, gate] : gates_) gate->open();
  }

  // Also sets the status back to 200, which ends an earlier failSubscription(). App sees the
  // change with its next request.
  void setSubscription(const accountclient::SubscriptionResponse& s) {
    std::lock_guard<std::mutex> g(m_);
    subscriptionBody = accountclient::toJSON(s).dump();
    subscriptionStatus = 200;
  }
  void failSubscription(int status, std::string body) {
    std::lock_guard<std::mutex> g(m_);
    subscriptionStatus = status;
    subscriptionBody = std::move(body);
  }
  int subscriptionCount() {
    std::lock_guard<std::mutex> g(m_);
    return subscriptionRequests;
  }
  int tokenCount() {
    std::lock_guard<std::mutex> g(m_);
    return tokenRequests;
  }

  // A started App on the fake timers.
  std::shared_ptr<App> startApp(bool waitRestore = true) {
    AppServices services;
    services.stateSink = sink_;
    services.platform = platform_;
    services.timers = timers;
    services.now = [t = timers] { return t->wallNow(); };
    services.relayTimeout = relayTimeout;
    services.autoPublish = autoPublish;
    services.netChecks = netChecks_;
    app = NewApp(services);
    sink_->watch(app.get());
    app->startup(Context::background());
    if (waitRestore) AppTestAccess(*app).waitTasksIdle();
    return app;
  }

  // The account service here accepts any login, so the password does not matter; the session it
  // hands out is sessionCookie.
  AccountActionResult login(bool remember = false) {
    return app->LoginAccount(AccountLoginInput{"player@example.com", "pw", remember, ""});
  }

  // Plays the relay server through the handshake of one publication; the
  // registered public port is the one the client asked for, or `randomPort`.
  std::unique_ptr<FakeRelayConnection> acceptPublication(std::int64_t randomPort = 31000,
                                                         std::int64_t* askedPort = nullptr,
                                                         const std::string& host = "play.relay.test") {
    // Follows the order of the protocol: auth, its answer, registration, its answer. A step that
    // does not arrive gives a null result, which the test must check.
    auto conn = relay.accept();
    if (!conn) return nullptr;
    auto auth = conn->expectControl("auth");
    if (!auth) return nullptr;
    // Repeats the request's id, which ties the answer to its request.
    conn->sendControl("auth_ok", auth->RequestID, protocol::AuthOKPayload{});
    auto reg = conn->expectControl("relay_register");
    if (!reg) return nullptr;
    auto payload = nlohmann::json::parse(reg->Payload);
    // Zero stands for no particular port: asking for 20001 registers 20001, asking for 0 registers
    // randomPort, 31000 by default.
    std::int64_t asked = payload["public_port"].get<std::int64_t>();
    if (askedPort) *askedPort = asked;
    conn->sendControl("relay_registered", reg->RequestID,
                      protocol::RelayRegisteredPayload{++relayIDs_, host, asked != 0 ? asked : randomPort,
                                                       payload["protocol_mode"].get<std::string>()});
    return conn;
  }

  // Polls the state until `pred` holds.
  bool waitState(const std::function<bool(const DesktopState&)>& pred, std::chrono::milliseconds timeout = 10s) {
    // Measured in real time, because the App's threads need real time to work while the test's
    // clock stands still.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(app->GetDesktopState())) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look, in case the state changed during the final sleep.
    return pred(app->GetDesktopState());
  }
  // Needs the exact text and sees only lines still on the screen log, which keeps the 30 newest.
  bool hasLog(const std::string& line) {
    for (const auto& e : app->GetDesktopState().Logs) {
      if (e.Message == line) return true;
    }
    return false;
  }
  // Log lines oldest first.
  std::vector<std::string> logLines() {
    std::vector<std::string> out;
    // The snapshot lists the newest line first, so inserting each one at the front turns the order
    // round.
    for (const auto& e : app->GetDesktopState().Logs) out.insert(out.begin(), e.Message);
    return out;
  }

  std::uint64_t lastRelayID() const { return relayIDs_; }

  // A random slot gets index -1 whatever index is passed, the same pairing that defaultSlotState
  // uses.
  SlotInput slotInput(std::int64_t localPort, const std::string& mode, const std::string& kind, std::int64_t index,
                      bool autoStart = false, const std::string& name = "") {
    return SlotInput{name, localPort, mode, autoStart, kind, kind == "random" ? -1 : index};
  }

  // Unsets the proxy variables in both spellings, so requests to the loopback servers go there
  // directly. Declared before the servers and the App, so it takes effect first and is undone
  // after they are gone.
  struct NoProxy {
    quorvel::testing::ScopedEnv a{"http_proxy", std::nullopt}, b{"HTTP_PROXY", std::nullopt},
        c{"https_proxy", std::nullopt}, d{"HTTPS_PROXY", std::nullopt}, e{"all_proxy", std::nullopt},
        f{"ALL_PROXY", std::nullopt}, g{"no_proxy", std::nullopt}, h{"NO_PROXY", std::nullopt};
  } noProxy_;
  quorvel::testing::ScopedEnv config_;
  FakeAccountServer account;
  FakeRelayServer relay;
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::chrono::nanoseconds relayTimeout{0};  // of the next startApp; 0: App's own
  bool autoPublish = true;                   // of the next startApp
  std::shared_ptr<App> app;

  // Guards the answers and counters below and gates_. A test that changes one of these fields
  // while an App is running should hold it.
  std::mutex m_;
  std::string sessionCookie = "sess-1";
  std::string subscriptionBody;
  int subscriptionStatus = 200;
  int subscriptionRequests = 0;
  int tokenRequests = 0;
  int tokenStatus = 200;
  bool failTokensOnce = false;
  std::string tokenErrorBody;
  std::string tokenExpiresAt;
  std::int64_t tokenExpiresIn = 3600;
  std::vector<std::string> tokenCookies;
  std::string acceptedCookie;  // when set, only this session gets tokens
  int meStatus = 200;
  std::string meAnswer;

 private:
  void passGate(const std::string& route) {
    // The pointer is copied under m_ and the wait happens outside it. The copy also keeps the gate
    // alive if closeGate() replaces it meanwhile.
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard<std::mutex> g(m_);
      if (auto it = gates_.find(route); it != gates_.end()) gate = it->second;
    }
    if (gate) gate->pass();
  }

  std::uint64_t relayIDs_ = 0;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
};

}  // namespace quorvel::app
