// AccountSession: the saved login: saving it at sign-in, and signing in again
// from it when the program starts, with retries while the service cannot be
// reached.
#include "app_persistence/saved_login.h"

#include <array>
#include <condition_variable>
#include <utility>

#include "accountclient/client.h"
#include "app/app.h"
#include "app/messages.h"
#include "app_logs/log_files.h"
#include "securestore/securestore.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

constexpr auto RestoreRequestTimeout = 15s;
// The waits after the first nine failed attempts; the tenth failure gives up.
constexpr std::array<std::chrono::seconds, 9> RestoreRetryDelays = {3s, 5s, 10s, 20s, 30s, 60s, 60s, 60s, 60s};

struct PersistedAccountState {
  accountclient::User user;
  accountclient::SubscriptionResponse subscription;
};

Result<PersistedAccountState> fetchPersistedAccountState(const Context& ctx, accountclient::Client& client) {
  ContextWithCancel c = Context::withTimeout(ctx, RestoreRequestTimeout);
  PersistedAccountState out;
  auto csrf = client.FetchCSRF(c.ctx);
  if (!csrf) {
    c.cancel();
    return fail(csrf.error());
  }
  auto me = client.Me(c.ctx);
  if (!me) {
    c.cancel();
    return fail(me.error());
  }
  auto sub = client.Subscription(c.ctx);
  c.cancel();
  if (!sub) return fail(sub.error());
  out.user = me->User;
  out.subscription = *sub;
  return out;
}

// Which key protects the saved login (keyring or key file) goes to the log
// file once, for whoever wonders where their login is kept; under `mu`, as
// every log line, so the file keeps its order.
void logProtectionNotice(AppMutex& mu, SystemTime now) {
  if (auto notice = securestore::TakeProtectionNotice()) {
    std::lock_guard<AppMutex> lock(mu);
    app_logs::appendLogFile(now, *notice);
  }
}

}  // namespace

void AccountSession::restoreSavedLogin() {
  restorePersistedAccount();
  markRestoreEnded();
}

void AccountSession::markRestoreEnded() {
  std::lock_guard<std::mutex> g(restoreMu_);
  restoreEnded_ = true;
  restoreCv_.notify_all();
}

bool AccountSession::waitForSavedLoginRestore(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(restoreMu_);
  return restoreCv_.wait_for(g, timeout, [this] { return restoreEnded_; });
}

Status AccountSession::savePersistedAccountSession(const std::shared_ptr<accountclient::Client>& client,
                                                   const std::string& baseURL, const std::string& email) {
  std::optional<std::string> token = client->SessionToken();
  if (!token) return fail("session cookie is not available");
  app_persistence::persistedSession record;
  record.BaseURL = baseURL;
  record.Email = email;
  record.SessionToken = *token;
  record.SavedAt = app_.services_.now();
  // Quitting gives up a keyring that waits (an unlock prompt, say).
  Status saved = app_persistence::savePersistedSession(record, app_.baseContext());
  logProtectionNotice(app_.mu, app_.services_.now());
  return saved;
}

Status AccountSession::deletePersistedAccountSession() {
  return app_persistence::deletePersistedSession();
}

bool AccountSession::sleepFor(const Context& ctx, TimerService::Clock::duration delay) {
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
  };
  auto wake = std::make_shared<Wake>();
  auto signal = [wake] {
    std::lock_guard<std::mutex> g(wake->m);
    wake->fired = true;
    wake->cv.notify_all();
  };
  std::shared_ptr<Timer> timer = app_.timers_->afterFunc(delay, signal);
  Context::Callback onEnd = ctx.onCancel(signal);
  {
    std::unique_lock<std::mutex> g(wake->m);
    wake->cv.wait(g, [&] { return wake->fired; });
  }
  timer->stop();
  return !ctx.done();
}

