// The data folder on Windows: the %AppData% rule, folder names outside the
// ANSI code page end to end, moves that leave the old or the new file, and
// the one-copy rule across processes with its named mutex.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app_persistence/data_dir.h"
#include "app_persistence/files.h"
#include "app_persistence/instance_lock.h"
#include "app_persistence/saved_login.h"
#include "app_persistence/temp_env.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::testing::namesIn;
using quorvel::testing::readText;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;
using quorvel::testing::writeText;

TEST(DataDirWindowsTest, ResolvesTheFolderFromAppData) {
  TempDir tmp;
  const fs::path roaming = tmp / "Roaming";
  {
    ScopedEnv data(DataDirEnvVar, std::nullopt), appData("APPDATA", pathToUtf8(roaming));
    EXPECT_EQ(dataDir().value(), roaming / "QuorvelSoft" / "Quorvel Port Relay");
    EXPECT_EQ(settingsPath().value(), roaming / "QuorvelSoft" / "Quorvel Port Relay" / "settings.json");
    EXPECT_EQ(legacySessionPath(), roaming / "QuorvelSoft" / "Quorvel Relay Client" / "account-session.dpapi");
    EXPECT_FALSE(fs::exists(roaming));  // resolving creates nothing
  }
  {
    // The override is taken exactly as it is, and there is no legacy folder.
    const std::string exact = " " + pathToUtf8(tmp / "data") + " ";
    ScopedEnv data(DataDirEnvVar, exact), appData("APPDATA", std::nullopt);
    EXPECT_EQ(dataDir().value(), pathFromUtf8(exact));
    EXPECT_TRUE(legacySessionPath().empty());
  }
  ScopedEnv data(DataDirEnvVar, std::nullopt), appData("APPDATA", std::nullopt);
  auto none = dataDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "%AppData% is not defined");
  EXPECT_FALSE(sessionPath());
}

// A user name in Japanese is outside most ANSI code pages: every path goes
// through UTF-16, from the environment to the file and back.
TEST(DataDirWindowsTest, AFolderNameOutsideTheCodePageWorksEndToEnd) {
  TempDir tmp;
  const fs::path roaming = tmp / "ユーザー" / "AppData" / "Roaming";
  ScopedEnv data(DataDirEnvVar, std::nullopt), appData("APPDATA", pathToUtf8(roaming));
  // Settings and a saved login of an earlier version come over.
  const fs::path legacy = roaming / "QuorvelSoft" / "Quorvel Relay Client";
  writeText(legacy / "logs" / "2026-01-01.log", "old log");

  auto settings = settingsPath();
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(*settings, roaming / "QuorvelSoft" / "Quorvel Port Relay" / "settings.json");
  ASSERT_TRUE(replaceFile(*settings, "{\"version\":1,\"name\":\"公開設定1\"}"));
  auto back = readFile(*settings);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, "{\"version\":1,\"name\":\"公開設定1\"}");
  EXPECT_EQ(readText(settings->parent_path() / "logs" / "2026-01-01.log"), "old log");

  const persistedSession session{.BaseURL = "https://account.example",
                                 .Email = "名前@example.com",
                                 .SessionToken = "s-1",
                                 .SavedAt = std::chrono::system_clock::now()};
  ASSERT_TRUE(savePersistedSession(session));
  auto loaded = loadPersistedSession();
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->Email, session.Email);
  EXPECT_EQ(loaded->SessionToken, "s-1");
  ASSERT_TRUE(deletePersistedSession());
  EXPECT_TRUE(is(loadPersistedSession().error(), ErrNotExist));

  // The same folder named by the override.
  ScopedEnv exact(DataDirEnvVar, pathToUtf8(tmp / "データ"));
  ASSERT_TRUE(replaceFile(settingsPath().value(), "x"));
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"データ", "ユーザー"}));
}

TEST(FilesWindowsTest, AReplacedFileIsAlwaysTheOldOrTheNewOne) {
  TempDir tmp;
  const fs::path target = tmp / "settings.json";
  const std::string a(3000, 'a'), b(5000, 'b');
  ASSERT_TRUE(replaceFile(target, a));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done) {
      auto text = readFile(target);
      if (!text || (*text != a && *text != b)) ++torn;
      ++reads;
      // A reader holds the file for a moment, which holds up a move for as
      // long (the move is tried again); a pause lets the writer through.
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto st = replaceFile(target, i % 2 ? a : b);
    ASSERT_TRUE(st) << st.error().text();
  }
  while (reads == 0) std::this_thread::yield();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(readText(target), a);  // the last one written
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"settings.json"});
}

