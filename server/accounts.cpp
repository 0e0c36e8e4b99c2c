/*
 * Keeps this node's own state in memory and leaves everything that must last to the AccountStore,
 * where session ids and relay tokens are known only by their SecretDigest. A session begins in
 * anonymous_; SignIn writes a new one to the store and then drops the old, and FindSession looks
 * in memory before it asks the store. The mutex mu guards the anonymous sessions, the relay counts
 * and the prune times, and is released before each store call, so a slow database does not hold up
 * the in-memory work. LoginLimiter has a mutex of its own.
 */
#include "accounts.h"

#include <algorithm>

#include "passwords.h"
#include "store.h"

namespace quorvel::server {

namespace {
// Relay tokens are kept this long after their expiry, so that a late
// presentation is answered "expired" rather than "unknown".
constexpr std::chrono::hours kExpiredTokenMemory{1};
}  // namespace

// Calls back through a raw pointer and takes mu, so the Accounts must outlive its leases, and a
// lease must not be destroyed while mu is held.
RelayLease::~RelayLease() {
  owner_->releaseRelay(accountID_);
}

LoginLimiter::LoginLimiter(LoginLimits limits, std::function<Clock::time_point()> clock)
    : clock_(std::move(clock)), limits_(limits) {}

// The caller holds mu_. A key not seen before gets a full bucket, which is why forgetting a full
// one loses nothing.
LoginLimiter::Bucket& LoginLimiter::bucketLocked(Buckets& m, std::string_view key, double burst,
                                                 std::chrono::milliseconds refill, Clock::time_point now) {
  const auto refilled = [&](Bucket& b) {
    if (refill.count() > 0 && now > b.at) {
      // The quotient is in tokens: 3 s since the last touch with a refill of 6000 ms adds 0.5.
      b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at) / refill);
    } else if (refill.count() <= 0) {
      b.tokens = burst;
    }
    // Callers read the clock before they take the lock, so `now` may be older than b.at; moving
    // b.at back would credit the same time twice.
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
      // Stored counts date from each bucket's last touch, so they are brought up to now before
      // being judged full.
      refilled(i->second);
      i = i->second.tokens >= burst ? m.erase(i) : std::next(i);
    }
    if (m.size() >= limits_.MaxTracked) m.clear();
  }
  return m.emplace(std::string(key), Bucket{burst, now}).first->second;
}

// Takes no token; only Failed does. The result is the longer of the two waits, so both buckets
// must hold a whole token.
LoginLimiter::Clock::duration LoginLimiter::Wait(std::string_view address, std::string_view account) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  Clock::duration wait{0};
  const auto need = [&](Bucket& b, std::chrono::milliseconds refill) {
    if (b.tokens >= 1) return;
    // With 0.25 tokens and a refill of 3000 ms the wait is 0.75 * 3 s = 2.25 s. At least one tick
    // is returned, since a fraction rounded down to zero would read as "may try now".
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
  // The floor at zero keeps the wait within one refill interval, however many failures arrive
  // together.
  a.tokens = std::max(0.0, a.tokens - 1);
  Bucket& b = bucketLocked(byAccount_, account, limits_.AccountBurst, limits_.AccountRefill, now);
  b.tokens = std::max(0.0, b.tokens - 1);
}

void LoginLimiter::SetLimits(const LoginLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
  // With the burst cut from 10 to 4, a bucket of 10 drops to 4 and one of 2 stays at 2. Time not
  // yet credited is later counted at the new refill rate.
  for (auto& [key, b] : byAddress_) b.tokens = std::min(b.tokens, limits_.AddressBurst);
  for (auto& [key, b] : byAccount_) b.tokens = std::min(b.tokens, limits_.AccountBurst);
}

Accounts::Accounts(std::shared_ptr<AccountStore> store, AccountSettings settings,
                   std::function<void(const std::string&)> log)
    : store_(std::move(store)),
      settings_(settings),
      log_(std::move(log)),
      tokenLifetime_(settings.TokenLifetime.count()),
      limiter_(settings.LoginFailures) {}

// At least one second, so that the expiry lies after the moment of issue even though
// IssueRelayToken rounds that moment down.
void Accounts::setTokenLifetime(std::chrono::seconds lifetime) {
  tokenLifetime_.store(std::max<std::int64_t>(1, lifetime.count()));
}

void Accounts::pruneLocked(SystemClock::time_point now) {
  // The caller holds mu. The sweep runs at most every ten seconds, unless the bound is reached.
  if (now - lastPrune_ < std::chrono::seconds(10) && anonymous_.size() < settings_.MaxAnonymousSessions) return;
  lastPrune_ = now;
  std::erase_if(anonymous_, [&](const auto& kv) { return kv.second.expires <= now; });
  // Still too many sessions that never signed in: drop those nearest their
  // end down to half the bound. Signed-in sessions are bounded per account
  // instead, so that nobody can push another account's session out.
  if (anonymous_.size() >= settings_.MaxAnonymousSessions) {
    std::vector<std::pair<SystemClock::time_point, std::string>> order;
    order.reserve(anonymous_.size());
    for (const auto& [id, s] : anonymous_) order.push_back({s.expires, id});
    std::sort(order.begin(), order.end());
    // With a bound of 20000 and 20000 live sessions, 10000 go. Making that much room keeps the
    // copy and sort from running again for each new session.
    std::size_t drop = order.size() - std::min(order.size(), settings_.MaxAnonymousSessions / 2);
    for (std::size_t i = 0; i < drop; ++i) anonymous_.erase(order[i].second);
  }
}

