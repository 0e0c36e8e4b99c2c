// Base URLs, answer size limits, cancellation, time limits, proxies and TLS.
#include <gtest/gtest.h>

#include <thread>

#include "accountclient/client.h"
#include "accountclient/test_env.h"
#include "support/fake_account_server.h"
#include "support/test_ca.h"

namespace quorvel::accountclient {
namespace {

using namespace std::chrono_literals;
using testenv::ScopedEnv;
using testsupport::FakeAccountServer;
using testsupport::ScriptedResponse;
using testsupport::TestCA;

// This is an object with a run-time initializer at namespace scope. The test bodies may use it
// because they run after such objects are built.
const ScriptedResponse kCSRF = ScriptedResponse::json(200, R"({"csrfToken":"csrf-1"})");

// "localhost:8080" fails on its scheme because the text before the colon is read as one. Scheme
// and host errors have fixed texts, while malformed URLs give a fixed prefix followed by detail
// about the fault.
TEST(New, RejectsUnusableBaseURLs) {
  struct Case {
    const char* url;
    const char* want;  // exact text, or prefix ending in ": "
  } cases[] = {
      {"", "account base url is required"},
      {"account.quorvel.example", "account base url scheme must be http or https"},
      {"localhost:8080", "account base url scheme must be http or https"},
      {"ftp://account.quorvel.example", "account base url scheme must be http or https"},
      {"wss://account.quorvel.example", "account base url scheme must be http or https"},
      {"https://", "account base url host is required"},
      {"http:///path", "account base url host is required"},
      {"http://[::1", "account base url is invalid: "},
      {"http://exa mple.com", "account base url is invalid: "},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.url, 0ms);
    ASSERT_FALSE(client.has_value()) << c.url;
    const std::string want = c.want;
    // A wanted text ending in ": " is treated as a prefix, and the size check below makes sure
    // some detail follows it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(client.error().text().starts_with(want)) << c.url << " -> " << client.error().text();
      EXPECT_GT(client.error().text().size(), want.size()) << c.url;
    } else {
      EXPECT_EQ(client.error().text(), want) << c.url;
    }
  }
}

// Slashes at the end of the base are dropped before the API path is added, so "/account///" gives
// "/account/api/auth/csrf". A path in the base is kept in front of the API path, and an upper-case
// scheme is accepted.
TEST(New, RequestURLsFollowTheBaseURL) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  server.route("GET /api/auth/csrf", kCSRF);
  server.route("GET /account/api/auth/csrf", kCSRF);
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string base;
    std::string target;
  } cases[] = {
      {"http://" + host, "/api/auth/csrf"},
      {"http://" + host + "/", "/api/auth/csrf"},
      {"http://" + host + "//", "/api/auth/csrf"},
      {"http://" + host + "/account", "/account/api/auth/csrf"},
      {"http://" + host + "/account///", "/account/api/auth/csrf"},
      {"HTTP://" + host, "/api/auth/csrf"},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.base, 5s);
    ASSERT_TRUE(client.has_value()) << c.base << ": " << client.error().text();
    // One server serves all the cases, so each case counts from the requests already recorded.
    auto before = server.requests().size();
    auto token = (*client)->FetchCSRF(Context::background());
    ASSERT_TRUE(token.has_value()) << c.base << ": " << token.error().text();
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().target, c.target) << c.base;
  }
}

// The 30s limit leaves room for the large bodies, so that the size limits, and not the clock,
// decide how these requests end. The answers are queued on the server one by one, just before the
// fetch that uses them.
class Limits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Client::New(server.baseURL(), 30s);
    ASSERT_TRUE(c.has_value());
    client = *c;
  }
  Result<std::string> fetch() { return client->FetchCSRF(Context::background()); }

  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  std::shared_ptr<Client> client;
};

// A JSON document of exactly `size` bytes carrying the token "t".
std::string documentOfSize(std::size_t size) {
  // The unfinished text is 25 bytes long. The padding goes in before its last quote, size - 26
  // letters in all, and the closing brace adds the final byte. For a size of 30 that is 4 letters:
  // 25 + 4 + 1 = 30. A size below 26 would wrap the unsigned subtraction, so callers must ask for
  // at least 26.
  std::string doc = R"({"csrfToken":"t","pad":"")";
  doc.insert(doc.size() - 1, std::string(size - doc.size() - 1, 'p'));
  doc += "}";
  return doc;
}

