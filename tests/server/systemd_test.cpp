// Running under systemd: the unit file passes systemd's own check and takes
// its database from the shipped config, and the
// program says READY=1 once it serves, RELOADING=1 on SIGHUP and
// STOPPING=1 before it goes.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "config_file.h"
#include "harness.h"
#include "program.h"

namespace quorvel::server::test {
namespace {

// A missing file gives an empty string; the first ASSERT on the unit's text then stops the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SystemdTest, TheUnitFilePassesSystemdAnalyzeVerify) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The unit as shipped, with the program at its place in this build.
  std::string unit = readFile(QUORVEL_SOURCE_DIR "/server/quorvel-server.service");
  ASSERT_NE(unit.find("ExecStart=/usr/bin/quorvel-server "), std::string::npos);
  unit.replace(unit.find("/usr/bin/quorvel-server"), std::string("/usr/bin/quorvel-server").size(), QUORVEL_SERVER_BIN);
  for (const char* needed :
       {"Type=notify", "Restart=on-failure", "LimitNOFILE=", "StateDirectory=", "User=", "NoNewPrivileges=yes",
        "ProtectSystem=strict", "AmbientCapabilities=CAP_NET_BIND_SERVICE", "SystemCallFilter=@system-service\n",
        "ProtectClock=yes", "ProtectKernelLogs=yes", "ProtectHostname=yes", "RestrictSUIDSGID=yes",
        "RestrictRealtime=yes", "ProtectProc=invisible", "ProcSubset=pid", "RemoveIPC=yes", "PrivateMounts=yes"}) {
    EXPECT_NE(unit.find(std::string("\n") + needed), std::string::npos) << needed;
  }
  // verify wants the unit's own name: quorvel-server.service in a folder.
  char dir[] = "/tmp/quorvel-unit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/quorvel-server.service";
  std::ofstream(path) << unit;
  const std::string cmd = "systemd-analyze verify " + path + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = ::pclose(p);
  ::unlink(path.c_str());
  ::rmdir(dir);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
}

// The value of the unit's KEY= line, or "" when it has none.
std::string unitValue(const std::string& unit, const std::string& key) {
  const auto at = unit.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const auto from = at + key.size() + 2;
  return unit.substr(from, unit.find('\n', from) - from);
}

// The service finds its database through the config file it is given, as
// the user and backup commands do with the same --config: the unit names no
// database of its own, and the shipped file puts it in the unit's state
// folder, the one place the sandbox lets the service write.
TEST(SystemdTest, TheUnitTakesItsDatabaseFromTheShippedConfig) {
  const std::string unit = readFile(QUORVEL_SOURCE_DIR "/server/quorvel-server.service");
  EXPECT_EQ(unitValue(unit, "ExecStart"), "/usr/bin/quorvel-server --config /etc/quorvel-server/server.toml");
  const std::string state = unitValue(unit, "StateDirectory");
  ASSERT_FALSE(state.empty());
  const std::string example = QUORVEL_SERVER_EXAMPLE_CONFIG;
  auto shipped = ParseConfigFile(readFile(example), example);
  ASSERT_TRUE(shipped) << shipped.error().text();
  EXPECT_EQ(shipped->Database, "/var/lib/" + state + "/state.db");
}

// The test plays systemd's part: it owns the notification socket and reads the messages in the
// order they arrive.
TEST(SystemdTest, ProgramNotifiesReadyReloadingAndStopping) {
  char dir[] = "/tmp/quorvel-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  // With datagrams each recv returns exactly one message, so two notifications cannot run
  // together.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // Bound before the server starts, so the first READY=1 finds a receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // After 30 seconds without a message recv fails and next() returns "(nothing)", so a missing one
  // fails the test and does not hang it.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto next = [&] {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string("(nothing)");
  };

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  TempFile users(usersTOML({}));
  // The child takes its environment at its start, so the variable is set just before and removed
  // right after.
  ServerProcess server({"--listen", "127.0.0.1:0", "--users", users.path, "--quiet"});
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(next(), "READY=1");
  // Ready means serving: the listener answers by now.
  EXPECT_EQ(rawHTTP(server.port(), "GET /api/auth/csrf HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
  server.signal(SIGHUP);
  EXPECT_EQ(next(), "RELOADING=1");
  // A reload ends with a second READY=1, which must come after RELOADING=1.
  EXPECT_EQ(next(), "READY=1");
  server.signal(SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(server.wait(20s), 0);
  ::close(fd);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace quorvel::server::test
