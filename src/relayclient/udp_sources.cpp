#include "relayclient/udp_sources.h"

namespace quorvel::relayclient {

void UDPSourceTable::prune(Clock::time_point now) {
  while (!order_.empty()) {
    const auto& [key, seq] = order_.front();
    auto it = entries_.find(key);
    const bool live = it != entries_.end() && it->second.seq == seq;
    if (live && order_.size() <= maxEntries_ && now - it->second.at < maxAge_) break;
    if (live) entries_.erase(it);
    order_.pop_front();
  }
}

void UDPSourceTable::put(const udpSessionKey& key, UDPSource source, Clock::time_point now) {
  const std::uint64_t seq = nextSeq_++;
  entries_.insert_or_assign(key, Entry{std::move(source), now, seq});
  order_.emplace_back(key, seq);
  prune(now);
}

std::optional<UDPSource> UDPSourceTable::take(const udpSessionKey& key, Clock::time_point now) {
  prune(now);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  UDPSource source = std::move(it->second.source);
  entries_.erase(it);
  return source;
}

void UDPSourceTable::clear() {
  entries_.clear();
  order_.clear();
}

bool BoundedKeySet::insert(const udpSessionKey& key) {
  if (!keys_.insert(key).second) return false;
  order_.push_back(key);
  while (order_.size() > maxEntries_) {
    keys_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool BlockedUDPSessions::insert(const udpSessionKey& key, UDPSource source) {
  if (!entries_.try_emplace(key, std::move(source)).second) return false;
  order_.push_back(key);
  while (order_.size() > maxEntries_) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::vector<std::pair<udpSessionKey, UDPSource>> BlockedUDPSessions::releaseUnblocked(const protocol::BlockList& list) {
  std::vector<std::pair<udpSessionKey, UDPSource>> released;
  std::erase_if(order_, [&](const udpSessionKey& key) {
    auto it = entries_.find(key);
    if (list.blocks(std::string_view(it->second.address))) return false;
    released.emplace_back(key, std::move(it->second));
    entries_.erase(it);
    return true;
  });
  return released;
}

}  // namespace quorvel::relayclient
