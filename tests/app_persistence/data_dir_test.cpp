#include "app_persistence/data_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app_persistence/files.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_persistence {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::modeOf;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::writeText;

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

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

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() : dataEnv_(DataDirEnvVar, std::nullopt), xdgEnv_("XDG_CONFIG_HOME", tmp_.path().string()) {}

  fs::path legacy() const { return tmp_.path() / "QuorvelSoft" / "Quorvel Relay Client"; }
  fs::path current() const { return tmp_.path() / "QuorvelSoft" / "Quorvel Port Relay"; }

  void fillLegacy() {
    writeText(legacy() / "settings.json", "legacy settings");
    writeText(legacy() / "account-session.dpapi", "legacy session");
    writeText(legacy() / "logs" / "2026-01-01.log", "old log");
    writeText(legacy() / "sub" / "deep" / "account-session.dpapi", "nested");
    fs::create_directories(legacy() / "empty");
    fs::create_symlink(legacy() / "settings.json", legacy() / "link.json");
    ASSERT_EQ(::mkfifo((legacy() / "pipe").c_str(), 0600), 0);
  }

  TempDir tmp_;
  ScopedEnv dataEnv_, xdgEnv_;
};

TEST_F(MigrationTest, NewFolderReceivesEveryRegularFile) {
  fillLegacy();
  auto dir = dataDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, current());

  EXPECT_EQ(readText(current() / "settings.json"), "legacy settings");
  EXPECT_EQ(readText(current() / "account-session.dpapi"), "legacy session");
  EXPECT_EQ(readText(current() / "logs" / "2026-01-01.log"), "old log");
  EXPECT_EQ(readText(current() / "sub" / "deep" / "account-session.dpapi"), "nested");
  EXPECT_TRUE(fs::is_directory(current() / "empty"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(current() / "link.json")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(current() / "pipe")));
  EXPECT_EQ(modeOf(current()), 0700u);
  EXPECT_EQ(modeOf(current() / "logs"), 0700u);
  EXPECT_EQ(modeOf(current() / "sub" / "deep"), 0700u);
  EXPECT_EQ(modeOf(current() / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(current() / "account-session.dpapi"), 0600u);

  // The legacy folder is left as it was.
  EXPECT_EQ(namesIn(legacy()), (std::vector<std::string>{"account-session.dpapi", "empty", "link.json", "logs", "pipe",
                                                         "settings.json", "sub"}));
  EXPECT_EQ(readText(legacy() / "settings.json"), "legacy settings");

  // Within the process the migration is done: files removed from the new
  // folder (old logs pruned, a saved login deleted) stay removed.
  fs::remove(current() / "logs" / "2026-01-01.log");
  fs::remove(current() / "settings.json");
  ASSERT_TRUE(dataDir());
  EXPECT_FALSE(fs::exists(current() / "logs" / "2026-01-01.log"));
  EXPECT_FALSE(fs::exists(current() / "settings.json"));

  // The next migration (the next program start) into the existing folder
  // does not bring back a deleted saved login; other files it does.
  fs::remove(current() / "account-session.dpapi");
  ASSERT_TRUE(migrateLegacyDataDir(legacy(), current(), true));
  EXPECT_FALSE(fs::exists(current() / "account-session.dpapi"));
  EXPECT_EQ(readText(current() / "settings.json"), "legacy settings");
}

TEST_F(MigrationTest, ExistingFolderKeepsItsFilesAndTakesNoSavedLogin) {
  fillLegacy();
  writeText(current() / "settings.json", "current settings");
  ASSERT_TRUE(dataDir());
  EXPECT_EQ(readText(current() / "settings.json"), "current settings");
  EXPECT_FALSE(fs::exists(current() / "account-session.dpapi"));
  EXPECT_EQ(readText(current() / "logs" / "2026-01-01.log"), "old log");
  // Only the saved-login file at the top is held back.
  EXPECT_EQ(readText(current() / "sub" / "deep" / "account-session.dpapi"), "nested");
}

TEST_F(MigrationTest, NothingHappensWithoutLegacyFolderOrWithOverride) {
  ASSERT_TRUE(dataDir());
  EXPECT_FALSE(fs::exists(current()));

  fillLegacy();
  ScopedEnv override(DataDirEnvVar, (tmp_.path() / "elsewhere").string());
  ASSERT_TRUE(dataDir());
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(current()));
}

TEST_F(MigrationTest, LegacyPathThatIsAFileIsIgnored) {
  writeText(legacy(), "not a folder");
  EXPECT_TRUE(migrateLegacyDataDir(legacy(), current(), false));
  EXPECT_FALSE(fs::exists(current()));
}