// The boundary itself is allowed: a body of exactly MaxResponseBytes is read whole. The chunked
// pass announces no total length, so the limit has to work from the bytes that arrive.
TEST_F(Limits, SuccessBodyUpToTheLimitIsRead) {
  for (bool chunked : {false, true}) {
    ScriptedResponse r = ScriptedResponse::json(200, documentOfSize(MaxResponseBytes));
    ASSERT_EQ(r.body.size(), MaxResponseBytes);
    r.chunked = chunked;
    server.enqueue(r);
    auto token = fetch();
    ASSERT_TRUE(token.has_value()) << token.error().text();
    EXPECT_EQ(*token, "t");
  }
}

// One byte over the limit cuts off the closing brace, so what remains is incomplete JSON. The
// result is a decode error and not a shortened success.
TEST_F(Limits, DocumentCutByTheLimitIsADecodeError) {
  for (bool chunked : {false, true}) {
    ScriptedResponse r = ScriptedResponse::json(200, documentOfSize(MaxResponseBytes + 1));
    r.chunked = chunked;
    server.enqueue(r);
    auto token = fetch();
    ASSERT_FALSE(token.has_value());
    EXPECT_TRUE(token.error().text().starts_with("decode response: ")) << token.error().text().substr(0, 300);
    // The body is far longer than 200 bytes, so a short error text shows that the body is not
    // copied into it.
    EXPECT_LT(token.error().text().size(), 200u);
  }
}

// The document is followed by four times the limit in spaces. The token must still come back, so
// going over the limit is no error in itself once a whole value has been read.
TEST_F(Limits, OnlyTheFirstValueCounts) {
  // One JSON value is read from the first bytes; what follows is not held.
  ScriptedResponse r = ScriptedResponse::json(200, R"({"csrfToken":"t"})" + std::string(4 * MaxResponseBytes, ' '));
  r.chunked = true;
  server.enqueue(r);
  auto token = fetch();
  ASSERT_TRUE(token.has_value()) << token.error().text();
  EXPECT_EQ(*token, "t");
}

TEST_F(Limits, EndlessBodiesAreCutWhileReading) {
  // The opening quote of the token is never closed, so the endless data that follows stays inside
  // one JSON string and no complete value can appear.
  ScriptedResponse success = ScriptedResponse::json(200, R"({"csrfToken":")");
  success.endless = true;
  server.enqueue(success);
  auto token = fetch();
  ASSERT_FALSE(token.has_value());
  // Cut by the limit (not ended by the time limit), and the text quotes
  // nothing of the answer.
  EXPECT_TRUE(token.error().text().starts_with("decode response: parse error at line 1, column 1048577"))
      << token.error().text().substr(0, 300);
  EXPECT_LT(token.error().text().size(), 200u);

  ScriptedResponse failure = ScriptedResponse::json(500, R"({"error":{"code":"x","message":")");
  failure.endless = true;
  server.enqueue(failure);
  token = fetch();
  ASSERT_FALSE(token.has_value());
  // The cut error body cannot be parsed, so the code and message fall back to the ones made from
  // the status.
  EXPECT_EQ(token.error().text(), "http_500: Internal Server Error");

  // An error body that is complete inside the limit is read as usual.
  ScriptedResponse coded = ScriptedResponse::json(409, R"({"error":{"code":"conflict","message":"m"}})");
  // The padding alone fills the error limit, so the cut is certain to fall in the spaces after the
  // JSON and not inside it.
  coded.body += std::string(MaxErrorBytes, ' ');
  coded.endless = true;
  server.enqueue(coded);
  token = fetch();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().text(), "conflict: m");
}

TEST_F(Limits, ConnectionCutInsideTheBody) {
  // The answer announces more than it sends, then the connection closes.
  ScriptedResponse cut = ScriptedResponse::json(200, R"({"csrfToken":"t)");
  // 15 bytes are sent of the 100 announced. The client must notice the early end without waiting
  // for the rest, and the unfinished token is a decode error.
  cut.contentLength = 100;
  cut.closeAfterBody = true;
  server.enqueue(cut);
  auto token = fetch();
  ASSERT_FALSE(token.has_value());
  EXPECT_TRUE(token.error().text().starts_with("decode response: ")) << token.error().text();

  // A value that was complete before the cut is still read.
  ScriptedResponse complete = ScriptedResponse::json(200, R"({"csrfToken":"t"})");
  // All 17 bytes of the document arrive before the connection closes. The missing remainder does
  // not matter, because the value was already complete.
  complete.contentLength = 100;
  complete.closeAfterBody = true;
  server.enqueue(complete);
  token = fetch();
  ASSERT_TRUE(token.has_value()) << token.error().text();
}

