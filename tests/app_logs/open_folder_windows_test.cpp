// Starting a program on Windows: every argument reaches it unchanged through
// its command-line parser, whatever quotes, backslashes, spaces or scripts it
// holds. The program started is this test program itself, in a test that
// only writes down what it was given.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <thread>

#include "app_logs/open_folder.h"
#include "app_persistence/files.h"
#include "app_persistence/temp_env.h"
#include "base/platform_text.h"

namespace quorvel::app_logs {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;

constexpr const char* kOutVar = "QUORVEL_TEST_ARGS_OUT";

// Runs only when LaunchDetachedWindowsTest starts this program: writes the
// arguments after the test's own flags, one a line, into the file it names.
TEST(LaunchChild, DISABLED_WriteArguments) {
  const auto out = getEnv(kOutVar);
  if (!out) GTEST_SKIP() << "runs only as the program LaunchDetachedWindowsTest starts";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string text;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = narrow(argv[i]);
    if (!arg.starts_with("--gtest_")) text += "[" + arg + "]\n";
  }
  LocalFree(argv);
  // Complete or absent: the test waits for the name to appear.
  (void)app_persistence::replaceFile(pathFromUtf8(*out), text);
  ExitProcess(0);
}

std::string waitForFile(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto text = app_persistence::readFile(path)) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the program did not run";
  return {};
}

std::string selfPath() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return narrow(self);
}

TEST(LaunchDetachedWindowsTest, PassesEachArgumentUnchanged) {
  TempDir tmp;
  const fs::path out = tmp / "args.txt";
  ScopedEnv env(kOutVar, pathToUtf8(out));
  const std::vector<std::string> tricky = {"C:\\a b\\",     "say \"hi\"",       "",          "ユーザー フォルダ",
                                           "a\\\\b\\\\\"c", "%PATH% ^&|<> !x!", "tab\there", "\\\\srv\\share"};
  std::vector<std::string> args = {"--gtest_filter=LaunchChild.DISABLED_WriteArguments",
                                   "--gtest_also_run_disabled_tests"};
  args.insert(args.end(), tricky.begin(), tricky.end());
  auto st = launchDetached(selfPath(), args);
  ASSERT_TRUE(st) << st.error().text();
  std::string want;
  for (const std::string& a : tricky) want += "[" + a + "]\n";
  EXPECT_EQ(waitForFile(out), want);
}

TEST(LaunchDetachedWindowsTest, ReportsProgramsThatCannotStart) {
  TempDir tmp;
  ScopedEnv path("PATH", tmp.utf8());
  auto missing = launchDetached("no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"no-such-program\": executable file not found in %PATH%");
  EXPECT_FALSE(launchDetached(pathToUtf8(tmp / "none.exe"), {}));
  // A file that is no program.
  ASSERT_TRUE(app_persistence::replaceFile(tmp / "garbage.exe", "MZ garbage"));
  auto garbage = launchDetached(pathToUtf8(tmp / "garbage.exe"), {});
  ASSERT_FALSE(garbage);
  EXPECT_NE(garbage.error().text().find("garbage.exe"), std::string::npos) << garbage.error().text();
}

}  // namespace
}  // namespace quorvel::app_logs
