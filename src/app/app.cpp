/*
 * Builds the App, starts and stops its background work, and turns its state into the snapshots
 * that the page receives. Changes are made under `mu`; the snapshot is copied in the same locked
 * section and sent once the lock is released, so a sink may call back into the App. Start-up
 * stores the host context, loads the settings and shows them before the saved login is restored on
 * a task thread. Shutdown marks the App closed, cancels the work and joins its threads with `mu`
 * free.
 */
#include "app/app.h"

#include <utility>

#include "app/config_loader.h"
#include "app_logs/log_files.h"
#include "app_logs/open_folder.h"
#include "clientcore/error.h"

namespace quorvel::app {

namespace {

// The desktop's own services.
class DesktopPlatform : public PlatformServices {
 public:
  Status openFolder(const std::filesystem::path& dir) override { return app_logs::openFolder(dir); }
};

std::string unknownPortAddress(const std::string& host) {
  return host + ":?????";
}

}  // namespace

std::vector<std::int64_t> defaultFixedPorts() {
  return {10000, 10001, 10002};
}

SlotState defaultSlotState(int i) {
  SlotState s;
  s.Name = "公開設定" + std::to_string(i + 1);
  s.LocalPort = 0;
  s.Mode = ModeTCPUDP;
  s.AutoStart = false;
  if (i == 1) {
    s.PortKind = PortKindRandom;
    // No fixed choice: such a slot shows the placeholder port until RandomPort is set.
    s.PortIndex = -1;
  } else {
    s.PortKind = PortKindFixed;
    s.PortIndex = i;
  }
  return s;
}

std::string fixedPortLetter(std::int64_t i) {
  if (i < 0 || i >= 26) return "?";
  return std::string(1, static_cast<char>('A' + i));
}

// make_shared needs a public constructor; the private Token, which NewApp can name as a friend,
// marks this function as the way to it.
std::shared_ptr<App> NewApp(AppServices services) {
  return std::make_shared<App>(App::Token{}, std::move(services));
}

App::App(Token, AppServices services)
    : services_([&] {
        // `services_` is const, so gaps are filled in the parameter before the move. It is
        // declared first, so the initializers after it may read the filled-in values.
        if (!services.platform) services.platform = std::make_shared<DesktopPlatform>();
        if (!services.now) services.now = [] { return std::chrono::system_clock::now(); };
        return std::move(services);
      }()),
      defaultPublicHost_(services_.defaultPublicHost.empty() ? DefaultPublicHost : services_.defaultPublicHost),
      timers_(services_.timers ? services_.timers : newThreadTimerService()),
      life_(Context::withCancel(Context::background())) {
  account.RememberLogin = true;
  publicHost = defaultPublicHost_;
  planName = SignedOutPlanName;
  fixedPorts = defaultFixedPorts();
  connectionState = ConnectionIdle;
  slots.push_back(defaultSlotState(0));
}

// ---- host hooks ----

void App::startup(const Context& hostCtx) {
  {
    // Released before emitState, which takes `ctxMu_` again through hostContext and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> g(ctxMu_);
    ctx = hostCtx;
    // Kept if already set: replacing it would lose the cancel action for work that runs under the
    // first one.
    if (!started_) started_ = Context::withCancel(hostCtx);
  }
  if (auto st = loadPersistedSettings(); !st) {
    // The cause is not shown; the defaults stay in effect.
    AppLock lock(mu);
    addLogLocked("ローカル設定を読み込めませんでした。");
  }
  emitState();
  // Called whether or not the task could start, so waitForSavedLoginRestore does not sit out its
  // full timeout when there is no restore.
  auto markRestoreEnded = [this] {
    std::lock_guard<std::mutex> g(restoreMu_);
    restoreEnded_ = true;
    restoreCv_.notify_all();
  };
  const bool spawned = tasks_.spawn([this, markRestoreEnded] {
    restorePersistedAccount();
    markRestoreEnded();
  });
  if (!spawned) markRestoreEnded();  // shut down before start-up: nothing to restore
}

bool App::waitForSavedLoginRestore(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(restoreMu_);
  // The predicate is checked before waiting, so a restore that ended earlier returns true at once.
  return restoreCv_.wait_for(g, timeout, [this] { return restoreEnded_; });
}

void App::domReady(const Context& hostCtx) {
  std::lock_guard<std::mutex> g(ctxMu_);
  ctx = hostCtx;
}

App::~App() {
  shutdown();
}

void App::shutdown() {
  // A second caller arriving meanwhile blocks until the first has finished, so for it too the
  // threads are joined on return.
  std::call_once(shutdownOnce_, [this] {
    AppLock lock(mu);
    // Set before anything is cancelled: a sign-in still waiting for the service finds it when it
    // takes `mu` and binds nothing.
    closed = true;
    CancelFunc refreshCancel = std::exchange(subscriptionRefreshCancel, nullptr);
    std::vector<std::shared_ptr<slotRun>> stopped = stopAllSlotsLocked();
    stopTrafficEmitTimerLocked();
    lock.unlock();
    // From here on `mu` is free. A task that needs it in order to end could never be joined
    // otherwise.
    if (refreshCancel) refreshCancel();
    for (const auto& run : stopped) {
      if (run->cancel) run->cancel();
    }
    // baseContext hands out either this context or the start-up one, so both are cancelled.
    life_.cancel();
    {
      std::lock_guard<std::mutex> g(ctxMu_);
      if (started_) started_->cancel();
    }
    // Timer callbacks first: a running one may still start a task, which the
    // task group then joins (or refuses).
    timers_->shutdown();
    tasks_.closeAndJoin();
  });
}

std::optional<Context> App::hostContext() const {
  std::lock_guard<std::mutex> g(ctxMu_);
  return ctx;
}

Context App::baseContext() const {
  std::lock_guard<std::mutex> g(ctxMu_);
  if (started_) return started_->ctx;
  return life_.ctx;
}

// ---- snapshot and events ----

DesktopState App::desktopStateLocked() const {
  DesktopState st;
  st.AppName = AppName;
  st.AppVersion = AppVersion;
  st.Slots = slots.states();
  for (SlotState& s : st.Slots) {
    // The address and the copy flag are worked out on the copy only. Signed out, even a fixed-port
    // slot shows the placeholder, because the default ports belong to no account.
    if (account.LoggedIn) {
      s.PublicAddress = addressForSlotLocked(s);
      s.CanCopy = s.PortKind == PortKindFixed || s.RandomPort > 0;
    } else {
      s.PublicAddress = unknownPortAddress(publicHost);
      s.CanCopy = false;
    }
  }
  st.Logs = logs;
  st.FixedPorts = fixedPorts;
  st.Account = account;
  st.PublicHost = publicHost;
  st.PlanName = planName;
  st.ConnectionState = connectionState;
  st.LogVersion = logVersion;
  return st;
}

std::string App::addressForSlotLocked(const SlotState& slot) const {
  // With ports 10000, 10001 and 10002, index 1 gives host:10001. An index outside the list falls
  // through to the random port, then to the placeholder.
  if (slot.PortKind == PortKindFixed && slot.PortIndex >= 0 &&
      slot.PortIndex < static_cast<std::int64_t>(fixedPorts.size())) {
    return publicHost + ":" + std::to_string(fixedPorts[static_cast<size_t>(slot.PortIndex)]);
  }
  if (slot.RandomPort > 0) return publicHost + ":" + std::to_string(slot.RandomPort);
  return unknownPortAddress(publicHost);
}

void App::sendState(const DesktopState& state) {
  // Without a host context or a sink the event is dropped silently; bound operations still return
  // their snapshot.
  if (!hostContext() || !services_.stateSink) return;
  services_.stateSink->emitDesktopState(state);
}

void App::emitState() {
  AppLock lock(mu);
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
}

void App::addLogLocked(const std::string& message) {
  SystemTime now = services_.now();
  logs.insert(logs.begin(), LogEntry{formatLocalTimeOfDay(now), message});
  // The newest entry is at the front, so cutting the list from 31 to 30 drops the oldest.
  if (logs.size() > MaxLogEntries) logs.resize(MaxLogEntries);
  // Advances even when the list stays at 30 entries, where its length would not show a change.
  ++logVersion;
  // Under `mu`, so the file gets the lines in the order of the screen.
  app_logs::appendLogFile(now, message);
}

SlotActionResult App::resultLockedWithLogs(const std::optional<Err>& err, bool withLogs) {
  SlotActionResult result{desktopStateLocked(), {}, {}};
  if (!err) return result;
  if (auto rec = clientcore::asError(*err)) {
    result.ErrorCode = rec->Code;
    result.ErrorMessage = rec->Message;
  } else {
    result.ErrorCode = "operation_failed";
    result.ErrorMessage = "操作に失敗しました。";
  }
  if (withLogs && !result.ErrorMessage.empty()) {
    addLogLocked(result.ErrorMessage);
    // Taken again because the first snapshot lacks the line just logged.
    result.State = desktopStateLocked();
  }
  return result;
}

// The caller passes its held lock and gets it back released, so it must not touch guarded state
// afterwards.
SlotActionResult App::resultAndUnlockWithLogs(AppLock& lock, const std::optional<Err>& err, bool withLogs) {
  SlotActionResult result = resultLockedWithLogs(err, withLogs);
  lock.unlock();
  sendState(result.State);
  return result;
}

SlotActionResult App::slotErrorResult(const std::optional<Err>& err, bool withLogs) {
  AppLock lock(mu);
  return resultAndUnlockWithLogs(lock, err, withLogs);
}

Status App::validateSlotIndex(std::int64_t index) const {
  if (slots.contains(index)) return {};
  return fail(clientcore::makeError("bad_slot", "公開番号の指定が不正です。"));
}

bool App::anyPublishedLocked() const {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].Published) return true;
  }
  return false;
}

bool App::anyConnectingLocked() const {
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].Connecting) return true;
  }
  return false;
}

// ---- bound operations of the screen state ----

DesktopState App::GetDesktopState() {
  AppLock lock(mu);
  return desktopStateLocked();
}

DesktopStateResult App::ClearLogs() {
  AppLock lock(mu);
  logs.clear();
  // Counts on instead of restarting at zero, so an emptied list also appears as a new version.
  ++logVersion;
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
  return DesktopStateResult{std::move(state)};
}

LogFolderActionResult App::OpenLogFolder() {
  LogFolderActionResult result;
  auto dir = app_logs::ensureLogDir();
  if (!dir) {
    result.ErrorCode = "log_folder_unavailable";
    result.ErrorMessage = "ログフォルダを準備できませんでした。";
    return result;
  }
  // Set before the folder is opened, so the caller has the path even when opening fails.
  result.Path = dir->string();
  if (auto st = services_.platform->openFolder(*dir); !st) {
    result.ErrorCode = "log_folder_open_failed";
    result.ErrorMessage = "ログフォルダを開けませんでした。";
  }
  return result;
}

}  // namespace quorvel::app
