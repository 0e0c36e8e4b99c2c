// The control socket: one request line, one answer line; only our folder,
// our mode bits and our user; a socket left behind is no listener.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "app_persistence/temp_env.h"
#include "host_cli/control_socket.h"

namespace quorvel::host_cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A raw connection to the socket in `dir`.
int connectRaw(const fs::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = (dir / ControlSocketName).string();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, std::size_t(n));
  return out;
}

TEST(ControlSocketTest, AnswersEachRequestLine) {
  quorvel::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0755));

  auto none = askControlSocket(dir, "{}", 5s);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(*none);  // nobody listens

  std::atomic<int> calls{0};
  auto server = ControlServer::start(dir, [&](const std::string& req) {
    ++calls;
    return "echo:" + req;
  });
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_EQ(modeOf(dir / ControlSocketName), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  for (const std::string& req : {std::string(R"({"op":"status"})"), std::string(100000, 'x')}) {
    auto answer = askControlSocket(dir, req, 10s);
    ASSERT_TRUE(answer) << answer.error().text();
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, "echo:" + req);
  }

  // A line over the limit is not answered; the server goes on serving.
  const int fd = connectRaw(dir);
  ASSERT_GE(fd, 0);
  const std::string huge(MaxControlLine + 10, 'y');
  (void)!::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(fd), "");
  ::close(fd);
  EXPECT_EQ(calls.load(), 2);
  auto again = askControlSocket(dir, "after", 10s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, "echo:after");

  // Stopping while a client has sent nothing yet ends at once and removes
  // the socket.
  const int idle = connectRaw(dir);
  ASSERT_GE(idle, 0);
  (*server)->stop();
  EXPECT_FALSE(fs::exists(dir / ControlSocketName));
  ::close(idle);
  auto gone = askControlSocket(dir, "{}", 5s);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

TEST(ControlSocketTest, ASocketLeftBehindIsReplaced) {
  quorvel::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  // A copy that ended without cleaning up: a bound socket nobody listens on.
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = (dir / ControlSocketName).string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = askControlSocket(dir, "{}", 5s);
  ASSERT_TRUE(stale) << stale.error().text();
  EXPECT_FALSE(*stale);

  auto server = ControlServer::start(dir, [](const std::string&) { return std::string("ok"); });
  ASSERT_TRUE(server) << server.error().text();
  auto answer = askControlSocket(dir, "{}", 10s);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "ok");
}

TEST(ControlSocketTest, RefusesWhatIsNotItsToReplace) {
  quorvel::testing::TempDir tmp;
  quorvel::testing::writeText(tmp / ControlSocketName, "not a socket");
  auto server = ControlServer::start(tmp.path(), [](const std::string&) { return std::string(); });
  EXPECT_FALSE(server);
  EXPECT_TRUE(fs::exists(tmp / ControlSocketName));

  const fs::path deep = tmp / std::string(120, 'd');
  fs::create_directory(deep);
  EXPECT_FALSE(ControlServer::start(deep, [](const std::string&) { return std::string(); }));
  EXPECT_FALSE(askControlSocket(deep, "{}", 1s));
}

}  // namespace
}  // namespace quorvel::host_cli
