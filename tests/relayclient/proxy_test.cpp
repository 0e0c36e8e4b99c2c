#include "relayclient/proxy.h"

#include <gtest/gtest.h>

#include "base/platform_text.h"

namespace quorvel::relayclient {
namespace {

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    std::string list, host;
    std::uint16_t port;
    bool match;
  };
  std::vector<Case> cases = {
      {"", "relay.test", 443, false},
      {"*", "relay.test", 443, true},
      {"relay.test", "relay.test", 443, true},
      {"relay.test", "eu.relay.test", 443, true},
      {"relay.test", "notrelay.test", 443, false},
      {".relay.test", "relay.test", 443, false},
      {".relay.test", "eu.relay.test", 443, true},
      {"a.example, RELAY.TEST ", "relay.test", 443, true},
      {"relay.test:443", "relay.test", 443, true},
      {"relay.test:8443", "relay.test", 443, false},
      {"10.0.0.1", "10.0.0.1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"2001:db8::1", "[2001:db8::1]", 443, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.match) << c.list << " / " << c.host << ":" << c.port;
  }
}

TEST(ProxyTest, SelectionFromTheEnvironment) {
  for (const char* v :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ASSERT_TRUE(setEnv(v, std::nullopt));
  }
  EXPECT_FALSE(*proxyFor("wss", "relay.test", 443));

  ASSERT_TRUE(setEnv("HTTPS_PROXY", "http://user:p%40ss@proxy.test:3128"));
  auto p = proxyFor("wss", "relay.test", 443);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "proxy.test");
  EXPECT_EQ((*p)->port, 3128);
  EXPECT_EQ((*p)->userinfo, "user:p@ss");
  EXPECT_FALSE(*proxyFor("ws", "relay.test", 80));  // ws uses http_proxy
  EXPECT_FALSE(*proxyFor("wss", "localhost", 443));
  EXPECT_FALSE(*proxyFor("wss", "127.0.0.1", 443));

  ASSERT_TRUE(setEnv("NO_PROXY", "relay.test"));
  EXPECT_FALSE(*proxyFor("wss", "relay.test", 443));
  ASSERT_TRUE(setEnv("NO_PROXY", std::nullopt));

  ASSERT_TRUE(setEnv("HTTPS_PROXY", "proxy.test"));  // no scheme: http, port 80
  p = proxyFor("wss", "relay.test", 443);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->port, 80);

  ASSERT_TRUE(setEnv("HTTPS_PROXY", "socks5://proxy.test:1080"));
  auto bad = proxyFor("wss", "relay.test", 443);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported proxy scheme: socks5");
  ASSERT_TRUE(setEnv("HTTPS_PROXY", std::nullopt));

  ASSERT_TRUE(setEnv("ALL_PROXY", "http://fallback.test:8080"));
  p = proxyFor("ws", "relay.test", 80);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "fallback.test");
  ASSERT_TRUE(setEnv("ALL_PROXY", std::nullopt));
}

}  // namespace
}  // namespace quorvel::relayclient
