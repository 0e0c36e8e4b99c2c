// AccountSession: the account's relay subscription: applying it, the check
// before a publication, the refreshes (before every start, every 10 seconds,
// on demand), which hand slots whose fixed port number changed to the slot
// runner to publish again.
#include <utility>

#include "accountclient/client.h"
#include "app/app.h"
#include "app/messages.h"
#include "app/plan.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

constexpr auto SubscriptionTimeout = 15s;
// Counted from the end of a refresh: if one takes 3 seconds, the next starts about 13 seconds
// after it started.
constexpr TimerService::Clock::duration SubscriptionRefreshInterval = 10s;

}  // namespace

// One refresh task: its context, its client, and the pending tick.
struct AccountSession::RefreshLoop {
  Context ctx;
  std::shared_ptr<accountclient::Client> client;
  std::mutex m;
  bool stopped = false;
  std::shared_ptr<Timer> timer;

  // Setting stopped under m settles the race with a tick that is arming again: if the tick gets m
  // first, its timer is stopped here; if stop does, the tick sees stopped and sets no timer.
  void stop() {
    std::lock_guard<std::mutex> g(m);
    stopped = true;
    if (timer) timer->stop();
    timer.reset();
  }
};

bool AccountSession::applySubscriptionLocked(const accountclient::SubscriptionResponse& sub) {
  std::string scope = relayTokenScopeFromSubscription(sub);
  const bool scopeChanged = !relayTokenScope.empty() && relayTokenScope != scope;
  relayTokenScope = std::move(scope);

  account.RelayStatus = sub.Status;
  account.RelayReason = sub.Reason.value_or("");
  account.EffectiveUntil = sub.EffectiveUntil.value_or("");
  account.LastErrorCode.clear();
  account.LastErrorMessage.clear();
  account.PlanKey.clear();
  account.FreePlan = isFreePlanSubscription(sub);
  if (sub.Plan) account.PlanKey = sub.Plan->Key;
  account.PlanName = planNameFromSubscription(sub);
  planName = account.PlanName;
  fixedPorts = fixedPortList(sub);

  const int expected = expectedFixedPortCount(sub);
  if (sub.Status == "active" && expected > 0 && expected != static_cast<int>(fixedPorts.size())) {
    account.LastErrorCode = "relay_ports_not_allocated";
    account.LastErrorMessage = "固定ポートの割当が完了していません。";
  }
  app_.runner_.reconcileSlotCountLocked(slotCountFromSubscription(sub));
  app_.runner_.reconcileSlotPortChoicesLocked();
  app_.runner_.reconcileFreePlanAutoStopTimersLocked();
  if (sub.Status == "inactive") {
    if (account.RelayReason == "service_disabled") {
      account.LastErrorCode = "relay_service_unavailable";
      account.LastErrorMessage = "ポート中継サービスは現在利用できません。";
    } else {
      account.LastErrorCode = "relay_not_subscribed";
      account.LastErrorMessage = "ポート中継サービスの有効な契約がありません。";
    }
  }
  return scopeChanged;
}

Status AccountSession::validateRelayAccountLocked() const {
  const std::string& status = account.RelayStatus;
  if (status.empty()) {
    return fail(clientcore::makeError("relay_status_unknown",
                                      "ポート中継サービスの契約情報を確認できません。もう一度ログインしてください。"));
  }
  if (status == "active") {
    if (account.LastErrorCode == "relay_ports_not_allocated") {
      return fail(clientcore::makeError("relay_ports_not_allocated", "固定ポートの割当が完了していません。"));
    }
    return {};
  }
  if (status == "inactive") {
    if (account.RelayReason == "service_disabled") {
      return fail(clientcore::makeError("relay_service_unavailable", "ポート中継サービスは現在利用できません。"));
    }
    return fail(clientcore::makeError("relay_not_subscribed", "ポート中継サービスの有効な契約がありません。"));
  }
  return fail(clientcore::makeError("relay_status_unavailable", "ポート中継サービスを現在利用できません。"));
}

AccountActionResult AccountSession::refreshSubscription() {
  AppLock lock(app_.stateLocks_);
  if (account.LoggedIn && accountClient) {
    std::shared_ptr<accountclient::Client> client = accountClient;
    lock.unlock();
    return refreshAccountSubscription(app_.baseContext(), client, true);
  }
  return AccountActionResult{app_.desktopStateLocked(), "login_required",
                             "ログイン状態を確認できません。もう一度ログインしてください。"};
}

