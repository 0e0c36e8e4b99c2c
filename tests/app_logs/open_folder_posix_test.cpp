#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app_logs/open_folder.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_logs {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::writeText;

// A fake program that writes its arguments, one a line, into a FIFO, so the
// test can wait for it to have run.
class FakeProgram {
 public:
  FakeProgram(const TempDir& tmp, const std::string& name) : fifo_(tmp / "args.fifo"), path_(tmp / "bin" / name) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    writeText(path_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + fifo_.string() + "'\n");
    fs::permissions(path_, fs::perms::owner_all);
  }
  const fs::path& path() const { return path_; }

  // The arguments the program was started with; fails after 60 s without it.
  std::string awaitArgs() const {
    int fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::string out;
    for (;;) {
      struct pollfd p {
        fd, POLLIN, 0
      };
      int n = ::poll(&p, 1, 60000);
      if (n <= 0) {
        ADD_FAILURE() << "the program did not run";
        break;
      }
      char buf[256];
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0 && (p.revents & POLLHUP)) break;  // the writer is done
      if (r < 0 && errno != EAGAIN) break;
    }
    ::close(fd);
    return out;
  }

 private:
  fs::path fifo_;
  fs::path path_;
};

bool noChildLeft() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(LaunchDetachedTest, PassesEachArgumentUnchangedWithoutAShell) {
  TempDir tmp;
  FakeProgram prog(tmp, "show");
  const std::string tricky = "/tmp/a b;echo no $(id) `id` \"q\" *";
  ASSERT_TRUE(launchDetached(prog.path().string(), {tricky, "-x"}));
  EXPECT_EQ(prog.awaitArgs(), tricky + "\n-x\n");
  EXPECT_TRUE(noChildLeft());
}

TEST(LaunchDetachedTest, ReportsProgramsThatCannotStart) {
  TempDir tmp;
  ScopedEnv path("PATH", (tmp / "bin").string());
  EXPECT_FALSE(launchDetached("no-such-program", {}));
  writeText(tmp / "bin" / "plain", "#!/bin/sh\n");  // not executable
  EXPECT_FALSE(launchDetached("plain", {}));
  writeText(tmp / "bin" / "garbage", std::string("\x7f"
                                                 "ELF garbage"));  // executable, but exec fails
  fs::permissions(tmp / "bin" / "garbage", fs::perms::owner_all);
  auto st = launchDetached("garbage", {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("garbage"), std::string::npos) << st.error().text();
  EXPECT_TRUE(noChildLeft());
}

TEST(OpenFolderTest, StartsXdgOpenWithTheAbsoluteFolder) {
  TempDir tmp;
  FakeProgram prog(tmp, "xdg-open");
  ScopedEnv path("PATH", (tmp / "bin").string());
  ASSERT_TRUE(openFolder(tmp / "logs dir"));
  EXPECT_EQ(prog.awaitArgs(), (tmp / "logs dir").string() + "\n");
  EXPECT_TRUE(noChildLeft());
}

TEST(OpenFolderTest, RelativeFolderIsNeverReadAsAnOption) {
  TempDir tmp;
  FakeProgram prog(tmp, "xdg-open");
  ScopedEnv path("PATH", (tmp / "bin").string());
  ASSERT_TRUE(openFolder("--help"));
  EXPECT_EQ(prog.awaitArgs(), (fs::current_path() / "--help").string() + "\n");
}

}  // namespace
}  // namespace quorvel::app_logs