TEST(CopyFileTest, FailedCopyLeavesNoPartialFile) {
  TempDir tmp;
  // Reading a folder fails after the destination has been created.
  fs::create_directories(tmp / "src-folder");
  auto st = copyFile(tmp / "src-folder", tmp / "out" / "copy");
  EXPECT_FALSE(st);
  EXPECT_FALSE(fs::exists(tmp / "out" / "copy"));

  // An existing destination is never overwritten, and nothing is left
  // beside it.
  writeText(tmp / "a", "new");
  writeText(tmp / "b", "kept");
  EXPECT_FALSE(copyFile(tmp / "a", tmp / "b"));
  EXPECT_EQ(readText(tmp / "b"), "kept");
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"a", "b", "out", "src-folder"}));

  // A missing source is reported as such.
  auto missing = copyFile(tmp / "none", tmp / "c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_FALSE(fs::exists(tmp / "c"));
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
  int w = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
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
  ::close(w);
  EXPECT_FALSE(fs::exists(dst)) << "a partial copy carries the real name";

  // The next migration finds no counterpart and copies the whole file.
  const std::string whole = R"({"version":1})";
  writeText(tmp / "legacy" / SettingsFileName, whole);
  ASSERT_TRUE(migrateLegacyDataDir(tmp / "legacy", current, true));
  EXPECT_EQ(readText(dst), whole);
  EXPECT_EQ(modeOf(dst), 0600u);
}

TEST(CreateFileExclusiveTest, AFileThatAppearsMeanwhileIsKept) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  // Another writer creates the name while the copy is being written.
  auto st = createFileExclusive(target, [&](int fd) -> Status {
    writeText(target, "theirs");
    return writeAll(fd, "ours", target);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create " + target.string() + ": File exists");
  EXPECT_EQ(readText(target), "theirs");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});

  // A fill that fails leaves nothing behind.
  st = createFileExclusive(tmp / "other", [](int) -> Status { return fail("cut"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cut");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(createFileExclusive(tmp / "other", [&](int fd) { return writeAll(fd, "complete", tmp / "other"); }));
  EXPECT_EQ(readText(tmp / "other"), "complete");
  EXPECT_EQ(modeOf(tmp / "other"), 0600u);
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"other", "settings.json"}));
}

TEST(ReplaceFileTest, WritesANewFileAndRenamesIt) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "settings.json";
  ASSERT_TRUE(replaceFile(target, "first"));
  EXPECT_EQ(readText(target), "first");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(modeOf(tmp / "a"), 0700u);
  EXPECT_EQ(modeOf(tmp / "a" / "b"), 0700u);

  // A reader of the old file keeps seeing complete old content: the old file
  // is replaced, never truncated in place.
  int fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(replaceFile(target, "second, longer"));
  char buf[64] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first");
  EXPECT_EQ(readText(target), "second, longer");
  EXPECT_EQ(namesIn(target.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST(ReplaceFileTest, FailureLeavesNoTemporaryFile) {
  TempDir tmp;
  // A non-empty folder cannot be replaced by a file.
  writeText(tmp / "settings.json" / "inside", "x");
  EXPECT_FALSE(replaceFile(tmp / "settings.json", "data"));
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});
  // A parent that is a file cannot hold the folder.
  writeText(tmp / "plain", "x");
  EXPECT_FALSE(replaceFile(tmp / "plain" / "settings.json", "data"));
}

TEST(ReadFileTest, MissingFileIsRecognisable) {
  TempDir tmp;
  auto r = readFile(tmp / "none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotExist));
  writeText(tmp / "f", std::string("a\0b", 3));
  EXPECT_EQ(*readFile(tmp / "f"), std::string("a\0b", 3));
}

TEST(ReadFileTest, ReadsAreBoundedAtOneMebibyte) {
  TempDir tmp;
  writeText(tmp / "limit", std::string(MaxReadFileBytes, 'a'));
  auto whole = readFile(tmp / "limit");
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), MaxReadFileBytes);

  // One byte more, or a source that never ends, is an unreadable file (not
  // a missing one, which would count as a first start).
  writeText(tmp / "over", std::string(MaxReadFileBytes + 1, 'a'));
  for (const fs::path& path : {tmp / "over", fs::path("/dev/zero")}) {
    auto r = readFile(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().text(), "read " + path.string() + ": file too large");
    EXPECT_FALSE(is(r.error(), ErrNotExist));
  }
}

}  // namespace
}  // namespace quorvel::app_persistence
