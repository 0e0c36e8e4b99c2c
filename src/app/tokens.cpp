// AccountSession: relay tokens for the runs: one cached token for starts, a fresh one for
// every renewal, and one repair of a rejected session from the saved login.
#include "accountclient/client.h"
#include "app/app.h"
#include "app/messages.h"
#include "app/plan.h"
#include "app_persistence/saved_login.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

// A cached token is reused only while it has more than this left.
constexpr auto RelayTokenReuseMargin = 10min;

Err signInRequired() {
  return clientcore::makeError("login_required", "公開するにはQuorvelアカウントへのログインが必要です。");
}

// Simple case folding of the scripts e-mail addresses are written in: Latin,
// Greek, Cyrillic and the full-width Latin letters.
char32_t foldRune(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // In these two stretches the capital has the odd code, as U+0139 with U+013A; elsewhere in the
    // block an even code is taken as the capital, as U+0100 with U+0101.
    const bool oddLower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddLower) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// The code points of UTF-8 text; a byte that starts no valid sequence
// stands for itself.
std::u32string runes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The length test comes before the continuation bytes are read, so a sequence cut off at the
    // end of the text is not read past its end.
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
      // The offset keeps a stray byte apart from the letter with the same number: 0xFF becomes
      // 0xDCFF, not U+00FF. Only one byte is skipped, so decoding resumes at the next one.
      out.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t c = len == 1 ? b : (b & (0xFF >> (len + 1)));
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      out.push_back(0xDC00 + b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += static_cast<size_t>(len);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::u32string ra = runes(a), rb = runes(b);
  // Folding maps one code point to one code point, so texts with different counts can never match.
  if (ra.size() != rb.size()) return false;
  for (size_t i = 0; i < ra.size(); ++i) {
    if (foldRune(ra[i]) != foldRune(rb[i])) return false;
  }
  return true;
}

}  // namespace

Result<std::string> AccountSession::resolveRelayToken(const Context& ctx,
                                                      const std::shared_ptr<accountclient::Client>& client,
                                                      bool hasAccount) {
  if (!hasAccount) return fail(signInRequired());
  return resolveAccountRelayToken(ctx, client, false);
}

Result<std::string> AccountSession::resolveFreshRelayToken(const Context& ctx,
                                                           const std::shared_ptr<accountclient::Client>& client,
                                                           bool hasAccount) {
  if (!hasAccount) return fail(signInRequired());
  return resolveAccountRelayToken(ctx, client, true);
}

Result<std::string> AccountSession::resolveAccountRelayToken(const Context& ctx,
                                                             const std::shared_ptr<accountclient::Client>& client,
                                                             bool fresh) {
  if (!client) return fail(signInRequired());
  if (hasBoundAccount() && !isCurrentAccount(client)) {
    return fail(
        clientcore::makeError("login_required", "ログイン状態を確認できません。もう一度ログインしてください。"));
  }
  std::lock_guard<std::mutex> tokenLock(relayTokenMu);
  const SystemTime now = app_.services_.now();
  if (!fresh && !relayToken.token.empty() && relayToken.expiresAt > now + RelayTokenReuseMargin) {
    return relayToken.token;
  }
  auto issued = client->IssueRelayToken(ctx);
  if (!issued && canRestorePersistedSessionForTokenRefresh(client, issued.error()) &&
      restorePersistedSessionForTokenRefresh(ctx, client)) {
    issued = client->IssueRelayToken(ctx);
  }
  if (!issued) {
    relayToken = cachedRelayToken{};
    return fail(*publicAccountError(issued.error()));
  }
  relayToken = cachedRelayToken{issued->Token, relayTokenExpiresAt(now, *issued)};
  return issued->Token;
}

bool AccountSession::canRestorePersistedSessionForTokenRefresh(const std::shared_ptr<accountclient::Client>& client,
                                                               const Err& err) {
  if (!client || !isAccountSessionError(err)) return false;
  std::lock_guard<AppMutex> own(mu_);
  return account.LoggedIn && account.RememberLogin && accountClient == client;
}

Status AccountSession::restorePersistedSessionForTokenRefresh(const Context& ctx,
                                                              const std::shared_ptr<accountclient::Client>& client) {
  auto saved = app_persistence::loadPersistedSession(ctx);
  if (!saved) return fail(saved.error());
  std::string email;
  {
    std::lock_guard<AppMutex> own(mu_);
    if (!(account.LoggedIn && account.RememberLogin && accountClient == client)) return fail("account session changed");
    email = account.Email;
  }
  if (!email.empty() && !saved->Email.empty() && !equalFold(email, saved->Email)) {
    return fail("persisted session belongs to another account");
  }
  if (auto st = client->RestoreSessionToken(saved->SessionToken); !st) return st;
  auto csrf = client->FetchCSRF(ctx);
  if (!csrf) return fail(csrf.error());
  return {};
}

void AccountSession::clearRelayTokenCache() {
  std::lock_guard<std::mutex> tokenLock(relayTokenMu);
  relayToken = cachedRelayToken{};
}

}  // namespace quorvel::app
