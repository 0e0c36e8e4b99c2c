// The browser host over real sockets: who gets in, what it serves, calls and
// events over the WebSocket, the limits per local user, and the ways a run
// ends.
#include "host_web/web_host.h"

#include <gtest/gtest.h>

#include "host_web/web_host_fixture.h"

namespace quorvel::host_web {
namespace {

using namespace webtest;

// Two hosts run side by side, so their ports must differ as well as their tokens. The fixture
// listens on port 0, which lets the system pick a free port, and it fills in port and token only
// when the printed URL matches its pattern with 48 hex digits. A port of 0 therefore means that
// the host did not start or that the URL has another shape.
TEST(WebHost, PrintsAnAddressWithAFreshToken) {
  Running a;
  ASSERT_NE(a.port(), 0) << a.url();
  Running b;
  ASSERT_NE(b.port(), 0) << b.url();
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.port(), b.port());
}

TEST(WebHost, RequestsWithoutTheRightHostOrOriginAreRefused) {
  Running h;
  const std::string page = "/";
  // Takes the second entry of the asset table, so the table needs at least two.
  const std::string asset(page_assets::all()[1].path);
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;
  };
  // The page and its files hold no secret: no token is asked for them.
  const Case cases[] = {
      {"the page", page, {{"Host", h.host()}}, 200},
      {"an asset", asset, {{"Host", h.host()}}, 200},
      {"an old address with the token in the query", page + "?token=" + h.token(), {{"Host", h.host()}}, 200},
      {"localhost by name", page, {{"Host", "LOCALHOST:" + std::to_string(h.port())}}, 200},
      {"own origin", page, {{"Host", h.host()}, {"Origin", h.origin()}}, 200},
      {"no host", page, {}, 403},
      {"host without the port", page, {{"Host", "127.0.0.1"}}, 403},
      {"rebound name", page, {{"Host", "evil.example:" + std::to_string(h.port())}}, 403},
      {"another port", page, {{"Host", "127.0.0.1:1"}}, 403},
      {"foreign origin", page, {{"Host", h.host()}, {"Origin", "http://evil.example"}}, 403},
      {"origin of another port", page, {{"Host", h.host()}, {"Origin", "http://127.0.0.1:1"}}, 403},
      {"https origin", page, {{"Host", h.host()}, {"Origin", "https://" + h.host()}}, 403},
      {"null origin", page, {{"Host", h.host()}, {"Origin", "null"}}, 403},
  };
  // These checks run for accepted and refused cases alike: the token appears neither in a cookie
  // nor in a body, even when the client itself sent it in the query.
  for (const auto& c : cases) {
    Reply r = request(h.port(), c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers.count("Set-Cookie"), 0u) << c.name;
    EXPECT_EQ(r.body.find(h.token()), std::string::npos) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("<script"), std::string::npos) << c.name;
    }
  }
}

TEST(WebHost, ServesThePageWithItsBridge) {
  Running h;
  Headers plain = {{"Host", h.host()}};
  Reply page = request(h.port(), "/", plain);
  ASSERT_EQ(page.status, 200);
  // Reply keeps header names with the case the host sent, and looking up a missing one yields an
  // empty string, so an absent header fails here as a mismatch.
  EXPECT_EQ(page.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["Cache-Control"], "no-store");
  EXPECT_EQ(page.headers.count("Set-Cookie"), 0u);
  // Scripts from this origin only (no inline ones), the socket at this very
  // address, no framing.
  const std::string csp = page.headers["Content-Security-Policy"];
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  // The semicolon is part of the search: it proves that the list of allowed targets ends after
  // this host's own socket address and names no further one.
  EXPECT_NE(csp.find("connect-src 'self' ws://" + h.host() + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
  const page_assets::Asset* bridge = page_assets::hostScript("web-bridge.js");
  ASSERT_NE(bridge, nullptr);
  auto bridgeAt = page.body.find("<script src=\"" + std::string(bridge->path) + "\"></script>");
  auto moduleAt = page.body.find("<script type=\"module\"");
  // Both positions must be found before they are compared. A missing module tag would give npos,
  // the largest value, and the order check below would then pass.
  ASSERT_NE(bridgeAt, std::string::npos) << page.body;
  ASSERT_NE(moduleAt, std::string::npos);
  // A plain script runs as soon as the parser reaches it, while a module waits until the document
  // is parsed. The bridge is thus in place when the page's own code starts.
  EXPECT_LT(bridgeAt, moduleAt);

  Reply script = request(h.port(), std::string(bridge->path), plain);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, bridge->body);
  EXPECT_EQ(script.headers["Content-Type"], "text/javascript; charset=utf-8");

  for (const auto& a : page_assets::all()) {
    // The page was checked above under "/" with no-store, which is the opposite of the one-year
    // caching (365 * 86400 = 31536000 seconds) expected of the other files.
    if (a.path == "/index.html") continue;
    Reply r = request(h.port(), std::string(a.path), plain);
    EXPECT_EQ(r.status, 200) << a.path;
    EXPECT_EQ(r.body, a.body) << a.path;
    EXPECT_EQ(r.headers["Content-Type"], a.contentType);
    EXPECT_EQ(r.headers["Cache-Control"], "private, max-age=31536000, immutable");
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");

    // HEAD must announce the length that GET would send. request() tells its parser to skip the
    // body for this verb, or the read would wait for bytes that never come.
    Reply head = request(h.port(), std::string(a.path), plain, http::verb::head);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["Content-Length"], std::to_string(a.body.size()));
    EXPECT_TRUE(head.body.empty());
  }

  EXPECT_EQ(request(h.port(), "/assets/app.js", plain).status, 404);
  // The client sends the target as it stands, without resolving the dots, so the host itself has
  // to deal with them.
  EXPECT_EQ(request(h.port(), "/../etc/passwd", plain).status, 404);
  EXPECT_EQ(request(h.port(), "/host/web-bridge.js", plain).status, 404);
  Reply post = request(h.port(), "/", plain, http::verb::post);
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers["Allow"], "GET, HEAD");
}

