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

LoginLimiter::LoginLimiter(LoginLimits limits, std::function<Clock::time_point()> clock)
    : limits_(limits), clock_(std::move(clock)) {}

LoginLimiter::Bucket& LoginLimiter::bucketLocked(Buckets& m, std::string_view key, double burst,
                                                 std::chrono::milliseconds refill, Clock::time_point now) {
  const auto refilled = [&](Bucket& b) {
    if (refill.count() > 0 && now > b.at) {
      b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at) / refill);
    } else if (refill.count() <= 0) {
      b.tokens = burst;
    }
    b.at = std::max(b.at, now);
  };
  auto it = m.find(std::string(key));
  if (it != m.end()) {
    refilled(it->second);
    return it->second;
  }
  if (m.size() >= limits_.MaxTracked) {
    // Forget the buckets that are full again; if every one is still in use,
    // forget them all rather than grow without bound.
    for (auto i = m.begin(); i != m.end();) {
      refilled(i->second);
      i = i->second.tokens >= burst ? m.erase(i) : std::next(i);
    }
    if (m.size() >= limits_.MaxTracked) m.clear();
  }
  return m.emplace(std::string(key), Bucket{burst, now}).first->second;
}

LoginLimiter::Clock::duration LoginLimiter::Wait(std::string_view address, std::string_view account) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  Clock::duration wait{0};
  const auto need = [&](Bucket& b, std::chrono::milliseconds refill) {
    if (b.tokens >= 1) return;
    auto d = std::chrono::duration_cast<Clock::duration>((1 - b.tokens) * std::chrono::duration<double>(refill));
    wait = std::max(wait, std::max<Clock::duration>(d, Clock::duration(1)));
  };
  need(bucketLocked(byAddress_, address, limits_.AddressBurst, limits_.AddressRefill, now), limits_.AddressRefill);
  need(bucketLocked(byAccount_, account, limits_.AccountBurst, limits_.AccountRefill, now), limits_.AccountRefill);
  return wait;
}

void LoginLimiter::Failed(std::string_view address, std::string_view account) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  Bucket& a = bucketLocked(byAddress_, address, limits_.AddressBurst, limits_.AddressRefill, now);
  a.tokens = std::max(0.0, a.tokens - 1);
  Bucket& b = bucketLocked(byAccount_, account, limits_.AccountBurst, limits_.AccountRefill, now);
  b.tokens = std::max(0.0, b.tokens - 1);
}

Accounts::Accounts(UserDirectory users, AccountSettings settings)
    : users_(std::move(users)), settings_(settings), limiter_(settings.LoginFailures) {}

Accounts::SessionMap::iterator Accounts::eraseSessionLocked(SessionMap::iterator it) {
  if (!it->second.user) --anonymousSessions_;
  return sessions_.erase(it);
}

void Accounts::pruneLocked(SystemClock::time_point now) {
  if (now - lastPrune_ < std::chrono::seconds(10) && anonymousSessions_ < settings_.MaxAnonymousSessions) return;
  lastPrune_ = now;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.expires <= now ? eraseSessionLocked(it) : std::next(it);
  }
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.expires + kExpiredTokenMemory <= now; });
  // Still too many sessions that never signed in: drop those nearest their
  // end down to half the bound. Signed-in sessions are bounded per account
  // instead, so that nobody can push another account's session out.
  if (anonymousSessions_ >= settings_.MaxAnonymousSessions) {
    std::vector<std::pair<SystemClock::time_point, std::string>> order;
    order.reserve(anonymousSessions_);
    for (const auto& [id, s] : sessions_) {
      if (!s.user) order.push_back({s.expires, id});
    }
    std::sort(order.begin(), order.end());
    std::size_t drop = order.size() - std::min(order.size(), settings_.MaxAnonymousSessions / 2);
    for (std::size_t i = 0; i < drop; ++i) eraseSessionLocked(sessions_.find(order[i].second));
  }
}

std::optional<SessionInfo> Accounts::FindSession(std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expires <= SystemClock::now()) {
    eraseSessionLocked(it);
    return std::nullopt;
  }
  return SessionInfo{it->first, it->second.csrf, it->second.user};
}

SessionInfo Accounts::CreateSession() {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  std::lock_guard lock(mu);
  pruneLocked(now);
  sessions_[id] = Session{csrf, nullptr, now + settings_.AnonymousSessionLifetime, ++sessionSeq_};
  ++anonymousSessions_;
  return SessionInfo{id, csrf, nullptr};
}

SessionInfo Accounts::SignIn(std::string_view oldID, const User& user) {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  std::lock_guard lock(mu);
  if (!oldID.empty()) {
    auto old = sessions_.find(std::string(oldID));
    if (old != sessions_.end()) eraseSessionLocked(old);
  }
  pruneLocked(now);
  // Make room among this account's own sessions: its oldest go first.
  std::vector<std::pair<std::uint64_t, SessionMap::iterator>> mine;
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.user == &user) mine.push_back({it->second.seq, it});
  }
  const std::size_t keep = settings_.MaxSessionsPerAccount > 0 ? settings_.MaxSessionsPerAccount - 1 : 0;
  if (mine.size() > keep) {
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < mine.size() - keep; ++i) eraseSessionLocked(mine[i].second);
  }
  sessions_[id] = Session{csrf, &user, now + settings_.SessionLifetime, ++sessionSeq_};
  return SessionInfo{id, csrf, &user};
}

void Accounts::DeleteSession(std::string_view id) {
  std::lock_guard lock(mu);
  auto it = sessions_.find(std::string(id));
  if (it != sessions_.end()) eraseSessionLocked(it);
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
