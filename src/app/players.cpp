/*
 * Gives each joining player a rising number and keeps two maps, from connection key to number and
 * from number to player, so events find a player by key while lists come out in join order.
 * Joining, leaving and clearing change both maps together, and byte counts rely on that. Beside
 * the table, a limiter decides whether a blocked address is logged again, and two helpers turn
 * text entries into a block list and make outside text fit for a message.
 */
#include "app/players.h"

#include <algorithm>

namespace quorvel::app {

std::optional<PlayerState> PlayerTable::join(const Key& key, const std::string& address, std::int64_t port,
                                             std::int64_t nowUnixMs) {
  if (seqByKey_.contains(key) || bySeq_.size() >= MaxTrackedPlayers) return std::nullopt;
  PlayerState p;
  p.Protocol = key.udp ? "udp" : "tcp";
  p.Address = address;
  p.Port = port;
  p.SinceUnixMs = nowUnixMs;
  p.LastActiveUnixMs = nowUnixMs;
  // clear() does not reset the counter, so a number is not given out twice and later joins still
  // sort last.
  const std::uint64_t seq = ++nextSeq_;
  seqByKey_.emplace(key, seq);
  bySeq_.emplace(seq, p);
  return p;
}

bool PlayerTable::addBytes(const Key& key, bool toLocal, std::int64_t bytes, std::int64_t nowUnixMs) {
  auto it = seqByKey_.find(key);
  if (it == seqByKey_.end()) return false;
  PlayerState& p = bySeq_[it->second];
  (toLocal ? p.BytesIn : p.BytesOut) += bytes;
  p.LastActiveUnixMs = nowUnixMs;
  return true;
}

std::optional<PlayerState> PlayerTable::leave(const Key& key) {
  auto it = seqByKey_.find(key);
  if (it == seqByKey_.end()) return std::nullopt;
  // The player is taken out before the key is erased, because erasing makes `it` invalid.
  auto node = bySeq_.extract(it->second);
  seqByKey_.erase(it);
  return std::move(node.mapped());
}

std::vector<PlayerState> PlayerTable::list(std::size_t limit) const {
  std::vector<PlayerState> out;
  out.reserve(std::min(limit, bySeq_.size()));
  for (const auto& [seq, p] : bySeq_) {
    if (out.size() >= limit) break;
    out.push_back(p);
  }
  return out;
}

void PlayerTable::clear() {
  seqByKey_.clear();
  bySeq_.clear();
}

bool BlockedLogLimiter::shouldLog(const std::string& address, Clock::time_point now) {
  if (auto it = lastLogged_.find(address); it != lastLogged_.end()) {
    // A suppressed attempt does not move the stored time, so an address that keeps trying is still
    // logged once a minute: logged at 0 s, silent at 30 s, logged again at 60 s.
    if (now - it->second < Interval) return false;
    it->second = now;
    return true;
  }
  // Old addresses are swept out only when the map is full, which keeps the usual call to one
  // lookup.
  if (lastLogged_.size() >= MaxRemembered) {
    std::erase_if(lastLogged_, [&](const auto& e) { return now - e.second >= Interval; });
    if (lastLogged_.size() >= MaxRemembered) return false;
  }
  lastLogged_.emplace(address, now);
  return true;
}

protocol::BlockList readBlockList(const std::vector<std::string>& entries, std::vector<std::string>* malformed,
                                  std::size_t* overflow) {
  protocol::BlockList list;
  for (const std::string& e : entries) {
    auto range = protocol::ParseAddressRange(e);
    if (!range) {
      if (malformed) malformed->push_back(e);
      continue;
    }
    // A missing value means the list was full; a repeat gives a value and so is not counted as
    // overflow.
    if (auto added = list.add(*range); !added && overflow) ++*overflow;
  }
  return list;
}

std::string shownText(std::string_view text) {
  constexpr std::size_t MaxBytes = 64;
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    // The first byte of a UTF-8 character gives its length. The text is copied by whole
    // characters: with 63 bytes written, a 3-byte one no longer fits and "…" takes its place, in
    // addition to the 64 bytes.
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    // A character cut off at the end of the input must not be read past it.
    n = std::min(n, text.size() - i);
    if (out.size() + n > MaxBytes) {
      out += "…";
      break;
    }
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace quorvel::app