// Unlike a plain page request, a socket without an Origin header is refused. Tab::open passes the
// Host entry to the handshake and sets the other headers through the decorator, so each case
// controls both.
TEST(WebHost, WebSocketsWithoutTheRightHostOrOriginAreRefused) {
  Running h;
  struct Case {
    const char* name;
    std::string target;
    Headers headers;
    int status;  // 101 when accepted
  };
  const Case cases[] = {
      {"own host and origin", "/ws", h.good(), 101},
      {"localhost by name",
       "/ws",
       {{"Host", "localhost:" + std::to_string(h.port())}, {"Origin", "http://localhost:" + std::to_string(h.port())}},
       101},
      {"no origin", "/ws", {{"Host", h.host()}}, 403},
      {"foreign origin", "/ws", {{"Host", h.host()}, {"Origin", "http://evil.example"}}, 403},
      {"rebound name",
       "/ws",
       {{"Host", "evil.example:" + std::to_string(h.port())},
        {"Origin", "http://evil.example:" + std::to_string(h.port())}},
       403},
      {"other path", "/socket", h.good(), 404},
  };
  for (const auto& c : cases) {
    int status = 0;
    // After a refusal open() returns null but still reports the HTTP status, which tells a bad
    // host or origin (403) from an unknown path (404).
    auto tab = Tab::open(h.port(), c.target, c.headers, &status);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(tab != nullptr, c.status == 101) << c.name;
  }
}

// Each case opens a new socket with a good host and origin and sends something other than the
// right token message first. The cases include a token one character short (47 of 48), the right
// token outside of JSON, and 100000 nested brackets, which the host must survive.
TEST(WebHost, NothingIsAnsweredBeforeTheTokenAndAWrongOneEndsTheSocket) {
  Running h;
  const json call = {{"id", 1}, {"call", "GetDesktopState"}, {"args", json::array()}};
  struct Case {
    const char* name;
    std::string first;
  };
  const Case cases[] = {
      {"a call first", call.dump()},
      {"a quit first", R"({"id":1,"runtime":"Quit"})"},
      {"wrong token", json{{"auth", std::string(48, '0')}}.dump()},
      {"token prefix", json{{"auth", h.token().substr(0, 47)}}.dump()},
      {"empty token", R"({"auth":""})"},
      {"token as a number", R"({"auth":1})"},
      {"not json", "token " + h.token()},
      {"nested deep", std::string(100000, '[') + std::string(100000, ']')},
  };
  for (const auto& c : cases) {
    auto tab = h.socket();
    ASSERT_TRUE(tab) << c.name;
    tab->sendText(c.first);
    // A valid call follows directly, so a host that went on reading after the bad first message
    // would give itself away by answering.
    tab->send(call);
    // Closed without an answer and without a closing handshake.
    EXPECT_TRUE(tab->next().is_null()) << c.name;
    // Beast reports error::closed after a closing handshake, so any other error means that the
    // connection was simply dropped.
    EXPECT_NE(tab->ended(), websocket::error::closed) << c.name;
  }
  // The program is still there for the right token, and did not quit.
  auto tab = h.tab();
  ASSERT_TRUE(tab);
  tab->send(call);
  EXPECT_TRUE(tab->answer(1).contains("result"));
}

