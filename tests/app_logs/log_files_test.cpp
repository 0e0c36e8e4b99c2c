#include "app_logs/log_files.h"

#include <gtest/gtest.h>

#include <ctime>

#include "app_persistence/data_dir.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_logs {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::UserConfigEnvVar;
using quorvel::testing::writeText;
using std::chrono::system_clock;

// Local time of the given calendar fields (day may be out of range: it is
// normalised, so "day - 40" means 40 calendar days earlier).
SystemTime localTime(int year, int month, int day, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&t));
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(pathToUtf8(e.path().filename()));
  std::sort(out.begin(), out.end());
  return out;
}

class LogFilesTest : public ::testing::Test {
 protected:
  LogFilesTest()
      : dataEnv_(app_persistence::DataDirEnvVar, pathToUtf8(tmp_ / "data")), logEnv_(LogDirEnvVar, std::nullopt) {}
  fs::path logs() const { return tmp_ / "data" / "logs"; }

  // Declared before the variables, because the value of dataEnv_ is built from it, and destroyed
  // after they are restored.
  TempDir tmp_;
  ScopedEnv dataEnv_, logEnv_;
};

// With a legacy data folder, log lines never migrate: the legacy logs came
// over once, at the program's start, and what was pruned or removed since
// stays gone (no copying, and no syncing, for every line).
TEST(LegacyLogsTest, LogLinesDoNotCopyLegacyFilesBack) {
  TempDir tmp;
  ScopedEnv data(app_persistence::DataDirEnvVar, std::nullopt), root(UserConfigEnvVar, tmp.utf8()),
      logEnv(LogDirEnvVar, std::nullopt);
  const fs::path vendor = tmp.path() / app_persistence::VendorFolderName;
  const fs::path legacy = vendor / app_persistence::LegacyDataFolderName;
  const fs::path current = vendor / app_persistence::DataFolderName;
  const SystemTime now = localTime(2026, 3, 9, 12, 0, 0);
  writeText(legacy / "logs" / "2025-01-01.log", "aged\n");
  writeText(legacy / "logs" / "notes.txt", "kept by the user\n");

  ASSERT_TRUE(app_persistence::dataDir());  // the program's start
  ASSERT_TRUE(fs::exists(current / "logs" / "notes.txt"));
  fs::remove(current / "logs" / "notes.txt");
  appendLogFile(now, "one");
  appendLogFile(now, "two");
  EXPECT_EQ(namesIn(current / "logs"), std::vector<std::string>{"2026-03-09.log"});
  ASSERT_TRUE(app_persistence::dataDir());
  EXPECT_FALSE(fs::exists(current / "logs" / "notes.txt"));
  EXPECT_TRUE(fs::exists(legacy / "logs" / "2025-01-01.log"));  // the legacy folder is never changed
}

TEST_F(LogFilesTest, AppendsCleanedLinesToTheDailyFile) {
  appendLogFile(localTime(2026, 3, 9, 23, 59, 58), "一行目\r\nnext\tpart");
  appendLogFile(localTime(2026, 3, 9, 23, 59, 59), "second");
  appendLogFile(localTime(2026, 3, 10, 0, 0, 0), "after midnight");

  EXPECT_EQ(readText(logs() / "2026-03-09.log"),
            "2026-03-09 23:59:58\t一行目  next part\n"
            "2026-03-09 23:59:59\tsecond\n");
  EXPECT_EQ(readText(logs() / "2026-03-10.log"), "2026-03-10 00:00:00\tafter midnight\n");
}

TEST_F(LogFilesTest, OverrideIsTrimmedAndUnusableFolderIsSilent) {
  {
    // A folder name in any script (on Windows outside the ANSI code page).
    ScopedEnv env(LogDirEnvVar, "  " + pathToUtf8(tmp_ / "ログ") + "\t\n");
    auto dir = logDir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, tmp_ / "ログ");
    appendLogFile(localTime(2026, 3, 9, 12, 0, 0), "x");
    appendLogFile(localTime(2026, 3, 9, 12, 0, 1), "y");
    EXPECT_EQ(readText(tmp_ / "ログ" / "2026-03-09.log"), "2026-03-09 12:00:00\tx\n2026-03-09 12:00:01\ty\n");
  }
  {
    ScopedEnv blank(LogDirEnvVar, "   ");
    EXPECT_EQ(*logDir(), logs());
  }
  writeText(tmp_ / "file", "not a folder");
  ScopedEnv bad(LogDirEnvVar, pathToUtf8(tmp_ / "file" / "logs"));
  appendLogFile(localTime(2026, 3, 9, 12, 0, 0), "lost");  // must not throw or crash
  EXPECT_FALSE(ensureLogDir());
  EXPECT_TRUE(logDir());
}

