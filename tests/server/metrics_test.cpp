// GET /metrics of the real program: the exposition parses, the counters
// follow the traffic, the logins and the streams the server cuts, and the
// listener answers while the login lane is saturated. The JSON log form.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/timefmt.h"
#include "harness.h"
#include "metrics.h"
#include "program.h"

namespace quorvel::server::test {
namespace {

// The samples of one scrape by series ("name{labels}" as written), or the
// first fault of the text: a sample whose family has no # TYPE before it, a
// bad label value, a value that is not a number.
struct Scrape {
  int status = 0;
  std::string contentType;
  std::map<std::string, double> samples;
  std::string fault;

  double operator[](const std::string& series) const {
    auto it = samples.find(series);
    return it == samples.end() ? -1 : it->second;
  }
};

// Reads a label set `{a="x",b="y"}` from `s` at `i`; false on bad syntax or
// a bad escape.
bool readLabels(const std::string& s, std::size_t& i) {
  if (s[i] != '{') return true;
  ++i;
  while (i < s.size() && s[i] != '}') {
    std::size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
    if (i == start || i + 1 >= s.size() || s[i] != '=' || s[i + 1] != '"') return false;
    i += 2;
    for (;;) {
      if (i >= s.size() || s[i] == '\n') return false;
      if (s[i] == '"') break;
      if (s[i] == '\\') {
        if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != '"' && s[i + 1] != 'n')) return false;
        ++i;
      }
      ++i;
    }
    ++i;
    if (i < s.size() && s[i] == ',') ++i;
  }
  if (i >= s.size()) return false;
  ++i;
  return true;
}

Scrape parseExposition(const std::string& text) {
  Scrape out;
  std::set<std::string> typed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.starts_with("# TYPE ")) {
      std::istringstream w(line.substr(7));
      std::string name, type;
      w >> name >> type;
      if (type != "counter" && type != "gauge") out.fault = "unknown type: " + line;
      if (!typed.insert(name).second) out.fault = "family declared twice: " + line;
      continue;
    }
    if (line.starts_with("#")) continue;
    std::size_t i = 0;
    while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_')) ++i;
    const std::string name = line.substr(0, i);
    if (!typed.count(name)) {
      out.fault = "sample before its # TYPE: " + line;
      return out;
    }
    if (!readLabels(line, i) || i >= line.size() || line[i] != ' ') {
      out.fault = "bad labels: " + line;
      return out;
    }
    const std::string value = line.substr(i + 1);
    std::size_t used = 0;
    double v = 0;
    try {
      v = std::stod(value, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != value.size()) {
      out.fault = "bad value: " + line;
      return out;
    }
    if (name.ends_with("_total") && v < 0) out.fault = "negative counter: " + line;
    out.samples[line.substr(0, i)] = v;
  }
  return out;
}

