// AccountSession: signing in and out, and the shaping of account failures
// into results.
#include <utility>

#include "accountclient/client.h"
#include "app/app.h"
#include "app/config_loader.h"
#include "app/messages.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

// This limit and the sign-in limit each go to both the client and the context of the calls. The
// sign-in context is shared by Login and Subscription, so those two have 15 seconds together, not
// 15 each.
constexpr auto SecurityCheckTimeout = 8s;
constexpr auto LoginTimeout = 15s;
constexpr auto LogoutTimeout = 10s;

// Unicode white space, as input methods type it: besides the ASCII blanks,
// NEL, NBSP, the Ogham mark, the typographic spaces, the line and paragraph
// separators and the ideographic (full-width) space.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point whose UTF-8 sequence starts at s[i], and its length; a
// byte that starts no valid sequence stands for no space.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The high bits of the first byte give the length: 0xE3 >> 4 is 14, so three bytes. A
  // continuation byte such as 0x80 matches no case and gets 0.
  const size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // The reported length is 1 even here, so the loops in trimUnicodeSpace move on past a bad byte.
  // 0xFFFD is not in the space list, so such a byte is kept as text.
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  // The mask drops the length bits. For E3 80 80 it is 0xFF >> 4 = 0x0F, leaving 3; two shifts by
  // six then give 0x3000, the ideographic space.
  char32_t c = len == 1 ? b : (b & (0xFF >> (len + 1)));
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

