// Helpers shared by the account client tests.
#pragma once

#include <optional>
#include <string>

#include "base/platform_text.h"

namespace quorvel::accountclient::testenv {

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name), old_(getEnv(name)) {
    (void)setEnv(name, value);
  }
  ~ScopedEnv() { (void)setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the surrounding environment: the tests talk to 127.0.0.1.
class NoProxyEnv {
  ScopedEnv a_{"http_proxy", std::nullopt};
  ScopedEnv b_{"HTTP_PROXY", std::nullopt};
  ScopedEnv c_{"https_proxy", std::nullopt};
  ScopedEnv d_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv e_{"all_proxy", std::nullopt};
  ScopedEnv f_{"ALL_PROXY", std::nullopt};
  ScopedEnv g_{"no_proxy", std::nullopt};
  ScopedEnv h_{"NO_PROXY", std::nullopt};
};

}  // namespace quorvel::accountclient::testenv