AccountActionResult AccountSession::refreshAccountSubscription(const Context& ctx,
                                                               const std::shared_ptr<accountclient::Client>& client,
                                                               bool interactive) {
  ContextWithCancel c = Context::withTimeout(ctx, SubscriptionTimeout);
  auto sub = client->Subscription(c.ctx);
  c.cancel();
  if (!sub) {
    AccountActionResult result = subscriptionRefreshErrorResult(client, publicAccountError(sub.error()), interactive);
    if (interactive) app_.sendState(result.State);
    return result;
  }
  AppLock lock(app_.stateLocks_);
  if (!(account.LoggedIn && accountClient == client)) {
    return AccountActionResult{app_.desktopStateLocked(), {}, {}};
  }
  std::vector<std::int64_t> oldPorts = fixedPorts;
  std::vector<int> indexes = app_.runner_.fixedPortRepublishIndexesLocked(oldPorts, fixedPortList(*sub));
  const bool scopeChanged = applySubscriptionLocked(*sub);
  std::vector<SlotRunner::republishSlot> republish = app_.runner_.prepareFixedPortRepublishLocked(indexes);
  if (!republish.empty()) app_.addLogLocked("固定ポート番号が変更されたため、公開中の固定ポートを再公開します。");
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  if (scopeChanged) clearRelayTokenCache();
  app_.sendState(state);
  app_.runner_.republishSlots(republish);
  return AccountActionResult{std::move(state), {}, {}};
}

AccountActionResult AccountSession::subscriptionRefreshErrorResult(const std::shared_ptr<accountclient::Client>& client,
                                                                   const std::optional<Err>& err, bool interactive) {
  AppLock lock(app_.stateLocks_);
  AccountActionResult result{app_.desktopStateLocked(), {}, {}};
  if (!(account.LoggedIn && accountClient == client && err)) return result;
  if (auto rec = clientcore::asError(*err)) {
    result.ErrorCode = rec->Code;
    result.ErrorMessage = rec->Message;
  } else {
    result.ErrorCode = "account_request_failed";
    result.ErrorMessage = "契約情報の更新に失敗しました。";
  }
  if (interactive && !result.ErrorMessage.empty()) {
    account.LastErrorCode = result.ErrorCode;
    account.LastErrorMessage = result.ErrorMessage;
    app_.addLogLocked(result.ErrorMessage);
    result.State = app_.desktopStateLocked();
  }
  return result;
}

std::pair<bool, SlotActionResult> AccountSession::refreshAccountSubscriptionBeforeStart(std::int64_t index,
                                                                                        bool withLogs) {
  AppLock lock(app_.stateLocks_);
  if (auto st = app_.runner_.validateSlotIndex(index); !st)
    return {true, app_.resultAndUnlockWithLogs(lock, st.error(), withLogs)};
  const bool signedIn = account.LoggedIn;
  std::shared_ptr<accountclient::Client> client = accountClient;
  lock.unlock();
  // A failed refresh leaves the previous subscription in force.
  if (signedIn && client) (void)refreshAccountSubscription(app_.baseContext(), client, false);
  return {false, SlotActionResult{}};
}

void AccountSession::startSubscriptionRefreshLoop() {
  AppLock lock(app_.stateLocks_);
  if (app_.closed || !app_.hostContext() || !account.LoggedIn || !accountClient) return;
  if (subscriptionRefreshCancel) subscriptionRefreshCancel();
  ContextWithCancel c = Context::withCancel(app_.baseContext());
  auto loop = std::make_shared<RefreshLoop>();
  loop->ctx = c.ctx;
  loop->client = accountClient;
  subscriptionRefreshCancel = [cancel = c.cancel, loop] {
    cancel();
    loop->stop();
  };
  lock.unlock();
  armSubscriptionRefreshTick(loop);
}

void AccountSession::armSubscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop) {
  std::lock_guard<std::mutex> g(loop->m);
  if (loop->stopped || loop->ctx.done()) return;
  loop->timer = app_.timers_->afterFunc(SubscriptionRefreshInterval, [this, loop] { subscriptionRefreshTick(loop); });
}

void AccountSession::subscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop) {
  if (loop->ctx.done() || !isCurrentAccount(loop->client)) return;
  (void)refreshAccountSubscription(loop->ctx, loop->client, false);
  armSubscriptionRefreshTick(loop);
}

bool AccountSession::isCurrentAccount(const std::shared_ptr<accountclient::Client>& client) {
  std::lock_guard<AppMutex> own(mu_);
  return account.LoggedIn && client && accountClient == client;
}

bool AccountSession::hasBoundAccount() {
  std::lock_guard<AppMutex> own(mu_);
  return account.LoggedIn || accountClient != nullptr;
}

}  // namespace quorvel::app
