#include "app_persistence/data_dir.h"

#include <gtest/gtest.h>

#include "app_persistence/files.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_persistence {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::namesIn;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::UserConfigEnvVar;
using quorvel::testing::writeText;

class MigrationTest : public ::testing::Test {
 protected:
  MigrationTest() : dataEnv_(DataDirEnvVar, std::nullopt), rootEnv_(UserConfigEnvVar, tmp_.utf8()) {}

  fs::path legacy() const { return tmp_.path() / "QuorvelSoft" / "Quorvel Relay Client"; }
  fs::path current() const { return tmp_.path() / "QuorvelSoft" / "Quorvel Port Relay"; }

  void fillLegacy() {
    writeText(legacy() / "settings.json", "legacy settings");
    writeText(legacy() / "account-session.dpapi", "legacy session");
    writeText(legacy() / "logs" / "2026-01-01.log", "old log");
    writeText(legacy() / "sub" / "deep" / "account-session.dpapi", "nested");
    fs::create_directories(legacy() / "empty");
  }

  TempDir tmp_;
  ScopedEnv dataEnv_, rootEnv_;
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

  // The legacy folder is left as it was.
  EXPECT_EQ(namesIn(legacy()),
            (std::vector<std::string>{"account-session.dpapi", "empty", "logs", "settings.json", "sub"}));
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
  ScopedEnv override(DataDirEnvVar, pathToUtf8(tmp_.path() / "elsewhere"));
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
  // (Windows refuses to open the folder at all, before the destination.)
  EXPECT_TRUE(!fs::exists(tmp / "out") || fs::is_empty(tmp / "out"));
  fs::remove_all(tmp / "out");

  // An existing destination is never overwritten, and nothing is left
  // beside it.
  writeText(tmp / "a", "new");
  writeText(tmp / "b", "kept");
  EXPECT_FALSE(copyFile(tmp / "a", tmp / "b"));
  EXPECT_EQ(readText(tmp / "b"), "kept");
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"a", "b", "src-folder"}));

  // A missing source is reported as such.
  auto missing = copyFile(tmp / "none", tmp / "c");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_FALSE(fs::exists(tmp / "c"));
}

TEST(CreateFileExclusiveTest, AFileThatAppearsMeanwhileIsKept) {
  TempDir tmp;
  fs::path target = tmp / "settings.json";
  // Another writer creates the name while the copy is being written.
  auto st = createFileExclusive(target, [&](File& out) -> Status {
    writeText(target, "theirs");
    return writeAll(out, "ours", target);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create " + pathToUtf8(target) + ": File exists");
  EXPECT_EQ(readText(target), "theirs");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});

  // A fill that fails leaves nothing behind.
  st = createFileExclusive(tmp / "other", [](File&) -> Status { return fail("cut"); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "cut");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});

  ASSERT_TRUE(createFileExclusive(tmp / "other", [&](File& out) { return writeAll(out, "complete", tmp / "other"); }));
  EXPECT_EQ(readText(tmp / "other"), "complete");
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"other", "settings.json"}));
}

TEST(ReplaceFileTest, WritesANewFileAndRenamesIt) {
  TempDir tmp;
  fs::path target = tmp / "a" / "b" / "settings.json";
  ASSERT_TRUE(replaceFile(target, "first"));
  EXPECT_EQ(readText(target), "first");
  ASSERT_TRUE(replaceFile(target, "second, longer"));
  EXPECT_EQ(readText(target), "second, longer");
  ASSERT_TRUE(replaceFile(target, "3"));
  EXPECT_EQ(readText(target), "3");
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

  // One byte more is an unreadable file (not a missing one, which would
  // count as a first start).
  writeText(tmp / "over", std::string(MaxReadFileBytes + 1, 'a'));
  auto r = readFile(tmp / "over");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read " + pathToUtf8(tmp / "over") + ": file too large");
  EXPECT_FALSE(is(r.error(), ErrNotExist));
}

}  // namespace
}  // namespace quorvel::app_persistence