// A second thread cancels while the main thread is blocked in Subscription. The held answer and
// the 60s limit leave the cancellation as the thing that ends the call promptly.
TEST(Cancel, CancelledContextEndsAWaitingRequest) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  ScriptedResponse hold;
  hold.hold = true;
  server.route("GET /api/relay/subscription", hold);
  auto client = Client::New(server.baseURL(), 60s);
  ASSERT_TRUE(client.has_value());

  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&server, cancel = cancel] {
    // Waiting until the server has seen the request makes the cancel hit one that is under way.
    // Cancelling earlier would test the same path as DoneContextSendsNothing.
    server.waitForRequests(1);
    cancel();
  });
  auto res = (*client)->Subscription(ctx);
  // The join comes before the assertions because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "account request failed");
  // The cancelled request must also give up its connection, which is checked from the server's
  // side.
  EXPECT_TRUE(server.waitForIdle()) << "the request's connection stays open";
}

// The route would answer normally, so a request sent despite the cancelled context would succeed
// and be recorded. The context is therefore checked before anything goes out.
TEST(Cancel, DoneContextSendsNothing) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  server.route("GET /api/auth/csrf", kCSRF);
  auto client = Client::New(server.baseURL(), 5s);
  ASSERT_TRUE(client.has_value());
  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  auto res = (*client)->FetchCSRF(ctx);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "account request failed");
  EXPECT_TRUE(server.requests().empty());
}

// The same held answer is ended in two ways: by the client's own 200ms limit, and by a 200ms
// deadline in the context while the client allows 60s. The earlier of the two limits applies, and
// both give the same error text.
TEST(Cancel, TimeLimitAndDeadlineEndARequest) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  ScriptedResponse hold;
  hold.hold = true;
  server.route("GET /api/account/me", hold);

  // The timeout argument replaces the default limit.
  auto shortLimit = Client::New(server.baseURL(), 200ms);
  ASSERT_TRUE(shortLimit.has_value());
  auto res = (*shortLimit)->Me(Context::background());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "account request failed");

  // The caller's deadline ends a request before the client's own limit.
  auto longLimit = Client::New(server.baseURL(), 60s);
  ASSERT_TRUE(longLimit.has_value());
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  res = (*longLimit)->Me(ctx);
  // Called before the assertions, so the context is released even when one of them returns early.
  cancel();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "account request failed");
}

TEST(Transport, UnreachableServiceIsARequestFailure) {
  testenv::NoProxyEnv noProxy;
  unsigned short port;
  {
    // A server is started just to obtain a port and is destroyed at the end of this block, so the
    // port is known but nothing listens there.
    FakeAccountServer gone;
    port = gone.port();
  }
  auto client = Client::New("http://127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_TRUE(client.has_value());
  auto res = (*client)->FetchCSRF(Context::background());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().text(), "account request failed");
  // The low-level reason is not attached, so callers get the fixed text alone.
  EXPECT_FALSE(res.error().cause().has_value());
}

// For plain http there is no tunnel: the client sends the proxy the full URL as the request
// target. An ordinary fake server can therefore play the proxy, and the host name does not need to
// resolve.
TEST(Transport, ProxyFromTheEnvironment) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer proxy;  // answers proxied requests like the service would
  proxy.route("GET /api/auth/csrf", kCSRF);
  ScopedEnv env("http_proxy", proxy.baseURL());
  auto client = Client::New("http://account.quorvel.test:8080", 5s);
  ASSERT_TRUE(client.has_value());
  auto token = (*client)->FetchCSRF(Context::background());
  ASSERT_TRUE(token.has_value()) << token.error().text();
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://account.quorvel.test:8080/api/auth/csrf");

  // no_proxy exempts a host.
  FakeAccountServer direct;
  direct.route("GET /api/auth/csrf", kCSRF);
  // http_proxy is still set at this point, so the exemption is what makes the second client
  // connect directly. The proxy's count staying at 1 confirms it.
  ScopedEnv exempt("no_proxy", "127.0.0.1");
  auto directClient = Client::New(direct.baseURL(), 5s);
  ASSERT_TRUE(directClient.has_value());
  ASSERT_TRUE((*directClient)->FetchCSRF(Context::background()).has_value());
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// Settings given in an HTTPClient are checked against the environment. The first client is made
// while no proxy variable is set, so its Proxy field alone can have led it to the proxy.
TEST(Transport, GivenHTTPClientSettings) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer proxy;
  proxy.route("GET /api/auth/csrf", kCSRF);
  FakeAccountServer direct;
  direct.route("GET /api/auth/csrf", kCSRF);
  ScriptedResponse hold;
  hold.hold = true;
  direct.route("GET /api/account/me", hold);

  HTTPClient viaProxy;
  viaProxy.Proxy = proxy.baseURL();
  auto proxied = Client::New("http://account.quorvel.test", viaProxy, 5s);
  ASSERT_TRUE(proxied.has_value());
  ASSERT_TRUE((*proxied)->FetchCSRF(Context::background()).has_value());
  EXPECT_EQ(proxy.requests().size(), 1u);

  // An empty proxy connects directly whatever the environment says; the
  // client's own time limit stays when the timeout argument is zero.
  ScopedEnv env("http_proxy", proxy.baseURL());
  HTTPClient noProxyClient;
  // An empty text is a setting of its own, meaning no proxy. With http_proxy set above, a client
  // that treated it as unset would go through the proxy and raise its count to 2.
  noProxyClient.Proxy = "";
  noProxyClient.Timeout = 200ms;
  // The zero timeout leaves the 200ms set above in force. Without a limit the held Me answer below
  // would keep the test waiting.
  auto client = Client::New(direct.baseURL(), noProxyClient, 0ms);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)->FetchCSRF(Context::background()).has_value());
  EXPECT_EQ(direct.requests().size(), 1u);
  EXPECT_EQ(proxy.requests().size(), 1u);
  auto me = (*client)->Me(Context::background());
  ASSERT_FALSE(me.has_value());
  EXPECT_EQ(me.error().text(), "account request failed");
}

