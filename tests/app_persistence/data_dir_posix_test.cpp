// The data folder on Linux: the XDG rule, owner-only modes, links and pipes
// left behind by the migration, and what only POSIX systems can show (a
// pipe as a source that never ends, a process killed half-way, a reader of a
// replaced file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "app_persistence/instance_lock.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_persistence {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::modeOf;
using quorvel::testing::namesIn;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::writeText;

TEST(DataDirTest, ResolvesTheFolderFromTheEnvironment) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> dataDir, xdg, home;
    std::optional<fs::path> want;  // none: an error
  };
  const std::string t = tmp.path().string();
  const Case cases[] = {
      {"override used exactly", " " + t + "/data ", t + "/xdg", t + "/home", fs::path(" " + t + "/data ")},
      {"xdg config home", "", t + "/xdg", t + "/home", fs::path(t + "/xdg/QuorvelSoft/Quorvel Port Relay")},
      {"relative xdg ignored", std::nullopt, "rel/xdg", t + "/home",
       fs::path(t + "/home/.config/QuorvelSoft/Quorvel Port Relay")},
      {"home only", std::nullopt, std::nullopt, t + "/home",
       fs::path(t + "/home/.config/QuorvelSoft/Quorvel Port Relay")},
      {"nothing known", std::nullopt, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv d(DataDirEnvVar, c.dataDir), x("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto dir = dataDir();
    auto settings = settingsPath();
    auto session = sessionPath();
    if (!c.want) {
      EXPECT_FALSE(dir) << c.name;
      EXPECT_FALSE(settings) << c.name;
      EXPECT_FALSE(session) << c.name;
      EXPECT_TRUE(legacySessionPath().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(dir) << c.name << ": " << dir.error().text();
    EXPECT_EQ(*dir, *c.want) << c.name;
    EXPECT_EQ(*settings, *c.want / "settings.json") << c.name;
    EXPECT_EQ(*session, *c.want / "account-session.dpapi") << c.name;
    if (c.dataDir && !c.dataDir->empty()) {
      EXPECT_TRUE(legacySessionPath().empty()) << c.name;
    } else {
      EXPECT_EQ(legacySessionPath(), c.want->parent_path() / "Quorvel Relay Client" / "account-session.dpapi")
          << c.name;
    }
    // Resolving creates nothing by itself.
    EXPECT_FALSE(fs::exists(*c.want)) << c.name;
  }
}

TEST(MigrationPosixTest, OnlyRegularFilesAreCopiedAndEverythingIsOwnerOnly) {
  TempDir tmp;
  ScopedEnv data(DataDirEnvVar, std::nullopt), xdg("XDG_CONFIG_HOME", tmp.path().string());
  const fs::path legacy = tmp / "QuorvelSoft" / "Quorvel Relay Client";
  const fs::path current = tmp / "QuorvelSoft" / "Quorvel Port Relay";
  writeText(legacy / "settings.json", "legacy settings");
  writeText(legacy / "account-session.dpapi", "legacy session");
  writeText(legacy / "logs" / "2026-01-01.log", "old log");
  writeText(legacy / "sub" / "deep" / "x", "nested");
  fs::create_symlink(legacy / "settings.json", legacy / "link.json");
  ASSERT_EQ(::mkfifo((legacy / "pipe").c_str(), 0600), 0);

  ASSERT_TRUE(dataDir());
  EXPECT_EQ(readText(current / "settings.json"), "legacy settings");
  EXPECT_FALSE(fs::exists(fs::symlink_status(current / "link.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(current / "pipe")));
  EXPECT_EQ(modeOf(current), 0700u);
  EXPECT_EQ(modeOf(current / "logs"), 0700u);
  EXPECT_EQ(modeOf(current / "sub" / "deep"), 0700u);
  EXPECT_EQ(modeOf(current / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(current / "account-session.dpapi"), 0600u);
  EXPECT_EQ(namesIn(legacy),
            (std::vector<std::string>{"account-session.dpapi", "link.json", "logs", "pipe", "settings.json", "sub"}));
}

// Bytes of the regular files under `dir`, whatever their names.
std::uintmax_t bytesUnder(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

TEST(CopyFileTest, CopyCutShortByACrashIsNotTakenForAMigratedFile) {
  TempDir tmp;
  // The source is a pipe that the test feeds: the copying process is killed
  // while it waits for more bytes, half-way through its copy.
  fs::path source = tmp / "source";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  fs::path current = tmp / "current";
  fs::path dst = current / SettingsFileName;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)copyFile(source, dst);
    ::_exit(0);
  }
  File w(::open(source.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(w.isOpen());
  const std::string half(40000, 'x');
  ASSERT_TRUE(writeAll(w, half, source));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (bytesUnder(current) < half.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(bytesUnder(current), half.size()) << "the copy did not get under way";
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  w.close();
  EXPECT_FALSE(fs::exists(dst)) << "a partial copy carries the real name";

  // The next migration finds no counterpart and copies the whole file.
  const std::string whole = R"({"version":1})";
  writeText(tmp / "legacy" / SettingsFileName, whole);
  ASSERT_TRUE(migrateLegacyDataDir(tmp / "legacy", current, true));
  EXPECT_EQ(readText(dst), whole);
  EXPECT_EQ(modeOf(dst), 0600u);
}

TEST(FilesPosixTest, NewFilesAndFoldersAreOwnerOnly) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "settings.json";
  ASSERT_TRUE(replaceFile(target, "first"));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a" / "b"), 0700u);
  ASSERT_TRUE(createFileExclusive(tmp / "other", [&](File& out) { return writeAll(out, "complete", tmp / "other"); }));
  EXPECT_EQ(modeOf(tmp / "other"), 0600u);
  auto lock = InstanceLock::acquire(tmp / "data", std::chrono::milliseconds(0), nullptr);
  ASSERT_TRUE(lock && lock->has_value());
  EXPECT_EQ(modeOf(tmp / "data" / InstanceLockFileName), 0600u);
}

TEST(FilesPosixTest, AReaderOfTheOldFileKeepsItsCompleteContent) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  ASSERT_TRUE(replaceFile(target, "first"));
  // The old file is replaced, never truncated in place.
  int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(replaceFile(target, "second, longer"));
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first");
  EXPECT_EQ(readText(target), "second, longer");
}

TEST(FilesPosixTest, ASourceThatNeverEndsIsTooLarge) {
  auto r = readFile("/dev/zero");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read /dev/zero: file too large");
  EXPECT_FALSE(is(r.error(), ErrNotExist));
}

}  // namespace
}  // namespace quorvel::app_persistence
