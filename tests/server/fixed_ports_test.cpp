// An account's fixed port is never a port a publication can draw at random:
// the commands refuse fixed ports inside the random-port range, the start
// names any the database holds there, and the draw skips every fixed port
// an account holds, whatever the ranges.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness.h"
#include "passwords.h"
#include "program.h"
#include "ws_client.h"

namespace quorvel::server::test {
namespace {

// What the user commands read as the password.
const std::string kPassword = "pass-word\n";

// A database in a private folder, removed with the object.
struct TempDB {
  TempDB() {
    char tmpl[] = "/tmp/quorvel-ports-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/state.db";
  }
  ~TempDB() { std::filesystem::remove_all(dir); }
  std::string dir, path;
};

// Alice holds the fixed port 30050, added while the random range was
// elsewhere.
void addAlice(const TempDB& db) {
  auto r = runCommand({"--database", db.path, "--fixed-ports", "45000-45099", "--random-ports", "40000-40099", "user",
                       "add", "alice@example.test", "--plan", "standard", "--fixed-ports", "30050,30051"},
                      kPassword);
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string listUsers(const TempDB& db) {
  return runCommand({"--database", db.path, "user", "list"}, kPassword).out;
}

TEST(FixedPortsTest, CommandsRefuseFixedPortsInsideTheRandomRange) {
  const std::vector<std::string> ranges = {"--fixed-ports", "45000-45099", "--random-ports", "30000-30099"};
  struct Case {
    const char* name;
    std::vector<std::string> command;
    std::string usersFile;  // for import
    std::string error;
  };
  const std::string hash = HashPassword("pw").value();
  const std::vector<Case> cases = {
      {"add with a given port",
       {"user", "add", "bob@example.test", "--fixed-ports", "45010,30099"},
       "",
       "user bob@example.test: fixed port 30099 is inside the random-port range 30000-30099"},
      {"add from a range reaching into the random one",
       {"--fixed-ports", "29990-30010", "user", "add", "bob@example.test", "--plan", "pro"},
       "",
       "--fixed-ports 29990-30010 overlaps --random-ports 30000-30099"},
      {"plan keeping a port inside",
       {"user", "plan", "alice@example.test", "pro"},
       "",
       "user alice@example.test: fixed port 30050 is inside the random-port range 30000-30099"},
      {"import of a port inside",
       {"user", "import", "USERS"},
       "[[users]]\nemail = \"carol@example.test\"\npassword_hash = \"" + hash +
           "\"\nplan = \"standard\"\nfixed_ports = [30000]\n",
       "carol@example.test: fixed port 30000 is inside the random-port range 30000-30099"},
      {"import keeping a held port inside",
       {"user", "import", "USERS"},
       "[[users]]\nemail = \"alice@example.test\"\npassword_hash = \"" + hash + "\"\nplan = \"standard\"\n",
       "alice@example.test: fixed port 30050 is inside the random-port range 30000-30099"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDB db;
    addAlice(db);
    const std::string before = listUsers(db);
    TempFile users(c.usersFile);
    std::vector<std::string> args = {"--database", db.path};
    args.insert(args.end(), ranges.begin(), ranges.end());
    for (const auto& w : c.command) args.push_back(w == "USERS" ? users.path : w);
    auto r = runCommand(args, kPassword);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(listUsers(db), before);  // nothing changed
  }
}

TEST(FixedPortsTest, StartNamesAHeldPortInsideTheRandomRangeAndServes) {
  TempDB db;
  addAlice(db);
  ServerProcess srv({"--listen", "127.0.0.1:0", "--database", db.path, "--fixed-ports", "45000-45099", "--random-ports",
                     "30000-30099"});
  ASSERT_FALSE(srv.started().is_null()) << srv.log();
  EXPECT_NE(srv.log().find("warning: user alice@example.test holds fixed port 30050 inside --random-ports "
                           "30000-30099; random draws skip it"),
            std::string::npos)
      << srv.log();
}

// True when TCP and UDP can both bind the port on 127.0.0.1 now.
bool bindable(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int fd = ::socket(AF_INET, type, 0);
    ok = ok && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

// The answer to a publication of the account that asks for `publicPort`
// (0: a random one), after the account's previous publication has ended.
std::string registerOnce(Server& svc, const std::string& token, std::int64_t publicPort) {
  std::optional<WsMessage> registered;
  eventually([&] {
    WsClient c;
    if (!c.connect(svc.port()) || c.auth(token) != "auth_ok") return false;
    registered = c.registerRelay("tcp_udp", 9, publicPort);
    return registered && payloadField(registered->data, "code") != "relay_limit_reached";
  });
  return registered ? registered->data : "no answer";
}

TEST(FixedPortsTest, RandomDrawNeverGivesAHeldFixedPort) {
  // Two neighbouring free ports: the lower is the standard user's fixed
  // port, and both are the whole random range.
  std::uint16_t held = 0;
  for (int i = 0; i < 200 && held == 0; ++i) {
    const std::uint16_t p = freePort();
    if (p < 65535 && bindable(p + 1)) held = p;
  }
  ASSERT_NE(held, 0);
  TempFile users(usersTOML({held}));
  auto o = testOptions();
  o.UsersFile = users.path;
  o.FixedPorts = PortRange{61000, 61099};

  // Only the held port to draw: the draw gives nothing rather than it.
  o.RandomPorts = PortRange{held, held};
  {
    auto svc = startService(o);
    const std::string token = relayToken(*signIn(*svc, kFreeEmail, "free-pass"));
    const std::string answer = registerOnce(*svc, token, 0);
    EXPECT_EQ(controlType(answer), "relay_error") << answer;
    EXPECT_EQ(payloadField(answer, "code"), "public_port_in_use") << answer;
    // Its owner still publishes on it.
    const std::string own = registerOnce(*svc, relayToken(*signIn(*svc, kStandardEmail, "standard-pass")), held);
    EXPECT_EQ(payloadField(own, "public_port"), std::to_string(held)) << own;
  }

  // The held port and a free one: every draw gives the free one.
  o.RandomPorts = PortRange{held, static_cast<std::uint16_t>(held + 1)};
  auto svc = startService(o);
  const std::string token = relayToken(*signIn(*svc, kFreeEmail, "free-pass"));
  for (int i = 0; i < 20; ++i) {
    const std::string answer = registerOnce(*svc, token, 0);
    EXPECT_EQ(payloadField(answer, "public_port"), std::to_string(held + 1)) << i << ": " << answer;
  }
}

}  // namespace
}  // namespace quorvel::server::test