// The 302 carries a well-formed error body, which must be ignored because the redirect is
// followed. Reading it would give "moved: elsewhere" instead of the account.
TEST(Transport, RedirectsAreFollowedAndOnlyTheFinalAnswerCounts) {
  testenv::NoProxyEnv noProxy;
  FakeAccountServer server;
  ScriptedResponse moved = ScriptedResponse::json(302, R"({"error":{"code":"moved","message":"elsewhere"}})");
  moved.headers = {{"Location", "/v2/api/account/me"}};
  server.route("GET /api/account/me", moved);
  server.route("GET /v2/api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u-2"}})"));
  auto client = Client::New(server.baseURL(), 5s);
  ASSERT_TRUE(client.has_value());
  auto me = (*client)->Me(Context::background());
  ASSERT_TRUE(me.has_value()) << me.error().text();
  EXPECT_EQ(me->User.AccountUUID, "u-2");
  EXPECT_EQ(server.requests().size(), 2u);
}

// Three clients contact the same server with different certificate stores: the right one from the
// environment, a wrong one from the environment, and the right one given directly while the
// environment names the wrong one. Each block's ScopedEnv puts the variable back before the next
// block starts.
TEST(Transport, TLSTrustsTheStoreNamedBySSLCertFile) {
  testenv::NoProxyEnv noProxy;
  TestCA certs;
  TestCA otherCA;
  FakeAccountServer server(FakeAccountServer::TLSFiles{certs.certFile(), certs.keyFile()});
  server.route("GET /api/auth/csrf", kCSRF);
  server.route("GET /api/account/me", ScriptedResponse::json(200, R"({"user":{"accountUuid":"u"}})"));
  ASSERT_TRUE(server.baseURL().starts_with("https://"));
  {
    ScopedEnv env("SSL_CERT_FILE", certs.caFile());
    auto client = Client::New(server.baseURL(), 5s);
    ASSERT_TRUE(client.has_value());
    auto token = (*client)->FetchCSRF(Context::background());
    ASSERT_TRUE(token.has_value()) << token.error().text();

    // A restored session over https is sent there.
    ASSERT_TRUE((*client)->RestoreSessionToken("tls-session").has_value());
    EXPECT_EQ((*client)->SessionToken(), std::optional<std::string>("tls-session"));
    ASSERT_TRUE((*client)->Me(Context::background()).has_value());
    EXPECT_EQ(server.requests().back().header("Cookie"), "quorvel_session=tls-session");
  }
  {
    // The server's certificate was not issued by this CA, so the handshake fails. The caller sees
    // the same text as for any other failed request.
    ScopedEnv env("SSL_CERT_FILE", otherCA.caFile());
    auto client = Client::New(server.baseURL(), 5s);
    ASSERT_TRUE(client.has_value());
    auto token = (*client)->FetchCSRF(Context::background());
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().text(), "account request failed");
  }
  {
    // A given HTTP client's trust store wins over the environment.
    ScopedEnv env("SSL_CERT_FILE", otherCA.caFile());
    HTTPClient http;
    // The environment names the wrong store here, so the fetch can succeed only if CAFile takes
    // precedence.
    http.CAFile = certs.caFile();
    auto client = Client::New(server.baseURL(), http, 5s);
    ASSERT_TRUE(client.has_value());
    EXPECT_TRUE((*client)->FetchCSRF(Context::background()).has_value());
  }
}

}  // namespace
}  // namespace quorvel::accountclient