void Accounts::pruneStore(SystemClock::time_point now) {
  {
    std::lock_guard lock(mu);
    if (now - lastStorePrune_ < std::chrono::minutes(1)) return;
    // Set before the store is called, so concurrent callers skip the work and a failing store is
    // not tried again for a minute. A failure is only logged; the sign-in or token issue that led
    // here goes on.
    lastStorePrune_ = now;
  }
  if (auto s = store_->Prune(now, now - kExpiredTokenMemory); !s && log_) {
    log_("account store: pruning expired sessions and tokens: " + s.error().text());
  }
}

Result<std::shared_ptr<const User>> Accounts::FindUser(std::string_view email) {
  return store_->FindUser(email);
}

Result<std::set<std::int64_t>> Accounts::HeldFixedPorts() {
  auto users = store_->ListUsers();
  if (!users) return fail(users.error());
  std::set<std::int64_t> held;
  for (const auto& u : *users) held.insert(u.FixedPorts.begin(), u.FixedPorts.end());
  return held;
}

Result<std::optional<SessionInfo>> Accounts::FindSession(std::string_view id) {
  if (id.empty()) return std::optional<SessionInfo>();
  const auto now = SystemClock::now();
  {
    std::lock_guard lock(mu);
    auto it = anonymous_.find(std::string(id));
    if (it != anonymous_.end()) {
      // Checked here as well, because the sweep runs only when a session is created or signed in.
      if (it->second.expires <= now) {
        anonymous_.erase(it);
        return std::optional<SessionInfo>();
      }
      return std::optional<SessionInfo>(SessionInfo{it->first, it->second.csrf, nullptr});
    }
  }
  auto stored = store_->FindSession(SecretDigest(id), now);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<SessionInfo>();
  return std::optional<SessionInfo>(SessionInfo{std::string(id), (*stored)->CSRFToken, (*stored)->Account});
}

SessionInfo Accounts::CreateSession() {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  std::lock_guard lock(mu);
  // Pruning before the insert keeps the new session out of its own sweep.
  pruneLocked(now);
  anonymous_[id] = Session{csrf, now + settings_.AnonymousSessionLifetime};
  return SessionInfo{id, csrf, nullptr};
}

// `user` must not be null. The new session is stored before an anonymous old one is erased.
Result<SessionInfo> Accounts::SignIn(std::string_view oldID, std::shared_ptr<const User> user) {
  std::string id = RandomToken(32), csrf = RandomToken(32);
  auto now = SystemClock::now();
  bool wasAnonymous = false;
  {
    std::lock_guard lock(mu);
    wasAnonymous = !oldID.empty() && anonymous_.count(std::string(oldID)) > 0;
    // This may already drop the old session; the erase by key further down then finds nothing,
    // which is harmless.
    pruneLocked(now);
  }
  pruneStore(now);
  // The account's oldest sessions beyond the bound go in the same step.
  const std::string replaces = oldID.empty() || wasAnonymous ? std::string() : SecretDigest(oldID);
  if (auto s = store_->AddSession(SecretDigest(id), csrf, user->AccountID, now + settings_.SessionLifetime,
                                  settings_.MaxSessionsPerAccount, replaces);
      !s) {
    return fail(s.error());  // the old session stays, so that the client can try again
  }
  if (wasAnonymous) {
    std::lock_guard lock(mu);
    anonymous_.erase(std::string(oldID));
  }
  return SessionInfo{std::move(id), std::move(csrf), std::move(user)};
}

Status Accounts::DeleteSession(std::string_view id) {
  {
    std::lock_guard lock(mu);
    if (anonymous_.erase(std::string(id)) > 0) return {};
  }
  return store_->DeleteSession(SecretDigest(id));
}

Result<IssuedToken> Accounts::IssueRelayToken(const User& user) {
  std::string token = RandomToken(32);
  // Whole seconds: the relay protocol carries expiry in Unix seconds.
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(SystemClock::now());
  // Issued at 100.7 s with a lifetime of 1800 s, a token expires at 1900 s.
  auto expires = now + tokenLifetime();
  pruneStore(now);
  // The account's oldest tokens beyond the bound go in the same step.
  if (auto s = store_->AddToken(SecretDigest(token), user.AccountID, expires, settings_.MaxTokensPerAccount); !s) {
    return fail(s.error());
  }
  return IssuedToken{std::move(token), expires};
}

// Nothing here compares the expiry with the clock, so callers must check ExpiresAt themselves
// before they honour the grant.
std::optional<TokenGrant> Accounts::LookupRelayToken(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto stored = store_->FindToken(SecretDigest(token));
  if (!stored) {
    if (log_) log_("account store: relay token lookup: " + stored.error().text());
    return std::nullopt;
  }
  if (!*stored) return std::nullopt;
  return TokenGrant{std::move((*stored)->Account), (*stored)->ExpiresAt};
}

std::unique_ptr<RelayLease> Accounts::AcquireRelay(const User& user) {
  std::lock_guard lock(mu);
  // The check and the increment share one lock, so two publications starting together cannot both
  // take the last place.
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
  // The last lease removes the entry, which RelayCount then reads as 0.
  if (it != relays_.end() && --it->second <= 0) relays_.erase(it);
}

}  // namespace quorvel::server