TEST(FilesWindowsTest, ErrorsNameTheFileAndMissingOnesAreRecognisable) {
  TempDir tmp;
  auto missing = readFile(tmp / "フォルダ" / "none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNotExist));
  EXPECT_TRUE(missing.error().text().starts_with("open " + pathToUtf8(tmp / "フォルダ" / "none.json") + ": "))
      << missing.error().text();
  writeText(tmp / "file", "x");
  auto notAFolder = makeDirAll(tmp / "file" / "sub");
  ASSERT_FALSE(notAFolder);
  EXPECT_FALSE(is(notAFolder.error(), ErrNotExist));
  EXPECT_TRUE(removeFile(tmp / "none"));
  ASSERT_TRUE(removeFile(tmp / "file"));
  EXPECT_FALSE(fs::exists(tmp / "file"));
}

// ---- One copy per data folder ----------------------------------------------

constexpr const char* kChildDirVar = "QUORVEL_TEST_LOCK_DIR";
constexpr DWORD kChildRefused = 10, kChildAcquired = 20, kChildFailed = 30;

// Runs only in the child process that OtherProcesses starts: tries the lock
// of the folder it is given and says in its exit code how that went.
TEST(InstanceLockChild, DISABLED_TryTheLock) {
  const auto dir = getEnv(kChildDirVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of InstanceLockWindowsTest";
  InstanceInfo holder;
  auto got = InstanceLock::acquire(pathFromUtf8(*dir), 0ms, &holder);
  DWORD code = !got ? kChildFailed : got->has_value() ? kChildAcquired : kChildRefused;
  if (code == kChildRefused && holder.mode != "web") code = kChildFailed;  // must see who holds it
  ExitProcess(code);
}

// Starts this test program once more, in the child test above, and returns
// its exit code.
DWORD runChild(const fs::path& dir) {
  ScopedEnv env(kChildDirVar, pathToUtf8(dir));
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring commandLine = L"\"" + self +
                             L"\" --gtest_filter=InstanceLockChild.DISABLED_TryTheLock "
                             L"--gtest_also_run_disabled_tests";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    ADD_FAILURE() << "cannot start the child: " << windowsErrorText(GetLastError());
    return 0;
  }
  CloseHandle(info.hThread);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return code;
}

bool mutexExists(const fs::path& dir) {
  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, widen(instanceMutexName(dir)).c_str());
  if (m == nullptr) return false;
  CloseHandle(m);
  return true;
}

TEST(InstanceLockWindowsTest, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  TempDir tmp;
  const fs::path dir = tmp / "データ";
  EXPECT_FALSE(mutexExists(dir));
  {
    auto held = InstanceLock::acquire(dir, 0ms, nullptr);
    ASSERT_TRUE(held && held->has_value()) << (held ? "refused" : held.error().text());
    ASSERT_TRUE((*held)->describe("web", "http://127.0.0.1:4242/"));
    EXPECT_TRUE(mutexExists(dir));
    EXPECT_EQ(runChild(dir), kChildRefused);
  }
  // Released with its holder: the mutex is gone and the next copy gets in.
  EXPECT_FALSE(mutexExists(dir));
  EXPECT_EQ(runChild(dir), kChildAcquired);
  // A copy that ended without releasing anything (the child's exit) leaves
  // nothing held either.
  auto again = InstanceLock::acquire(dir, 0ms, nullptr);
  ASSERT_TRUE(again && again->has_value());
}

TEST(InstanceLockWindowsTest, TheMutexNameIsTheFolderWhateverItsSpelling) {
  TempDir tmp;
  const fs::path dir = tmp / "Data";
  const std::string name = instanceMutexName(dir);
  EXPECT_TRUE(name.starts_with("Local\\QuorvelPortRelay-")) << name;
  EXPECT_EQ(name.size(), std::string("Local\\QuorvelPortRelay-").size() + 16) << name;
  std::string upper = pathToUtf8(dir);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string slashes = pathToUtf8(dir);
  for (char& c : slashes) c = c == '\\' ? '/' : c;
  for (const std::string& spelling : {upper, slashes + "/", pathToUtf8(dir / "sub" / "..")}) {
    EXPECT_EQ(instanceMutexName(pathFromUtf8(spelling)), name) << spelling;
  }
  EXPECT_NE(instanceMutexName(tmp / "Data2"), name);
  EXPECT_NE(instanceMutexName(tmp / "データ"), instanceMutexName(tmp / "データ2"));
}

// The mutex still refuses a second copy when the lock file was deleted
// under the first one and made anew.
TEST(InstanceLockWindowsTest, ADeletedLockFileDoesNotLetASecondCopyIn) {
  TempDir tmp;
  auto first = InstanceLock::acquire(tmp.path(), 0ms, nullptr);
  ASSERT_TRUE(first && first->has_value());
  std::error_code ec;
  fs::remove(tmp / InstanceLockFileName, ec);
  auto second = InstanceLock::acquire(tmp.path(), 0ms, nullptr);
  EXPECT_TRUE(!second || !second->has_value()) << "a second copy took the folder";
  first->reset();
  auto third = InstanceLock::acquire(tmp.path(), 0ms, nullptr);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace quorvel::app_persistence