TEST_F(LogFilesTest, PrunesByAgeAndCountAndLeavesOtherNames) {
  // Just after midnight, to show that age goes by calendar day. The file from 29 days ago, 8
  // February, stays, and the one from 30 days ago, 7 February, goes.
  const SystemTime now = localTime(2026, 3, 9, 0, 0, 30);
  auto dated = [&](int daysAgo) { return logFileName(localTime(2026, 3, 9 - daysAgo, 12, 0, 0)); };
  fs::create_directories(logs());
  for (int ago : {40, 30, 29, 0}) writeText(logs() / dated(ago), "x");
  // Names that are not a real date followed by .log are left alone however old they look, such as
  // month 13, 30 February or another extension.
  const char* odd[] = {"notes.log",    "2026-13-01.log", "2026-02-30.log", "2026-03-09.backup.log",
                       "26-03-09.log", "2020-01-01.txt", "2020-01-01"};
  for (const char* name : odd) writeText(logs() / name, "x");
  fs::create_directories(logs() / "2020-01-02.log");  // a folder, not a log file

  pruneLogFiles(logs(), now);
  std::vector<std::string> want = {dated(29), dated(0)};
  for (const char* name : odd) want.push_back(name);
  want.push_back("2020-01-02.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(logs()), want);
}

TEST_F(LogFilesTest, KeepsAtMostThirtyDatedFiles) {
  // 35 files dated today and in the future (a clock that went back): none is
  // too old, so the count rule removes the five oldest.
  const SystemTime now = localTime(2026, 3, 9, 12, 0, 0);
  fs::create_directories(logs());
  std::vector<std::string> names;
  for (int i = 0; i < 35; ++i) {
    names.push_back(logFileName(localTime(2026, 3, 9 + i, 12, 0, 0)));
    writeText(logs() / names.back(), "x");
  }
  writeText(logs() / "notes.log", "x");
  // Pruning comes after the write, so the file just written, the oldest by name, is among the five
  // removed. Files from 14 March to 12 April stay, and notes.log does not count towards the
  // thirty.
  appendLogFile(now, "today");
  std::vector<std::string> want(names.begin() + 5, names.end());
  want.push_back("notes.log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(namesIn(logs()), want);
}

// Only the part before the extension is parsed, and it must be four, two and two digits forming a
// real date. The extension is not checked here, so .txt passes; pruning leaves such files alone.
TEST(LogFileDateTest, ParsesOnlyRealDates) {
  struct Case {
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"/x/2026-03-09.log", true}, {"2024-02-29.log", true},         {"2026-03-09", true},
      {"/x/2026-03-09.txt", true}, {"2023-02-29.log", false},        {"2026-13-01.log", false},
      {"2026-00-10.log", false},   {"2026-03-32.log", false},        {"2026-3-09.log", false},
      {"notes.log", false},        {"2026-03-09.backup.log", false}, {"x2026-03-09.log", false},
      {"2026-03-09 .log", false},  {"+026-03-09.log", false},        {".log", false},
  };
  for (const auto& c : cases) {
    auto d = parseLogFileDate(c.path);
    EXPECT_EQ(d.has_value(), c.ok) << c.path;
  }
  // The result is local midnight of that day, the same value midnight() gives for any time on it.
  EXPECT_EQ(*parseLogFileDate("/logs/2026-03-09.log"), localTime(2026, 3, 9, 0, 0, 0));
  EXPECT_EQ(midnight(localTime(2026, 3, 9, 23, 59, 59)), localTime(2026, 3, 9, 0, 0, 0));
  // Only carriage return, newline and tab are replaced. Double spaces and other control characters
  // stay.
  EXPECT_EQ(sanitizeLogMessage("a\rb\nc\td  e\x01"), "a b c d  e\x01");
}

}  // namespace
}  // namespace quorvel::app_logs