TEST(WebHost, OnlyTabsWithTheTokenReceiveEvents) {
  Running h;
  auto tab = h.tab();
  auto stranger = h.socket();
  ASSERT_TRUE(tab && stranger);
  // tab() sends the token without waiting for the host to take it. The answer to this call proves
  // that the token was accepted, so the event caused below cannot come too early for this tab.
  tab->send({{"id", 1}, {"call", "GetDesktopState"}});
  ASSERT_TRUE(tab->answer(1).contains("result"));
  h.app().ClearLogs();
  EXPECT_EQ(tab->event()["event"], "desktop-state");
  // The stranger sees nothing; the next thing it reads is the end of the
  // socket once it says something other than the token.
  stranger->sendText("{}");
  // Messages arrive in order: an event sent to the stranger earlier would be read here in place of
  // the end of the socket.
  EXPECT_TRUE(stranger->next().is_null());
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
  // Has to match the id of the first case and rise in step with the table, because answer() passes
  // over replies with other ids and would go on reading.
  int id = 2;
  for (const auto& b : bad) {
    one->send(b.message);
    json answer = one->answer(id++);
    EXPECT_EQ(answer.value("error", ""), b.error) << answer;
    EXPECT_FALSE(answer.contains("result"));
  }
  // A change made by one tab reaches both as "desktop-state".
  one->send({{"id", 10}, {"call", "SaveSlotName"}, {"args", {0, "サーバー"}}});
  // The event may arrive before or after this answer. answer() keeps the events it passes, and
  // event() below hands out kept ones first, so either order works.
  json saved = one->answer(10);
  ASSERT_TRUE(saved.contains("result")) << saved;
  EXPECT_EQ(saved["result"]["state"]["slots"][0]["name"], "サーバー");
  for (Tab* tab : {one.get(), two.get()}) {
    json ev = tab->event();
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["event"], "desktop-state");
    // The event's data is a list, here with the whole state as its single entry.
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

// Once the token has been accepted, a message that is no call does not cost the tab its socket:
// the call with id 7 goes over the same connection and must still be answered.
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
  // event() gives null only when reading fails, so this waits for the end of the connection, past
  // any events still on their way.
  EXPECT_TRUE(one->event().is_null());
  EXPECT_TRUE(two->event().is_null());
  // A tab that had presented its token gets a proper closing handshake, unlike a socket dropped
  // for a wrong first message. ended() is set by the failed read just above, so that read has to
  // come first.
  EXPECT_EQ(two->ended(), websocket::error::closed);
  // finished() joins the host's thread, which writes the result, so result() may be read only
  // after it.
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
  // Quit follows without waiting for the first answer. The idle connection stays open until the
  // test ends, so the run has to finish without the client closing it.
  tab->send({{"id", 2}, {"runtime", "Quit"}});
  ASSERT_TRUE(h.finished());
  EXPECT_TRUE(h.result());
}

TEST(WebHost, ConnectionsAreLimitedPerLocalUser) {
  Running h;
  net::io_context ioc;
  // Connecting alone proves nothing, as the system can complete it before the host decides whether
  // to keep the connection. That is why served() sends a request.
  auto connect = [&] {
    auto s = std::make_unique<tcp::socket>(ioc);
    s->connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(h.port())));
    limitWaits(*s);
    return s;
  };
  // A connection the host took answers a request; one it refused is closed.
  auto served = [](tcp::socket& s, const std::string& host) {
    http::request<http::empty_body> req{http::verb::head, "/", 11};
    req.set(http::field::host, host);
    beast::error_code ec;
    // A refusal can show up while writing or only while reading, depending on when the close
    // arrives; both count as not served.
    http::write(s, req, ec);
    if (ec) return false;
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    http::read(s, buf, parser, ec);
    return !ec && parser.get().result_int() == 200;
  };
  std::vector<std::unique_ptr<tcp::socket>> held;
  // HTTP/1.1 keeps a connection open after its reply, so all 32 remain in use while held, and the
  // next one is over the limit.
  for (int i = 0; i < 32; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(served(*held.back(), h.host())) << "connection " << i;
  }
  auto extra = connect();
  EXPECT_FALSE(served(*extra, h.host()));
  // A connection given back makes room again.
  held.pop_back();
  bool room = false;
  // The host learns of the closed connection some time later, hence the retries: up to 200 with
  // pauses of 25 ms, about 5 seconds of waiting. Each refused attempt is closed before the next.
  for (int attempt = 0; attempt < 200 && !room; ++attempt) {
    auto again = connect();
    room = served(*again, h.host());
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(room);
}

TEST(WebHost, OnPort80TheHostNameMayLeaveOutThePort) {
  Running h("127.0.0.1:80");
  // If listening fails, the fixture gets an empty URL and its port stays 0. Waiting for the run to
  // finish makes its error available for the skip message.
  if (h.port() != 80) {
    ASSERT_TRUE(h.finished());
    GTEST_SKIP() << "port 80 cannot be listened on here: " << h.result().error().text();
  }
  // Browsers leave the default port 80 out of Host and Origin, so the short forms must be accepted
  // here, although a host without its port is refused on other ports.
  EXPECT_EQ(request(80, "/", {{"Host", "127.0.0.1"}}).status, 200);
  EXPECT_EQ(request(80, "/", {{"Host", "localhost"}}).status, 200);
  EXPECT_EQ(request(80, "/", {{"Host", "127.0.0.1:80"}}).status, 200);
  int status = 0;
  auto tab = Tab::open(80, "/ws", {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1"}}, &status);
  EXPECT_EQ(status, 101);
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
    // Runs on the test's own thread and is expected to return at once with an error, before
    // onListening is called. Nothing here would end a run that did start listening.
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
  // host() includes the port the first run is still listening on, so the second cannot have it,
  // and its error must name that address.
  opts.listen = h.host();
  opts.events = hub;
  Status s = run(app::NewApp({}), opts);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("listen on " + h.host()), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace quorvel::host_web
