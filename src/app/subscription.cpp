// The account's relay subscription: applying it, the check before a
// publication, the refreshes (before every start, every 10 seconds, on
// demand), and republishing slots whose fixed port number changed.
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
struct App::RefreshLoop {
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

bool App::applySubscriptionLocked(const accountclient::SubscriptionResponse& sub) {
  std::string scope = relayTokenScopeFromSubscription(sub);
  // Going from an empty scope to the first one is not a change, so it does not clear the token
  // cache.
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

  // A shortfall is stored as an account error and the rest is still applied: with two ports
  // expected and one delivered, validateRelayAccountLocked finds this code and returns the error.
  const int expected = expectedFixedPortCount(sub);
  if (sub.Status == "active" && expected > 0 && expected != static_cast<int>(fixedPorts.size())) {
    account.LastErrorCode = "relay_ports_not_allocated";
    account.LastErrorMessage = "固定ポートの割当が完了していません。";
  }
  // The order matters: fixedPorts is already new, the slot count comes next so that added slots
  // get their port choice checked too, and the timers come last, for the slots that remain.
  reconcileSlotCountLocked(slotCountFromSubscription(sub));
  reconcileSlotPortChoicesLocked();
  reconcileFreePlanAutoStopTimersLocked();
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

// Judges by what applySubscriptionLocked last stored and makes no request. An empty status has its
// own error, and one that is neither active nor inactive falls through to the last line.
Status App::validateRelayAccountLocked() const {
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

AccountActionResult App::RefreshAccountSubscription() {
  AppLock lock(mu);
  if (account.LoggedIn && accountClient) {
    // The copy keeps the client alive during the request. The lock is released first because
    // refreshAccountSubscription takes it itself.
    std::shared_ptr<accountclient::Client> client = accountClient;
    lock.unlock();
    return refreshAccountSubscription(baseContext(), client, true);
  }
  return AccountActionResult{desktopStateLocked(), "login_required",
                             "ログイン状態を確認できません。もう一度ログインしてください。"};
}

// The request runs without App's lock, its answer is applied in one locked step, and the calls
// after the unlock work on copies. After a failed background refresh the account keeps its
// previous data.
AccountActionResult App::refreshAccountSubscription(const Context& ctx,
                                                    const std::shared_ptr<accountclient::Client>& client,
                                                    bool interactive) {
  ContextWithCancel c = Context::withTimeout(ctx, SubscriptionTimeout);
  auto sub = client->Subscription(c.ctx);
  c.cancel();
  if (!sub) {
    AccountActionResult result = subscriptionRefreshErrorResult(client, publicAccountError(sub.error()), interactive);
    if (interactive) sendState(result.State);
    return result;
  }
  AppLock lock(mu);
  // The user may have signed out or changed accounts during the request; the answer is then
  // dropped without an error.
  if (!(account.LoggedIn && accountClient == client)) {
    return AccountActionResult{desktopStateLocked(), {}, {}};
  }
  std::vector<std::int64_t> oldPorts = fixedPorts;
  // Worked out before the new subscription is applied, because applying it replaces fixedPorts and
  // may give a slot another index. The inputs are collected afterwards, from the corrected slots.
  std::vector<int> indexes = fixedPortRepublishIndexesLocked(oldPorts, fixedPortList(*sub));
  const bool scopeChanged = applySubscriptionLocked(*sub);
  std::vector<republishSlot> republish = prepareFixedPortRepublishLocked(indexes);
  if (!republish.empty()) addLogLocked("固定ポート番号が変更されたため、公開中の固定ポートを再公開します。");
  DesktopState state = desktopStateLocked();
  lock.unlock();
  if (scopeChanged) clearRelayTokenCache();
  sendState(state);
  republishSlots(republish);
  return AccountActionResult{std::move(state), {}, {}};
}

AccountActionResult App::subscriptionRefreshErrorResult(const std::shared_ptr<accountclient::Client>& client,
                                                        const std::optional<Err>& err, bool interactive) {
  AppLock lock(mu);
  AccountActionResult result{desktopStateLocked(), {}, {}};
  if (!(account.LoggedIn && accountClient == client && err)) return result;
  if (auto rec = clientcore::asError(*err)) {
    result.ErrorCode = rec->Code;
    result.ErrorMessage = rec->Message;
  } else {
    result.ErrorCode = "account_request_failed";
    result.ErrorMessage = "契約情報の更新に失敗しました。";
  }
  // Only a refresh the user asked for stores and logs its failure; otherwise a lasting outage
  // would add a line with each tick. The snapshot is then retaken to include both.
  if (interactive && !result.ErrorMessage.empty()) {
    account.LastErrorCode = result.ErrorCode;
    account.LastErrorMessage = result.ErrorMessage;
    addLogLocked(result.ErrorMessage);
    result.State = desktopStateLocked();
  }
  return result;
}

// When first is true, the start must end with the given result. When it is false, the index still
// needs checking again, since the refresh may have shortened the slot list.
std::pair<bool, SlotActionResult> App::refreshAccountSubscriptionBeforeStart(std::int64_t index, bool withLogs) {
  AppLock lock(mu);
  if (auto st = validateSlotIndex(index); !st) return {true, resultAndUnlockWithLogs(lock, st.error(), withLogs)};
  const bool signedIn = account.LoggedIn;
  std::shared_ptr<accountclient::Client> client = accountClient;
  lock.unlock();
  // A failed refresh leaves the previous subscription in force.
  if (signedIn && client) (void)refreshAccountSubscription(baseContext(), client, false);
  return {false, SlotActionResult{}};
}

void App::startSubscriptionRefreshLoop() {
  AppLock lock(mu);
  if (closed || !hostContext() || !account.LoggedIn || !accountClient) return;
  if (subscriptionRefreshCancel) subscriptionRefreshCancel();
  ContextWithCancel c = Context::withCancel(baseContext());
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

void App::stopSubscriptionRefreshLoop() {
  AppLock lock(mu);
  // Taken out under the lock and called outside it, so a second call finds nothing to do. A
  // refresh already running is not waited for.
  CancelFunc cancel = std::exchange(subscriptionRefreshCancel, nullptr);
  lock.unlock();
  if (cancel) cancel();
}

void App::armSubscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop) {
  std::lock_guard<std::mutex> g(loop->m);
  if (loop->stopped || loop->ctx.done()) return;
  loop->timer = timers_->afterFunc(SubscriptionRefreshInterval, [this, loop] { subscriptionRefreshTick(loop); });
}

// The next tick is armed only after the refresh returns, so refreshes of one loop never overlap.
// Once the account has changed, returning without arming ends the loop.
void App::subscriptionRefreshTick(const std::shared_ptr<RefreshLoop>& loop) {
  if (loop->ctx.done() || !isCurrentAccount(loop->client)) return;
  (void)refreshAccountSubscription(loop->ctx, loop->client, false);
  armSubscriptionRefreshTick(loop);
}

bool App::isCurrentAccount(const std::shared_ptr<accountclient::Client>& client) {
  AppLock lock(mu);
  // Without the test of client, a null one would match a null accountClient.
  return account.LoggedIn && client && accountClient == client;
}

bool App::hasBoundAccount() {
  AppLock lock(mu);
  return account.LoggedIn || accountClient != nullptr;
}

// When ports 20001 and 20002 become 20001 and 20005, an active fixed slot on index 1 is listed and
// one on index 0 is not. An index outside either list is skipped.
std::vector<int> App::fixedPortRepublishIndexesLocked(const std::vector<std::int64_t>& oldPorts,
                                                      const std::vector<std::int64_t>& newPorts) const {
  std::vector<int> out;
  if (oldPorts == newPorts) return out;
  for (size_t i = 0; i < slots.size(); ++i) {
    const SlotState& s = slots[i];
    if (s.PortKind != PortKindFixed || !(s.Published || s.Connecting)) continue;
    const std::int64_t p = s.PortIndex;
    if (p < 0 || p >= static_cast<std::int64_t>(oldPorts.size()) || p >= static_cast<std::int64_t>(newPorts.size())) {
      continue;
    }
    if (oldPorts[static_cast<size_t>(p)] != newPorts[static_cast<size_t>(p)]) out.push_back(static_cast<int>(i));
  }
  return out;
}

std::vector<App::republishSlot> App::prepareFixedPortRepublishLocked(const std::vector<int>& indexes) {
  std::vector<republishSlot> out;
  for (int index : indexes) {
    if (static_cast<size_t>(index) >= slots.size()) continue;
    republishSlot r;
    r.index = index;
    r.input = slotInputLocked(index);
    // Takes the run out of the record, leaving the slot free for a new one. A connecting slot may
    // have no run, and then r.cancel stays empty.
    if (std::shared_ptr<slotRun> run = std::exchange(slots.record(static_cast<size_t>(index)).run, nullptr)) {
      run->stopping = true;
      stopFreePlanAutoStopTimerLocked(run.get());
      r.cancel = run->cancel;
    }
    markSlotStoppedLocked(index);
    addLogLocked("公開番号" + std::to_string(index + 1) + " を新しい固定ポートで再公開します。");
    out.push_back(std::move(r));
  }
  return out;
}

void App::republishSlots(const std::vector<republishSlot>& list) {
  // The old runs are all told to end before the first new start.
  for (const auto& r : list) {
    if (r.cancel) r.cancel();
  }
  for (const auto& r : list) (void)startSlot(r.index, true, false, r.input);
}

}  // namespace quorvel::app
