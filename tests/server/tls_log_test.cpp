// Failed TLS handshakes in the log: one line with the reason, a few lines
// at most for a burst, the failures left out counted in the next line, and
// both log forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "harness.h"
#include "program.h"
#include "test_pki.h"
#include "tls.h"

namespace quorvel::server::test {
namespace {

using detail::HandshakeFailureLog;
const std::string kMore = " (and ";

TEST(HandshakeFailureLogTest, OneLineASourceAWindowAndACapOverall) {
  HandshakeFailureLog log;
  const auto t0 = HandshakeFailureLog::Clock::time_point{} + std::chrono::hours(1);
  auto failed = [&](const std::string& source, std::chrono::milliseconds at) {
    return log.failed(source, source, "no shared cipher", t0 + at);
  };
  EXPECT_EQ(failed("198.51.100.1", 0ms), "tls handshake from 198.51.100.1 failed: no shared cipher");
  // The same source within the window is left out, another one is not and
  // says how many were left out.
  EXPECT_FALSE(failed("198.51.100.1", 1ms));
  EXPECT_FALSE(failed("198.51.100.1", 9999ms));
  EXPECT_EQ(failed("198.51.100.2", 9999ms),
            "tls handshake from 198.51.100.2 failed: no shared cipher (and 2 more since the last such line)");
  // A window later the first source is heard again, with no count.
  EXPECT_EQ(failed("198.51.100.1", 10000ms), "tls handshake from 198.51.100.1 failed: no shared cipher");

  // Many sources: at most kLinesPerWindow lines a window.
  HandshakeFailureLog many;
  int lines = 0;
  for (int i = 0; i < 100; ++i) {
    if (many.failed("203.0.113." + std::to_string(i), "p", "r", t0 + std::chrono::milliseconds(i))) ++lines;
  }
  EXPECT_EQ(lines, static_cast<int>(HandshakeFailureLog::kLinesPerWindow));
  auto next = many.failed("192.0.2.1", "p", "r", t0 + 10s);
  ASSERT_TRUE(next);
  EXPECT_NE(next->find("(and 90 more since"), std::string::npos) << *next;
}

class TlsLogTest : public ::testing::Test {
 protected:
  std::vector<std::string> args(const std::string& form) {
    return {"--listen",      "127.0.0.1:0", "--users",      users.path,     "--tls-cert",
            issued.certFile, "--tls-key",   issued.keyFile, "--log-format", form};
  }
  // The log's lines that speak of a failed handshake.
  static std::vector<std::string> handshakeLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("tls handshake from") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  TestCA ca;
  TestCA::Issued issued = ca.issue("server", {"localhost", "127.0.0.1"}, 1001);
  TempFile users{usersTOML({})};
};

TEST_F(TlsLogTest, PlainHTTPToTheTLSPortIsLoggedWithItsReason) {
  ServerProcess server(args("text"));
  ASSERT_TRUE(server.started().is_object()) << server.log();
  EXPECT_EQ(rawHTTP(server.port(), "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\n\r\n").status, 0);
  ASSERT_TRUE(eventually([&] { return handshakeLines(server.log()).size() == 1; })) << server.log();
  const std::string line = handshakeLines(server.log())[0];
  const std::string prefix = "tls handshake from 127.0.0.1 failed: ";
  const auto at = line.find(prefix);
  ASSERT_NE(at, std::string::npos) << line;
  EXPECT_GT(line.size(), at + prefix.size()) << "no reason: " << line;
  // The peer is named once, in the text.
  EXPECT_EQ(line.find("peer="), std::string::npos) << line;
}

TEST_F(TlsLogTest, ABurstGivesAFewJSONLinesAndTheCountLeftOut) {
  ServerProcess server(args("json"));
  ASSERT_TRUE(server.started().is_object()) << server.log();
  // Each exchange ends when the server has dealt with the failure, so the
  // burst is over before the line from the other address.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(rawHTTP(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n").status, 0);
  }
  ASSERT_EQ(rawHTTP(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 5s, "127.0.0.2").status, 0);
  ASSERT_TRUE(eventually([&] {
    auto lines = handshakeLines(server.log());
    return !lines.empty() && lines.back().find("127.0.0.2") != std::string::npos;
  })) << server.log();

  const auto lines = handshakeLines(server.log());
  EXPECT_LE(lines.size(), 3u) << server.log();
  std::istringstream in(server.log());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) {
      EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    }
  }
  // Every failure is either a line or counted in the next one.
  std::size_t failures = 0;
  for (const auto& line : lines) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    const std::string msg = j.value("msg", "");
    EXPECT_TRUE(msg.starts_with("tls handshake from " + j.value("peer", "?") + " failed: ")) << msg;
    ++failures;
    if (auto at = msg.find(kMore); at != std::string::npos) failures += std::stoul(msg.substr(at + kMore.size()));
  }
  EXPECT_EQ(failures, 51u) << server.log();
  auto last = nlohmann::json::parse(lines.back(), nullptr, false);
  EXPECT_EQ(last.value("peer", ""), "127.0.0.2");
  EXPECT_NE(last.value("msg", "").find(" more since the last such line)"), std::string::npos) << lines.back();
}

}  // namespace
}  // namespace quorvel::server::test
