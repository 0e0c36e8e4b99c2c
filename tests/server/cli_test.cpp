// The program itself: --hash-password, the start line, the client
// configuration it writes, a clean stop on SIGTERM, and hostile input that
// must not bring it down.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "harness.h"
#include "passwords.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

using Child = ServerProcess;

// The hash is checked through VerifyPassword and not against a fixed text. The newline that ends
// the input is not part of the password, but spaces are: the same words with one trailing space
// must not verify.
TEST(ProgramTest, HashPasswordPrintsAVerifiableHash) {
  Child c({"--hash-password"});
  c.write("correct horse\n");
  c.closeStdin();
  auto hash = c.line();
  ASSERT_TRUE(hash);
  EXPECT_EQ(c.wait(20s), 0);
  EXPECT_TRUE(hash->starts_with("$scrypt$"));
  EXPECT_EQ(VerifyPassword("correct horse", *hash), true);
  EXPECT_EQ(VerifyPassword("correct horse ", *hash), false);
}

// Port 0 lets the system pick a free port, so the real addresses are known only from the start
// line; everything after it uses what that line reports.
TEST(ProgramTest, ServesWritesTheClientConfigAndStopsOnSIGTERM) {
  TempFile users(usersTOML({}));
  std::string configPath = users.path + ".client.toml";
  Child c({"--listen", "127.0.0.1:0", "--users", users.path, "--write-client-config", configPath, "--quiet",
           "--token-lifetime", "10m"});
  auto line = c.line();
  ASSERT_TRUE(line);
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object; the
  // assertion then prints the raw line.
  auto start = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_TRUE(start.is_object()) << *line;
  EXPECT_EQ(start["event"], "started");
  // 10m on the command line is 10 * 60 = 600 seconds.
  EXPECT_EQ(start["token_lifetime_seconds"], 600);
  EXPECT_FALSE(start.contains("demo_user"));
  std::string base = start["account_base_url"];
  std::string relay = start["relay_url"];

  // The written configuration loads and names this service.
  struct stat st {};
  ASSERT_EQ(::stat(configPath.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto cfg = config::Load(configPath);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Account.BaseURL, base);
  EXPECT_EQ(cfg->Relay.URL, relay);
  ::unlink(configPath.c_str());

  // A login and a token through the reported address show that the start line describes a service
  // that really answers.
  auto client = accountclient::Client::New(base, 10s).value();
  auto login = client->Login(Context::background(), kFreeEmail, "free-pass", "");
  ASSERT_TRUE(login) << login.error().text();
  auto token = client->IssueRelayToken(Context::background());
  ASSERT_TRUE(token);

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
  // Read after the exit, so the program must have written it before ending. It is also the next
  // line after the start line: nothing else may be printed in between.
  EXPECT_EQ(c.line(), R"({"event":"stopped"})");
}

// A control message nested 100,000 levels deep (about 200 KB) before
// authentication: the program answers it as a malformed frame, cuts that
// connection and goes on serving a publication that carries data.
TEST(ProgramTest, DeeplyNestedControlMessageIsRefusedAndTheServiceGoesOn) {
  TempFile users(usersTOML({}));
  Child c({"--listen", "127.0.0.1:0", "--users", users.path, "--quiet"});
  auto line = c.line();
  ASSERT_TRUE(line);
  auto start = nlohmann::json::parse(*line, nullptr, false);
  ASSERT_TRUE(start.is_object()) << *line;
  const auto port = start["listen_port"].get<std::uint16_t>();

  // The brackets are balanced and the object is closed, so depth is the one thing wrong with this
  // message; a truncated text would be refused for another reason.
  const std::string deep = R"({"type":"auth","payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  WsClient bad;
  ASSERT_TRUE(bad.connect(port));
  ASSERT_TRUE(bad.sendText(deep));
  auto answer = bad.read();
  ASSERT_TRUE(answer) << "no answer: the program may have died";
  EXPECT_EQ(controlType(answer->data), "error") << answer->data;
  EXPECT_EQ(payloadField(answer->data, "code"), "bad_control_frame") << answer->data;
  EXPECT_TRUE(bad.waitClosed());

  // From here on a normal client uses the same process, which shows that the refusal cost one
  // connection and not the service.
  auto client = accountclient::Client::New(start["account_base_url"].get<std::string>(), 10s).value();
  ASSERT_TRUE(client->Login(Context::background(), kStandardEmail, "standard-pass", ""));
  EchoServer echo;
  Publication pub(start["account_base_url"].get<std::string>(), start["relay_url"].get<std::string>(),
                  relayToken(*client), echo.port(), "tcp_udp");
  // The public port is read only after the publication has started.
  ASSERT_TRUE(pub.waitStarted());
  TcpConn conn(static_cast<std::uint16_t>(pub.publicPort()));
  const std::string data = randomBytes(50000, 7);
  ASSERT_TRUE(conn.sendAll(data));
  // The bytes go in at the public port, through the relay to the echo server and back, and must
  // return complete and in order.
  EXPECT_EQ(conn.recvN(data.size()), data);
  pub.stop();

  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
}

TEST(ProgramTest, DemoUserAndBadCommandLines) {
  {
    // No users file is given: the demo account alone is enough to start.
    Child c({"--listen", "127.0.0.1:0", "--quiet", "--demo", "--demo-password", "s3cret-demo"});
    auto line = c.line();
    ASSERT_TRUE(line);
    auto start = nlohmann::json::parse(*line);
    ASSERT_TRUE(start.contains("demo_user"));
    EXPECT_EQ(start["demo_user"]["password"], "s3cret-demo");
    auto client = accountclient::Client::New(start["account_base_url"].get<std::string>(), 10s).value();
    EXPECT_TRUE(
        client->Login(Context::background(), start["demo_user"]["email"].get<std::string>(), "s3cret-demo", ""));
    // SIGINT must end the program as cleanly as SIGTERM does in the tests above.
    c.signal(SIGINT);
    EXPECT_EQ(c.wait(15s), 0);
  }
  // Rows that are wrong for another reason than their address carry a valid --listen with port 0
  // where one is given, so a busy port can't be what stops them.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--no-such-option"},
           {"--listen", "127.0.0.1"},
           {"--token-lifetime", "soon"},
           {"--users", "/nonexistent/users.toml", "--listen", "127.0.0.1:0"},
           {"--demo-password", "s3cret-demo", "--listen", "127.0.0.1:0"},  // without --demo
           {"--demo", "--database", "/tmp/quorvel-never-created.sqlite"},
       }) {
    Child c(args);
    int status = c.wait(15s);
    // Either status counts as a refusal, since the rows fail at different stages; an exit with 0
    // does not.
    EXPECT_TRUE(status == 1 || status == 2) << args[0] << " gave " << status;
  }
}

}  // namespace
}  // namespace quorvel::server::test
