// The real checks of NetChecks: netcheck's functions as they stand.
#include "app/services.h"

namespace quorvel::app {

namespace {

// Keeps no state: each override hands its arguments unchanged, the caller's Context and timeout
// included, to the netcheck function of the same name, and returns that function's answer as it
// is.
class RealNetChecks final : public NetChecks {
 public:
  netcheck::LocalFinding probeLocalServer(const Context& ctx, const std::string& host, std::int64_t port, bool tcp,
                                          bool udp, std::chrono::milliseconds timeout) override {
    return netcheck::probeLocalServer(ctx, host, port, tcp, udp, timeout);
  }
  netcheck::Reachability testReachability(const Context& ctx, const std::string& publicHost, std::int64_t publicPort,
                                          bool tcp, bool udp, const std::string& nonce,
                                          std::chrono::milliseconds timeout) override {
    return netcheck::testReachability(ctx, publicHost, publicPort, tcp, udp, nonce, timeout);
  }
  std::string newProbeNonce() override { return netcheck::newProbeNonce(); }
};

}  // namespace

// The class is local to this file, so other code obtains it here and sees just the NetChecks
// interface.
std::shared_ptr<NetChecks> newRealNetChecks() {
  return std::make_shared<RealNetChecks>();
}

}  // namespace quorvel::app
