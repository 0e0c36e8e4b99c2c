#include "app/config_loader.h"

#include <string>

#include "base/platform_text.h"
#include "base/strings.h"
#include "clientcore/error.h"

namespace quorvel::app {

Result<config::Config> loadConfig() {
  // UTF-8 on every platform (Windows' getenv would give the ANSI code page).
  std::string path = trimSpace(getEnv(ConfigEnvVar).value_or(""));
  if (path.empty()) return config::Config{};
  auto cfg = config::Load(path);
  if (!cfg) return fail(clientcore::makeError("config_load_failed", "Client設定を読み込めませんでした。"));
  return cfg;
}

}  // namespace quorvel::app
