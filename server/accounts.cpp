#include "accounts.h"

#include <algorithm>

#include "passwords.h"

namespace quorvel::server {

namespace {
// Relay tokens are kept this long after their expiry, so that a late
// presentation is answered "expired" rather than "unknown".
constexpr std::chrono::hours kExpiredTokenMemory{1};
}  // namespace

RelayLease::~RelayLease() {
  owner_->releaseRelay(accountID_);
}

Accounts::Accounts(UserDirectory users, AccountSettings settings) : users_(std::move(users)), settings_(settings) {}

void Accounts::pruneLocked(SystemClock::time_point now) {
  if (now - lastPrune_ < std::chrono::seconds(10) && sessions_.size() < settings_.MaxSessions) return;
  lastPrune_ = now;
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires + kExpiredTokenMemory <= now; });
  // Still full: drop the sessions closest to their end, those that never
  // signed in first.
  if (sessions_.size() >= settings_.MaxSessions) {
    std::vector<std::pair<std::pair<bool, SystemClock::time_point>, std::string>> order;
    order.reserve(sessions_.size());
    for (const auto& [id, s] : sessions_) order.push_back({{s.user != nullptr, s.expires}, id});
    std::sort(order.begin(), order.end());
    std::size_t drop = sessions_.size() - settings_.MaxSessions / 2;
    for (std::size_t i = 0; i < drop && i < order.size(); ++i) sessions_.erase(order[i].second);
  }
}

std::optional<SessionInfo> Accounts::FindSession(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= SystemClock::now()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return SessionInfo{it->first, it->second.csrf, it->second.user};
}

SessionInfo Accounts::CreateSession() {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  std::lock_guard lock(mu);
  pruneLocked(now);
  sessions_[id] = Session{csrf, nullptr, now + settings_.AnonymousSessionLifetime};
  return SessionInfo{id, csrf, nullptr};
}

SessionInfo Accounts::SignIn(std::string_view oldID, const User& user) {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  std::lock_guard lock(mu);
  if (!oldID.empty()) sessions_.erase(std::string(oldID));
  pruneLocked(now);
  sessions_[id] = Session{csrf, &user, now + settings_.SessionLifetime};
  return SessionInfo{id, csrf, &user};
}

void Accounts::DeleteSession(std::string_view id) {
  std::lock_guard lock(mu);
  sessions_.erase(std::string(id));
}

IssuedToken Accounts::IssueRelayToken(const User& user) {
  std::string token = RandomToken(32);
  // Whole seconds: the relay protocol carries expiry in Unix seconds.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(SystemClock::now());
  auto expires = now + settings_.TokenLifetime;
  std::lock_guard lock(mu);
  pruneLocked(now);
  tokens_[token] = Token{&user, expires, ++tokenSeq_};
  // Bound the live tokens of one account: the oldest go first.
  std::size_t count = 0;
  for (const auto& [_, t] : tokens_) count += t.user == &user;
  while (count > settings_.MaxTokensPerAccount) {
    auto oldest = tokens_.end();
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it) {
      if (it->second.user == &user && (oldest == tokens_.end() || it->second.seq < oldest->second.seq)) oldest = it;
    }
    tokens_.erase(oldest);
    --count;
  }
  return IssuedToken{std::move(token), expires};
}

std::optional<TokenGrant> Accounts::LookupRelayToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  return TokenGrant{it->second.user, it->second.expires};
}

std::unique_ptr<RelayLease> Accounts::AcquireRelay(const User& user) {
  std::lock_guard lock(mu);
  int& n = relays_[user.AccountID];
  if (n >= user.UserPlan->RelayCount) return nullptr;
  ++n;
  return std::make_unique<RelayLease>(this, user.AccountID);
}

int Accounts::RelayCount(std::string_view accountID) {
  std::lock_guard lock(mu);
  auto it = relays_.find(std::string(accountID));
  return it == relays_.end() ? 0 : it->second;
}

void Accounts::releaseRelay(const std::string& accountID) {
  std::lock_guard lock(mu);
  auto it = relays_.find(accountID);
  if (it != relays_.end() && --it->second <= 0) relays_.erase(it);
}

}  // namespace quorvel::server
