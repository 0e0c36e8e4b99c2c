// The user's configuration folder on Windows: the roaming application-data
// folder of the profile, which follows the user to other machines of a
// domain (settings and the saved login belong there, not in the local one).
#include "app_persistence/data_dir.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

Result<fs::path> userConfigDir() {
  std::string appData = getEnv("APPDATA").value_or("");
  if (appData.empty()) return fail("%AppData% is not defined");
  return pathFromUtf8(appData);
}

}  // namespace quorvel::app_persistence