Scrape scrape(std::uint16_t port) {
  auto a = rawHTTP(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
  Scrape s = parseExposition(a.body);
  s.status = a.status;
  s.contentType = textBetween(a.head, "Content-Type: ", '\r');
  return s;
}

std::uint16_t metricsPort(ServerProcess& p) { return p.started().value("metrics_port", std::uint16_t(0)); }

TEST(MetricsExpositionTest, ParsesAndEscapesLabelValues) {
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  Metrics m;
  m.closed(StreamCloseReason::Idle);
  m.tcpBytesToPublic.add(42);
  Scrape s = parseExposition(m.render());
  EXPECT_EQ(s.fault, "");
  EXPECT_EQ(s["quorvel_public_tcp_streams_closed_total{reason=\"public_tcp_idle\"}"], 1);
  EXPECT_EQ(s["quorvel_public_bytes_total{protocol=\"tcp\",direction=\"to_public\"}"], 42);
  // The parser above catches what it must.
  EXPECT_NE(parseExposition("quorvel_x 1\n").fault, "");
  EXPECT_NE(parseExposition("# TYPE quorvel_x counter\nquorvel_x{a=\"b\\q\"} 1\n").fault, "");
  EXPECT_NE(parseExposition("# TYPE quorvel_x counter\nquorvel_x one\n").fault, "");
}

// One publication: N bytes each way over TCP and a datagram each way show
// in the counters; a wrong login counts as wrong_credentials; a public peer
// that stops reading loses its stream for its budget, counted by reason.
// Every log line is one JSON object, the ones about a peer carrying it.
TEST(MetricsTest, CountersFollowTheTrafficLoginsAndCutStreams) {
  TempFile users(usersTOML({}));
  ServerProcess server({"--listen", "127.0.0.1:0", "--users", users.path, "--metrics", "127.0.0.1:0",
                        "--log-format", "json", "--stream-budget", "1M", "--stream-pause-at", "64M"});
  ASSERT_TRUE(server.started().is_object());
  const std::uint16_t mport = metricsPort(server);
  ASSERT_NE(mport, 0);
  Scrape before = scrape(mport);
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.contentType, "text/plain; version=0.0.4; charset=utf-8");
  ASSERT_EQ(before.fault, "");
  EXPECT_EQ(before["quorvel_publications"], 0);

  auto wrong = accountclient::Client::New(server.accountBaseURL(), 10s).value();
  EXPECT_FALSE(wrong->Login(Context::background(), kStandardEmail, "not-the-password", ""));
  auto account = accountclient::Client::New(server.accountBaseURL(), 10s).value();
  ASSERT_TRUE(account->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  EchoServer echo;
  Publication pub(server.accountBaseURL(), server.relayURL(), relayToken(*account), echo.port(), "tcp_udp");
  ASSERT_TRUE(pub.waitStarted()) << pub.endCode();
  const auto port = static_cast<std::uint16_t>(pub.publicPort());

  const std::size_t n = 3 * 1024 * 1024;
  const std::string data = randomBytes(n, 11);
  TcpConn peer(port, 30s);
  ASSERT_TRUE(peer.sendAll(data));
  ASSERT_TRUE(peer.recvN(n) == data);
  UdpPeer udp(port);
  ASSERT_TRUE(udp.roundTrip("datagram"));

  Scrape during = scrape(mport);
  ASSERT_EQ(during.fault, "");
  EXPECT_EQ(during["quorvel_publications"], 1);
  EXPECT_EQ(during["quorvel_public_tcp_streams"], 1);
  EXPECT_EQ(during["quorvel_udp_sessions"], 1);
  EXPECT_EQ(during["quorvel_service_connections{kind=\"relay\"}"], 1);
  EXPECT_GE(during["quorvel_public_bytes_total{protocol=\"tcp\",direction=\"to_public\"}"], n);
  EXPECT_GE(during["quorvel_public_bytes_total{protocol=\"tcp\",direction=\"from_public\"}"], n);
  EXPECT_GE(during["quorvel_udp_datagrams_total{direction=\"to_public\"}"], 1);
  EXPECT_GE(during["quorvel_udp_datagrams_total{direction=\"from_public\"}"], 1);
  EXPECT_EQ(during["quorvel_logins_total{outcome=\"wrong_credentials\"}"], 1);
  EXPECT_EQ(during["quorvel_logins_total{outcome=\"ok\"}"], 1);

  // A peer that sends and reads nothing: the echo piles up for it past
  // the stream budget.
  {
    TcpConn stalled(port, 5s);
    ::shutdown(stalled.fd(), SHUT_RD);
    const std::string chunk = randomBytes(64 * 1024, 12);
    std::size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (sent < (256u << 20) && std::chrono::steady_clock::now() < until &&
           scrape(mport)["quorvel_public_tcp_streams_closed_total{reason=\"public_tcp_buffer_full\"}"] < 1) {
      const ssize_t k = ::send(stalled.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        sent += std::size_t(k);
      } else if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::this_thread::sleep_for(5ms);
      } else {
        break;  // cut
      }
    }
  }
  EXPECT_TRUE(eventually(
      [&] { return scrape(mport)["quorvel_public_tcp_streams_closed_total{reason=\"public_tcp_buffer_full\"}"] == 1; },
      30s));
  Scrape after = scrape(mport);
  EXPECT_EQ(after["quorvel_public_tcp_streams_closed_total{reason=\"public_tcp_idle\"}"], 0);
  EXPECT_GE(after["quorvel_public_bytes_total{protocol=\"tcp\",direction=\"from_public\"}"],
            during["quorvel_public_bytes_total{protocol=\"tcp\",direction=\"from_public\"}"] + (1 << 20));

  pub.stop();
  EXPECT_TRUE(eventually([&] { return scrape(mport)["quorvel_publications"] == 0; }, 30s));

  // The log: one JSON object a line, with the time and the text; the lines
  // about the failed login and the relay name the peer (and the relay).
  std::istringstream lines(server.log());
  int loginLines = 0, relayLines = 0;
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    ASSERT_TRUE(j.contains("time") && j.contains("msg")) << line;
    EXPECT_TRUE(parseRFC3339(j["time"].get<std::string>())) << line;
    const std::string msg = j["msg"];
    EXPECT_EQ(msg.find("not-the-password"), std::string::npos) << line;
    if (msg.find("login failed for") != std::string::npos) {
      ++loginLines;
      EXPECT_EQ(j.value("peer", ""), "127.0.0.1") << line;
    }
    if (msg.find(" registered: ") != std::string::npos || msg.find("buffer_full") != std::string::npos) {
      ++relayLines;
      EXPECT_EQ(j.value("peer", ""), "127.0.0.1") << line;
      EXPECT_GE(j.value("relay", 0), 1) << line;
    }
  }
  EXPECT_EQ(loginLines, 1) << server.log();
  EXPECT_EQ(relayLines, 2) << server.log();
}

