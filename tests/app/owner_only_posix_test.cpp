// On Linux the files App writes are the user's own: 0600 in a 0700 folder.
#include <gtest/gtest.h>

#include "app_world.h"

namespace quorvel::app {
namespace {

using quorvel::testing::modeOf;

class OwnerOnlyFilesTest : public AppWorldTest {};

TEST_F(OwnerOnlyFilesTest, SettingsAndSavedLoginAreOwnerOnly) {
  startApp();
  ASSERT_EQ(login(true).ErrorCode, "");
  {
    AppTestAccess access(*app);
    AppLock lock(access.mu());
    ASSERT_TRUE(access.savePersistedSettingsLocked());
  }
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(dataDir() / "settings.json"), 0600u);
  EXPECT_EQ(modeOf(dataDir() / "account-session.dpapi"), 0600u);
}

}  // namespace
}  // namespace quorvel::app
