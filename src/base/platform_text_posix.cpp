#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/platform_text.h"

namespace quorvel {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status setEnv(const char* name, const std::optional<std::string>& utf8) {
  const int rc = utf8 ? ::setenv(name, utf8->c_str(), 1) : ::unsetenv(name);
  if (rc != 0) return fail(std::string("set environment variable: ") + std::strerror(errno));
  return {};
}

}  // namespace quorvel
