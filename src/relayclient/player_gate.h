// What the application tells a running publication about its players, and
// how the local server is told who they are: the block list, the
// reachability self-test's probe, and the PROXY protocol setting. Shared
// between the application's threads and the session's thread; no Asio here.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/address_range.h"

namespace quorvel::relayclient {

// Whether the local server is sent a PROXY protocol header before each
// stream's bytes (and, with v2, before each UDP datagram).
enum class ProxyProtocol { Off, V1, V2 };
// "off", "v1", "v2".
std::string_view to_string(ProxyProtocol p);
// Exact names only; none for anything else.
std::optional<ProxyProtocol> parseProxyProtocol(std::string_view name);

// One per publication run, made by the application and handed to the
// session in RelayOptions. The application changes it from any thread; the
// session reads it on its own thread and is told of each change through its
// listener (which only posts work to the session's thread).
class PlayerGate {
 public:
  PlayerGate() = default;
  explicit PlayerGate(protocol::BlockList list)
      : blockList_(std::make_shared<const protocol::BlockList>(std::move(list))) {}

  // Replaces the block list. The running session then closes the open
  // streams and UDP sessions of newly blocked players and, when the server
  // takes a block list, hands it the new one.
  void setBlockList(protocol::BlockList list);
  std::shared_ptr<const protocol::BlockList> blockList() const;

  // Arms the self-test: the next probe that carries `nonce` is answered by
  // the session instead of reaching the local server. Disarming ends it.
  void armProbe(std::string nonce);
  void disarmProbe();
  // The armed nonce, if any (read by the session for each new stream or
  // UDP session only while one is armed).
  std::optional<std::string> probeNonce() const;
  bool probeArmed() const;

  // The session's listener for block-list changes; empty to remove it. It
  // is called outside the gate's lock, on the thread that changed the list.
  void setListener(std::function<void()> listener);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const protocol::BlockList> blockList_ = std::make_shared<const protocol::BlockList>();
  std::optional<std::string> probe_;
  std::function<void()> listener_;
};

}  // namespace quorvel::relayclient
