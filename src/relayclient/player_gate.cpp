/*
 * Keeps the block list, the armed probe and a change listener behind one mutex, and converts the
 * PROXY protocol setting to and from text. Writers replace whole values and readers get copies, so
 * no reader holds a reference into the gate. Only a block-list change calls the listener.
 */
#include "relayclient/player_gate.h"

namespace quorvel::relayclient {

std::string_view to_string(ProxyProtocol p) {
  switch (p) {
    case ProxyProtocol::V1:
      return "v1";
    case ProxyProtocol::V2:
      return "v2";
    case ProxyProtocol::Off:
      break;
  }
  return "off";
}

std::optional<ProxyProtocol> parseProxyProtocol(std::string_view name) {
  if (name == "off") return ProxyProtocol::Off;
  if (name == "v1") return ProxyProtocol::V1;
  if (name == "v2") return ProxyProtocol::V2;
  return std::nullopt;
}

void PlayerGate::setBlockList(protocol::BlockList list) {
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> g(mu_);
    blockList_ = std::make_shared<const protocol::BlockList>(std::move(list));
    // Copied so that the call below runs without mu_: a listener that reads blockList() would
    // otherwise deadlock, as std::mutex is not recursive.
    notify = listener_;
  }
  if (notify) notify();
}

std::shared_ptr<const protocol::BlockList> PlayerGate::blockList() const {
  std::lock_guard<std::mutex> g(mu_);
  // The returned pointer keeps this list alive and unchanged after setBlockList installs another.
  return blockList_;
}

void PlayerGate::armProbe(std::string nonce) {
  std::lock_guard<std::mutex> g(mu_);
  probe_ = std::move(nonce);
}

void PlayerGate::disarmProbe() {
  std::lock_guard<std::mutex> g(mu_);
  probe_.reset();
}

std::optional<std::string> PlayerGate::probeNonce() const {
  std::lock_guard<std::mutex> g(mu_);
  return probe_;
}

bool PlayerGate::probeArmed() const {
  std::lock_guard<std::mutex> g(mu_);
  return probe_.has_value();
}

void PlayerGate::setListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> g(mu_);
  listener_ = std::move(listener);
}

}  // namespace quorvel::relayclient