// The metrics listener is served on the network threads: a flood of logins
// that keeps the login lane full never stops a scrape. The text log keeps
// the failed-login line as fail2ban reads it, and only that form.
TEST(MetricsTest, ScrapesAreAnsweredWhileLoginsSaturate) {
  TempFile users(usersTOML({}));
  TempFile config(
      "[logins]\nqueue = 0\nfailures_per_address = 1000000\nfailures_per_account = 1000000\n"
      "[metrics]\naddress = \"127.0.0.1:0\"\n");
  ::chmod(config.path.c_str(), 0600);
  ServerProcess server({"--config", config.path, "--listen", "127.0.0.1:0", "--users", users.path});
  const std::uint16_t port = server.port(), mport = metricsPort(server);
  ASSERT_NE(mport, 0);

  std::atomic<bool> stop{false};
  std::vector<std::thread> flood;
  for (int t = 0; t < 6; ++t) {
    flood.emplace_back([&] {
      while (!stop) {
        auto a = rawHTTP(port, "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 30s);
        const std::string cookie = "quorvel_session=" + textBetween(a.head, "quorvel_session=", ';');
        const std::string csrf = textBetween(a.body, "\"csrfToken\":\"", '"');
        const std::string body =
            nlohmann::json{{"email", kStandardEmail}, {"password", "wrong"}, {"recaptchaToken", ""}}.dump();
        rawHTTP(port,
                "POST /api/auth/relay-client/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                "Content-Type: application/json\r\nCookie: " +
                    cookie + "\r\nX-CSRF-Token: " + csrf + "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body,
                30s);
      }
    });
  }
  // The lane is full once logins are turned away as busy.
  EXPECT_TRUE(eventually([&] { return scrape(mport)["quorvel_logins_total{outcome=\"busy\"}"] >= 5; }, 60s));
  for (int i = 0; i < 20; ++i) {
    Scrape s = scrape(mport);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.fault, "");
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (auto& th : flood) th.join();
  Scrape s = scrape(mport);
  EXPECT_GE(s["quorvel_logins_total{outcome=\"wrong_credentials\"}"], 1);
  EXPECT_EQ(s["quorvel_logins_total{outcome=\"ok\"}"], 0);

  // Text form: the failed-login line ends with the address as before.
  const std::string log = server.log();
  EXPECT_NE(log.find("quorvel-server: login failed for standard@example.test from 127.0.0.1\n"), std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(log.find("peer="), std::string::npos) << log.substr(0, 2000);
}

// The metrics listener's bounds: other paths and methods are refused, and
// idle connections past its cap are closed while a scrape still gets in
// once they go.
TEST(MetricsTest, TheListenerAnswersOnlyMetricsWithinItsBounds) {
  ServerProcess server({"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0", "--quiet"});
  const std::uint16_t mport = metricsPort(server);
  ASSERT_NE(mport, 0);
  EXPECT_EQ(rawHTTP(mport, "GET /api/account/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 404);
  EXPECT_EQ(rawHTTP(mport, "POST /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n").status,
            405);
  EXPECT_EQ(rawHTTP(mport, "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n").status,
            400);
  // Idle connections past the cap are closed at once, a scrape among them;
  // once they are gone scrapes are answered again.
  std::vector<std::unique_ptr<TcpConn>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<TcpConn>(mport, 10s));
  EXPECT_EQ(scrape(mport).status, 0);
  idle.clear();
  EXPECT_TRUE(eventually([&] { return scrape(mport).status == 200; }, 30s));
}

}  // namespace
}  // namespace quorvel::server::test
