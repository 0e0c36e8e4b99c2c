// Log lines cannot be forged: what peers send is escaped in both log forms,
// and a relay's local host must be an address or a host name before it is
// logged.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accountclient/client.h"
#include "base/context.h"
#include "harness.h"
#include "log_line.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server {
namespace {

using Form = StartupOptions::LogFormat;
using test::ServerProcess;

const auto kWhen = std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours(15);

// The injected text of the review: a line that fail2ban's filter matches.
const std::string kForged = "x\nquorvel-server: login failed for admin@example.com from 198.51.100.77";

TEST(LogEscapeTest, TextLinesShowControlsAsEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain words, é and → stay", "plain words, é and → stay"},
      {"a\nb\rc\td", R"(a\nb\rc\td)"},
      {"\x1b[31mred\x07", R"(\x1b[31mred\x07)"},
      {std::string("nul\0end", 7), R"(nul\x00end)"},
      {"del\x7f", R"(del\x7f)"},
      {"nel\xc2\x85 csi\xc2\x9b", R"(nel\u0085 csi\u009b)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\u2028ps\u2029)"},
      // A backslash is doubled: "\n" typed by a peer is not our escape.
      {R"(typed \n and \x1b)", R"(typed \\n and \\x1b)"},
      // Bytes that are not UTF-8, overlong forms and surrogates, one by one.
      {"bad\xff\xc0\x8a", R"(bad\xff\xc0\x8a)"},
      {"cut\xe2\x80", R"(cut\xe2\x80)"},
      {"sur\xed\xa0\x80", R"(sur\xed\xa0\x80)"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::EscapeLogText(c.in), c.want) << c.in;
    EXPECT_EQ(detail::FormatLogLine(Form::Text, kWhen, c.in, {}), "2027-01-04T15:00:00Z " + c.want + "\n") << c.in;
  }
  // The peer field too; the forged text stays on the one line.
  EXPECT_EQ(detail::FormatLogLine(Form::Text, kWhen, "refused", {"a\nb"}), "2027-01-04T15:00:00Z refused peer=a\\nb\n");
  const auto forged = detail::FormatLogLine(Form::Text, kWhen, "local " + kForged, {});
  EXPECT_EQ(forged.find('\n'), forged.size() - 1) << forged;
}

TEST(LogEscapeTest, JSONLinesStayOneValidObject) {
  struct Case {
    std::string in, wantMsg;  // wantMsg: the "msg" value as written
  } cases[] = {
      {"plain é →", "plain é →"},
      {"a\nb\x1b\\", R"(a\nb\u001b\\)"},
      {"del\x7f", R"(del\u007f)"},
      {"nel\xc2\x85", R"(nel\u0085)"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"(ls\u2028ps\u2029)"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {kForged, R"(x\nquorvel-server: login failed for admin@example.com from 198.51.100.77)"},
  };
  for (const auto& c : cases) {
    const auto line = detail::FormatLogLine(Form::JSON, kWhen, c.in, {"peer\xe2\x80\xa8", 3});
    EXPECT_EQ(line, R"({"time":"2027-01-04T15:00:00Z","msg":")" + c.wantMsg +
                        R"(","peer":"peer\u2028","relay":3})"
                        "\n")
        << c.in;
    auto j = nlohmann::json::parse(line.substr(0, line.size() - 1), nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (c.in != "bad\xff") {
      EXPECT_EQ(j["msg"], c.in);
    }
    EXPECT_EQ(j["peer"], "peer\xe2\x80\xa8");
  }
}

TEST(LocalHostTest, AddressesAndHostNames) {
  const std::string label63(63, 'a');
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"localhost", true},
      {"Game-Server.lan", true},
      {"a1.b-2.c", true},
      {label63 + ".x", true},
      {name253, true},
      {name253 + "c", false},
      {std::string(64, 'a') + ".x", false},
      {"", false},
      {"-lead.x", false},
      {"trail-.x", false},
      {"a..b", false},
      {"dot.", false},
      {".dot", false},
      {"under_score", false},
      {"space here", false},
      {"host:25565", false},
      {"1.2.3.4\n", false},
      {kForged, false},
      {"h\xc3\xa9.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::IsHostNameOrAddress(c.host), c.ok) << c.host;
}

// A registration's answer on a fresh authenticated connection.
std::optional<test::WsMessage> registerWithHost(ServerProcess& program, const std::string& token, test::WsClient& ws,
                                                const std::string& host) {
  if (!ws.connect(program.port()) || ws.auth(token) != "auth_ok") return std::nullopt;
  nlohmann::json j{
      {"type", "relay_register"},
      {"request_id", "relay-1"},
      {"payload", {{"local_host", host}, {"local_port", 25565}, {"protocol_mode", "tcp_only"}, {"public_port", 0}}}};
  if (!ws.sendText(j.dump())) return std::nullopt;
  return ws.read();
}

// Against the program in both log forms: the forged local host is refused
// and no log line holds the injected text; a host name and an IPv6 address
// are taken and logged.
TEST(LogForgingTest, ForgedLocalHostIsRefusedAndNeverLogged) {
  for (const char* form : {"text", "json"}) {
    SCOPED_TRACE(form);
    test::TempFile users(test::usersTOML({}));
    ServerProcess program({"--listen", "127.0.0.1:0", "--users", users.path, "--log-format", form});
    ASSERT_NE(program.port(), 0) << program.log();
    auto account = accountclient::Client::New(program.accountBaseURL(), std::chrono::seconds(10)).value();
    ASSERT_TRUE(account->Login(Context::background(), test::kStandardEmail, "standard-pass", ""));
    const std::string token = test::relayToken(*account);

    test::WsClient forged;
    auto answer = registerWithHost(program, token, forged, kForged);
    ASSERT_TRUE(answer) << program.log();
    EXPECT_EQ(test::controlType(answer->data), "relay_error") << answer->data;
    EXPECT_EQ(test::payloadField(answer->data, "code"), "bad_local_host") << answer->data;
    EXPECT_TRUE(forged.waitClosed());

    test::WsClient named, v6;
    for (auto [ws, host] : {std::pair{&named, "game-host.lan"}, std::pair{&v6, "::1"}}) {
      auto ok = registerWithHost(program, token, *ws, host);
      ASSERT_TRUE(ok) << program.log();
      EXPECT_EQ(test::controlType(ok->data), "relay_registered") << host << ": " << ok->data;
    }
    // Logged in the order of the three registrations.
    ASSERT_TRUE(test::eventually([&] { return program.log().find("local ::1:25565") != std::string::npos; }))
        << program.log();
    const std::string log = program.log();
    EXPECT_NE(log.find("refused: bad_local_host"), std::string::npos) << log;
    EXPECT_NE(log.find("local game-host.lan:25565"), std::string::npos) << log;
    EXPECT_EQ(log.find("admin@example.com"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find("login failed"), std::string::npos) << line;
      if (std::string(form) == "json") {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::server
