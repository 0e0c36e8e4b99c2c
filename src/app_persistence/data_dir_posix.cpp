// The user's configuration folder on Linux, by the XDG rules.
#include "app_persistence/data_dir.h"
#include "base/platform_text.h"

namespace quorvel::app_persistence {

namespace fs = std::filesystem;

Result<fs::path> userConfigDir() {
  std::string xdg = getEnv("XDG_CONFIG_HOME").value_or("");
  // Relative values are invalid by the XDG rules and are ignored.
  if (!xdg.empty() && pathFromUtf8(xdg).is_absolute()) return pathFromUtf8(xdg);
  std::string home = getEnv("HOME").value_or("");
  if (home.empty()) return fail("$XDG_CONFIG_HOME and $HOME are not defined");
  return pathFromUtf8(home) / ".config";
}

}  // namespace quorvel::app_persistence
