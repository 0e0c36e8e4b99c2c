// Where the client keeps its files: the per-user data folder, the files in
// it, and the one-way migration from the folder that earlier versions used.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace quorvel::app_persistence {

// Names the data folder exactly (not trimmed) when set and not empty; then
// there is no legacy folder and no migration.
inline constexpr const char* DataDirEnvVar = "QUORVEL_RELAY_CLIENT_DATA_DIR";

inline constexpr const char* VendorFolderName = "QuorvelSoft";
inline constexpr const char* DataFolderName = "Quorvel Port Relay";
inline constexpr const char* LegacyDataFolderName = "Quorvel Relay Client";
inline constexpr const char* SettingsFileName = "settings.json";
inline constexpr const char* SessionFileName = "account-session.dpapi";

// The user's configuration folder, which holds the vendor's folder. On Linux
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; fails
// when neither is available. On Windows the roaming application-data folder
// (%AppData%); fails with "%AppData% is not defined" when that is empty.
Result<std::filesystem::path> userConfigDir();

// The data folder. Without the override, the first call of the process
// for a pair of folders first copies what the legacy folder holds and the
// current one lacks (the outcome of that is ignored); later calls only
// resolve the path, so files pruned or deleted in the current folder are not
// copied back while the program runs. Resolved anew on every call.
Result<std::filesystem::path> dataDir();

// The data folder's path, resolved like dataDir but never migrating: for
// writers that must not copy or sync files on their path (the log lines).
Result<std::filesystem::path> dataDirPath();

Result<std::filesystem::path> settingsPath();
Result<std::filesystem::path> sessionPath();

// The saved-login file of the legacy folder, or empty when the override is
// set or the configuration folder is unknown.
std::filesystem::path legacySessionPath();

// Copies every regular file of `legacy` (walked depth-first in name order)
// that has no counterpart under `current`, re-creating the folders. When
// `currentExisted`, the saved-login file at the top is not taken over. The
// legacy folder is never changed.
Status migrateLegacyDataDir(const std::filesystem::path& legacy, const std::filesystem::path& current,
                            bool currentExisted);

// Copies `src` to `dst`, which must not exist yet (created with FileMode,
// its folder with DirMode). A link at `src` is refused, not followed. The bytes go to a temporary file beside `dst`
// that takes the name `dst` only once complete and only if `dst` still does not exist, so a copy that fails or is cut
// short by a crash is never taken for a finished one by a later migration.
Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace quorvel::app_persistence