// `s` without Unicode white space at either end.
std::string trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = decodeAt(s, begin);
    if (!isUnicodeSpace(c)) break;
    begin += len;
  }
  size_t end = begin;
  // Scans forward because a sequence's length is known only from its first byte. `end` moves past
  // each non-space, so for "a b " it goes to 1, then 3, and the result is "a b". Input of nothing
  // but spaces leaves begin and end equal and yields an empty string.
  for (size_t i = begin; i < s.size();) {
    auto [c, len] = decodeAt(s, i);
    i += len;
    if (!isUnicodeSpace(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace

AccountSession::AccountSession(App& app) : app_(app) {
  account.RememberLogin = true;
  publicHost = app_.defaultPublicHost_;
  planName = SignedOutPlanName;
  fixedPorts = defaultFixedPorts();
}

LoginSecurityState AccountSession::getLoginSecurityState() {
  auto cfg = loadConfig();
  if (!cfg) return {};
  auto client = accountclient::Client::New(cfg->Account.BaseURL, SecurityCheckTimeout);
  if (!client) return {};
  ContextWithCancel c = Context::withTimeout(app_.baseContext(), SecurityCheckTimeout);
  auto csrf = (*client)->FetchCSRF(c.ctx);
  c.cancel();
  if (!csrf) return {};
  accountclient::RecaptchaConfig rc = (*client)->RecaptchaConfig();
  return LoginSecurityState{RecaptchaState{rc.Enabled, rc.SiteKey, rc.Mode}};
}

AccountActionResult AccountSession::login(const AccountLoginInput& input) {
  clearRelayTokenCache();
  const std::string email = trimUnicodeSpace(input.Email);
  if (email.empty() || input.Password.empty()) {
    return accountErrorResult(
        clientcore::makeError("bad_login_input", "メールアドレスとパスワードを入力してください。"));
  }
  auto cfg = loadConfig();
  if (!cfg) return accountErrorResult(cfg.error());
  auto made = accountclient::Client::New(cfg->Account.BaseURL, LoginTimeout);
  if (!made) {
    return accountErrorResult(clientcore::makeError("account_config_invalid", "アカウント接続先の設定が不正です。"));
  }
  std::shared_ptr<accountclient::Client> client = *made;

  ContextWithCancel c = Context::withTimeout(app_.baseContext(), LoginTimeout);
  auto login = client->Login(c.ctx, email, input.Password, trimUnicodeSpace(input.RecaptchaToken));
  if (!login) {
    c.cancel();
    return accountErrorResult(publicAccountError(login.error()));
  }
  auto sub = client->Subscription(c.ctx);
  c.cancel();
  if (!sub) return accountErrorResult(publicAccountError(sub.error()));

  bool saveFailed = false;
  {
    // From here on this sign-in is the user's: a saved-login restore still
    // under way gives way to it, and never deletes the file saved here.
    std::lock_guard<std::mutex> fileLock(sessionFileMu);
    {
      std::lock_guard<AppMutex> own(mu_);
      ++accountGeneration;
    }
    if (input.RememberLogin) {
      saveFailed = !savePersistedAccountSession(client, cfg->Account.BaseURL, login->User.Email);
    } else {
      (void)deletePersistedAccountSession();
    }
  }

  AppLock lock(app_.stateLocks_);
  if (app_.closed) {
    DesktopState state = app_.desktopStateLocked();
    return AccountActionResult{std::move(state), {}, {}};
  }
  CancelFunc previousRefresh = std::exchange(subscriptionRefreshCancel, nullptr);
  accountClient = client;
  AccountState next;
  next.LoggedIn = true;
  next.RememberLogin = input.RememberLogin;
  next.AccountID = login->User.AccountUUID;
  next.Email = login->User.Email;
  next.DisplayName = login->User.DisplayName;
  next.RelayStatus = sub->Status;
  next.RelayReason = sub->Reason.value_or("");
  next.EffectiveUntil = sub->EffectiveUntil.value_or("");
  account = next;
  (void)applySubscriptionLocked(*sub);
  app_.applySavedSlotsLocked();
  app_.addLogLocked("Quorvelアカウントにログインしました。");
  if (input.RememberLogin && saveFailed) {
    app_.addLogLocked("ログイン状態の保存に失敗しました。次回起動時は再ログインが必要です。");
  }
  if (auto st = app_.savePersistedSettingsLocked(); !st) app_.addLogLocked("ローカル設定を保存できませんでした。");
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();

  if (previousRefresh) previousRefresh();
  startSubscriptionRefreshLoop();
  app_.sendState(state);
  return AccountActionResult{std::move(state), {}, {}};
}

AccountActionResult AccountSession::logout() {
  AppLock lock(app_.stateLocks_);
  if (app_.runner_.anyConnectingLocked()) {
    DesktopState state = app_.desktopStateLocked();
    return AccountActionResult{std::move(state), "publish_starting",
                               "公開開始中はログアウトできません。公開完了または失敗後にもう一度お試しください。"};
  }
  ++accountGeneration;
  CancelFunc refreshCancel = std::exchange(subscriptionRefreshCancel, nullptr);
  std::shared_ptr<accountclient::Client> client = accountClient;
  std::vector<std::shared_ptr<slotRun>> stopped = app_.runner_.stopAllSlotsLocked();
  app_.rememberCurrentSlotsLocked();
  applySignedOutStateLocked();
  app_.addLogLocked("Quorvelアカウントからログアウトしました。");
  if (auto st = app_.savePersistedSettingsLocked(); !st) app_.addLogLocked("ローカル設定を保存できませんでした。");
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();

  if (refreshCancel) refreshCancel();
  for (const auto& run : stopped) {
    if (run->cancel) run->cancel();
  }
  clearRelayTokenCache();
  (void)deletePersistedAccountSession();
  if (client) {
    ContextWithCancel c = Context::withTimeout(app_.baseContext(), LogoutTimeout);
    (void)client->Logout(c.ctx);
    c.cancel();
  }
  app_.sendState(state);
  return AccountActionResult{std::move(state), {}, {}};
}

AccountActionResult AccountSession::accountErrorResult(const std::optional<Err>& err) {
  AppLock lock(app_.stateLocks_);
  AccountActionResult result{app_.desktopStateLocked(), {}, {}};
  if (err) {
    if (auto rec = clientcore::asError(*err)) {
      result.ErrorCode = rec->Code;
      result.ErrorMessage = rec->Message;
    } else {
      result.ErrorCode = "account_failed";
      result.ErrorMessage = "ログイン処理に失敗しました。";
    }
    account.LastErrorCode = result.ErrorCode;
    if (!result.ErrorMessage.empty()) {
      account.LastErrorMessage = result.ErrorMessage;
      app_.addLogLocked(result.ErrorMessage);
    }
    result.State = app_.desktopStateLocked();
  }
  lock.unlock();
  app_.sendState(result.State);
  return result;
}

void AccountSession::applySignedOutStateLocked() {
  accountClient.reset();
  account = AccountState{};
  account.RememberLogin = true;
  publicHost = app_.defaultPublicHost_;
  planName = SignedOutPlanName;
  fixedPorts = defaultFixedPorts();
  relayTokenScope.clear();
  app_.runner_.resetToSignedOutLocked();
}

}  // namespace quorvel::app