void AccountSession::restorePersistedAccount() {
  // The restore gives way to the user: once they signed in or out by hand,
  // nothing it learns later may sign them in, out, or touch their file.
  std::uint64_t generation = 0;
  {
    std::lock_guard<AppMutex> own(mu_);
    generation = accountGeneration;
  }
  auto superseded = [&](const AppLock&) { return accountGeneration != generation || account.LoggedIn || app_.closed; };

  clearRelayTokenCache();
  const Context ctx = app_.baseContext();
  // Quitting never waits for the keyring to answer.
  auto saved = app_persistence::loadPersistedSession(ctx);
  logProtectionNotice(app_.mu, app_.services_.now());
  if (!saved) return;  // nothing usable (or quitting): the file, if any, stays

  auto made = accountclient::Client::New(saved->BaseURL, RestoreRequestTimeout);
  if (!made || !(*made)->RestoreSessionToken(saved->SessionToken)) {
    std::lock_guard<std::mutex> fileLock(sessionFileMu);
    AppLock lock(app_.stateLocks_);
    const bool gaveWay = superseded(lock);
    lock.unlock();
    if (!gaveWay) (void)deletePersistedAccountSession();
    return;
  }
  std::shared_ptr<accountclient::Client> client = *made;

  Result<PersistedAccountState> fetched = fail("not fetched");
  for (size_t n = 0;; ++n) {
    fetched = fetchPersistedAccountState(ctx, *client);
    if (fetched) break;
    if (ctx.done()) return;
    if (isAccountSessionError(fetched.error())) {
      clearExpiredPersistedLogin("保存済みログインの有効期限が切れました。もう一度ログインしてください。", generation);
      return;
    }
    if (n == 0 || n >= RestoreRetryDelays.size()) {
      AppLock lock(app_.stateLocks_);
      if (superseded(lock)) return;
      if (n == 0) {
        app_.addLogLocked(
            "Quorvelアカウントに接続できません。通信状態を確認しています。つながりしだい、保存済みログインで復帰しま"
            "す。");
      } else {
        app_.addLogLocked("保存済みログインで復帰できませんでした。通信状態を確認して、もう一度ログインしてください。");
      }
      DesktopState state = app_.desktopStateLocked();
      lock.unlock();
      app_.sendState(state);
      if (n >= RestoreRetryDelays.size()) return;
    }
    if (!sleepFor(ctx, RestoreRetryDelays[n])) return;
    AppLock lock(app_.stateLocks_);
    if (superseded(lock)) return;  // the user signed in, or in and out, meanwhile
  }

  AppLock lock(app_.stateLocks_);
  if (superseded(lock)) return;
  accountClient = client;
  AccountState next;
  next.LoggedIn = true;
  next.RememberLogin = true;
  next.AccountID = fetched->user.AccountUUID;
  next.Email = fetched->user.Email;
  next.DisplayName = fetched->user.DisplayName;
  next.RelayStatus = fetched->subscription.Status;
  next.RelayReason = fetched->subscription.Reason.value_or("");
  next.EffectiveUntil = fetched->subscription.EffectiveUntil.value_or("");
  account = next;
  (void)applySubscriptionLocked(fetched->subscription);
  app_.applySavedSlotsLocked();
  app_.addLogLocked("保存済みログインで復帰しました。");
  std::vector<std::pair<int, SlotInput>> autoStart;
  if (app_.services_.autoPublish && account.LoggedIn && account.RelayStatus == "active" &&
      account.LastErrorCode.empty()) {
    autoStart = app_.runner_.autoStartSlotsLocked();
  }
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  startSubscriptionRefreshLoop();
  app_.sendState(state);
  for (const auto& [index, input] : autoStart) (void)app_.runner_.startSlot(index, true, false, input);
}

void AccountSession::clearExpiredPersistedLogin(const std::string& message, std::uint64_t generation) {
  {
    // The file is only deleted while no sign-in of the user has replaced it.
    std::lock_guard<std::mutex> fileLock(sessionFileMu);
    {
      std::lock_guard<AppMutex> own(mu_);
      if (accountGeneration != generation) return;
    }
    clearRelayTokenCache();
    (void)deletePersistedAccountSession();
  }
  AppLock lock(app_.stateLocks_);
  if (accountGeneration != generation) return;  // signed in since the file went
  CancelFunc refreshCancel = std::exchange(subscriptionRefreshCancel, nullptr);
  app_.runner_.cancelAllAutoRecoverLocked();
  applySignedOutStateLocked();
  if (!message.empty()) app_.addLogLocked(message);
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  if (refreshCancel) refreshCancel();
  app_.sendState(state);
}

}  // namespace quorvel::app
