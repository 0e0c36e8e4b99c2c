// What an operator meets around the service itself, on the real program:
// where the metrics listener binds and how many connections one address may
// hold there, the commands' help, the JSON log form for every line, and the
// line a reload writes about what it changed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "program.h"

namespace quorvel::server::test {
namespace {

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/quorvel-operator-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& text) {
    const std::string p = path + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0600);
    return p;
  }
  std::string path;
};

// True when a TCP connection to `address`:port is accepted by the kernel.
bool connects(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &to.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t metricsPort(ServerProcess& p) {
  return p.started().value("metrics_port", std::uint16_t(0));
}

const std::string kScrape = "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The log's lines, each of which must be one JSON object; their "msg".
std::vector<std::string> jsonMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("msg")) << "not a JSON log line: " << line;
    if (j.is_object()) out.push_back(j.value("msg", ""));
  }
  return out;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// ":PORT" with no host serves the metrics on 127.0.0.1 only, from the flag
// and from the file alike; other loopback addresses (as every other
// interface) are not listened on.
TEST(OperatorTest, MetricsPortWithoutHostListensOnLoopbackOnly) {
  TempDir dir;
  const std::string config = dir.write("server.toml", "[metrics]\naddress = \":0\"\n");
  const std::vector<std::vector<std::string>> starts = {
      {"--listen", "127.0.0.1:0", "--quiet", "--metrics", ":0"},
      {"--listen", "127.0.0.1:0", "--quiet", "--config", config},
  };
  for (const auto& args : starts) {
    ServerProcess p(args);
    ASSERT_TRUE(p.started().is_object()) << p.log();
    const std::uint16_t port = metricsPort(p);
    ASSERT_NE(port, 0) << p.started().dump();
    EXPECT_EQ(rawHTTP(port, kScrape).status, 200) << args.back();
    EXPECT_FALSE(connects("127.0.0.2", port)) << args.back() << ": listens beyond 127.0.0.1";
  }
}

// One source address holds at most 8 metrics connections at once; more are
// closed unanswered, while another address is served, and a place given
// back is taken again.
TEST(OperatorTest, MetricsConnectionsPerAddressAreCapped) {
  ServerProcess p({"--listen", "127.0.0.1:0", "--metrics", "127.0.0.1:0"});
  ASSERT_TRUE(p.started().is_object()) << p.log();
  const std::uint16_t port = metricsPort(p);
  constexpr const char* from = "127.0.0.7";
  std::vector<std::unique_ptr<TcpConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<TcpConn>(port, 10s, from));
    ASSERT_TRUE(held.back()->ok());
  }
  // Accepted in order: the ninth comes after the eight held ones.
  EXPECT_EQ(rawHTTP(port, kScrape, 5s, from).status, 0);
  EXPECT_TRUE(eventually([&] {
    return p.log().find("metrics connections from 127.0.0.7 refused: 8 open") != std::string::npos;
  })) << p.log();
  EXPECT_EQ(rawHTTP(port, kScrape, 5s, "127.0.0.8").status, 200);
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return rawHTTP(port, kScrape, 5s, from).status == 200; })) << p.log();
}

// The commands' help needs no database: it goes to standard output and the
// program ends with 0.
TEST(OperatorTest, CommandHelpNeedsNoDatabase) {
  struct Case {
    std::vector<std::string> args;
    std::string shown;  // in the first line of the help
  };
  const std::vector<Case> cases = {
      {{"user", "--help"}, "usage:"},
      {{"user", "add", "--help"}, "user add EMAIL"},
      {{"user", "passwd", "alice@example.com", "-h"}, "user passwd EMAIL"},
      {{"user", "list", "--help"}, "user list"},
      {{"backup", "--help"}, "backup NEW-FILE"},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + " " + c.args[1];
    ServerProcess p(c.args);
    auto first = p.line();
    ASSERT_TRUE(first) << name << ": " << p.log();
    EXPECT_NE(first->find(c.shown), std::string::npos) << name << ": " << *first;
    EXPECT_EQ(p.wait(20s), 0) << name << ": " << p.log();
    EXPECT_EQ(p.log(), "") << name;
  }
}

// In the JSON form every line on standard error is one JSON object: a
// reload names what it changed by the file's keys, once, and nothing when
// nothing changed; a broken file's refusal comes in the same form, one
// object for each fault.
TEST(OperatorTest, ReloadsLogTheirChangesAndRefusalsAsJSON) {
  TempDir dir;
  const std::string path = dir.write("server.toml", "[limits]\nconnections = 100\n");
  ServerProcess p({"--config", path, "--listen", "127.0.0.1:0", "--log-format", "json"});
  ASSERT_TRUE(p.started().is_object()) << p.log();
  const auto reloads = [&] { return countContaining(jsonMessages(p.log()), "settings reloaded"); };

  dir.write("server.toml", "[limits]\nconnections = 200\nconnections_per_address = 5\n[listen]\nthreads = 2\n");
  p.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return reloads() == 1; })) << p.log();
  // Unchanged: a second reload names nothing.
  p.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return reloads() == 2; })) << p.log();
  auto messages = jsonMessages(p.log());
  EXPECT_EQ(countContaining(messages, "reload: changed"), 1u) << p.log();
  EXPECT_EQ(countContaining(messages,
                            "reload: changed listen.threads, limits.connections_per_address, "
                            "limits.connections (listen.threads: at the next start)"),
            1u)
      << p.log();

  dir.write("server.toml", "[limits]\nconections = 1\nconnections = \"many\"\n");
  p.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return countContaining(jsonMessages(p.log()), "reload refused") == 2; })) << p.log();
  messages = jsonMessages(p.log());
  EXPECT_EQ(countContaining(messages, "reload refused, the running settings stay: " + path + ":2:1: limits.conections"),
            1u)
      << p.log();
  EXPECT_TRUE(p.running());
}

// Faults found before the service starts follow --log-format json too.
TEST(OperatorTest, StartFaultsAreJSONWhenAskedFor) {
  TempDir dir;
  const std::string broken = dir.write("server.toml", "[limits]\nconections = 1\n");
  const std::vector<std::vector<std::string>> starts = {
      {"--log-format", "json", "--config", broken},
      {"--log-format=json", "--threads", "0"},
      {"--log-format", "json", "--listen", "127.0.0.1:0", "--public-bind", "nowhere"},
  };
  for (const auto& args : starts) {
    ServerProcess p(args);
    EXPECT_NE(p.wait(20s), 0) << args.back();
    const auto messages = jsonMessages(p.log());
    EXPECT_FALSE(messages.empty()) << args.back() << ": " << p.log();
  }
}

}  // namespace
}  // namespace quorvel::server::test
