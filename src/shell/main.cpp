// Program entry. The desktop window is not part of this build yet; until it
// is, the program checks and prints the configuration a publication would use.
#include <cstdio>
#include <string>

#include "app/config_loader.h"

int main() {
  using namespace quorvel;
  auto cfg = app::loadConfig();
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().text().c_str());
    return 1;
  }
  if (auto s = cfg->Validate(); !s) {
    std::fprintf(stderr, "bad_config: %s\n", s.error().text().c_str());
    return 1;
  }
  std::printf("Quorvel Port Relay: configuration OK\n");
  std::printf("[account]\nbase_url = \"%s\"\n\n", cfg->Account.BaseURL.c_str());
  std::printf(
      "[relay]\nurl = \"%s\"\nlocal_host = \"%s\"\nlocal_port = %lld\nprotocol_mode = \"%s\"\npublic_port = %lld\n",
      cfg->Relay.URL.c_str(), cfg->Relay.LocalHost.c_str(), static_cast<long long>(cfg->Relay.LocalPort),
      cfg->Relay.ProtocolMode.c_str(), static_cast<long long>(cfg->Relay.PublicPort));
  return 0;
}
