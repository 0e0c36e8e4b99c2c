/*
 * Resolves the configuration from the process environment at each call; an unset and a blank
 * variable both give defaults, and a failed load drops the loader's own error.
 */
#include "app/config_loader.h"

#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "clientcore/error.h"

namespace quorvel::app {

Result<config::Config> loadConfig() {
  const char* raw = std::getenv(ConfigEnvVar);
  std::string path = trimSpace(raw ? raw : "");
  if (path.empty()) return config::Config{};
  auto cfg = config::Load(path);
  if (!cfg) return fail(clientcore::makeError("config_load_failed", "Client設定を読み込めませんでした。"));
  return cfg;
}

}  // namespace quorvel::app
