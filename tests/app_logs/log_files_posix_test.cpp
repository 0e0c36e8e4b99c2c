// The log folder and files are the user's own on Linux (0700, 0600).
#include <gtest/gtest.h>

#include "app_logs/log_files.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/temp_env.h"

namespace quorvel::app_logs {
namespace {

using quorvel::testing::modeOf;
using quorvel::testing::ScopedEnv;
using quorvel::testing::TempDir;

TEST(LogFilesPosixTest, FolderAndFilesAreOwnerOnly) {
  TempDir tmp;
  ScopedEnv data(app_persistence::DataDirEnvVar, tmp.utf8() + "/data"), logEnv(LogDirEnvVar, std::nullopt);
  const SystemTime at = std::chrono::system_clock::now();
  appendLogFile(at, "line");
  EXPECT_EQ(modeOf(tmp / "data"), 0700u);
  EXPECT_EQ(modeOf(tmp / "data" / "logs"), 0700u);
  EXPECT_EQ(modeOf(tmp / "data" / "logs" / logFileName(at)), 0600u);
}

}  // namespace
}  // namespace quorvel::app_logs
