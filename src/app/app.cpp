// App, the façade: construction, the host hooks, the snapshot and the
// state event, the log, and the bound operations it forwards to its parts.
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
        if (!services.platform) services.platform = std::make_shared<DesktopPlatform>();
        if (!services.now) services.now = [] { return std::chrono::system_clock::now(); };
        return std::move(services);
      }()),
      defaultPublicHost_(services_.defaultPublicHost.empty() ? DefaultPublicHost : services_.defaultPublicHost),
      timers_(services_.timers ? services_.timers : newThreadTimerService()),
      netChecks_(services_.netChecks ? services_.netChecks : newRealNetChecks()),
      life_(Context::withCancel(Context::background())),
      runner_(*this),
      session_(*this),
      stateLocks_{&mu, &runner_.mutex(), &session_.mutex()} {}

// ---- host hooks ----

void App::startup(const Context& hostCtx) {
  {
    std::lock_guard<std::mutex> g(ctxMu_);
    ctx = hostCtx;
    if (!started_) started_ = Context::withCancel(hostCtx);
  }
  if (auto st = loadPersistedSettings(); !st) {
    // The cause is not shown; the defaults stay in effect.
    AppLock lock(stateLocks_);
    addLogLocked("ローカル設定を読み込めませんでした。");
  }
  emitState();
  const bool spawned = tasks_.spawn([this] { session_.restoreSavedLogin(); });
  if (!spawned) session_.markRestoreEnded();  // shut down before start-up: nothing to restore
}

bool App::waitForSavedLoginRestore(std::chrono::milliseconds timeout) {
  return session_.waitForSavedLoginRestore(timeout);
}

void App::domReady(const Context& hostCtx) {
  std::lock_guard<std::mutex> g(ctxMu_);
  ctx = hostCtx;
}

App::~App() {
  shutdown();
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    AppLock lock(stateLocks_);
    closed = true;
    CancelFunc refreshCancel = session_.takeSubscriptionRefreshLocked();
    std::vector<std::shared_ptr<slotRun>> stopped = runner_.stopAllSlotsLocked();
    runner_.stopTrafficEmitTimerLocked();
    lock.unlock();
    if (refreshCancel) refreshCancel();
    for (const auto& run : stopped) {
      if (run->cancel) run->cancel();
    }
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
  const std::string& publicHost = session_.publicHostLocked();
  st.Slots = runner_.slotStatesLocked();
  for (SlotState& s : st.Slots) {
    if (session_.accountLocked().LoggedIn) {
      s.PublicAddress = addressForSlotLocked(s);
      s.CanCopy = s.PortKind == PortKindFixed || s.RandomPort > 0;
    } else {
      s.PublicAddress = unknownPortAddress(publicHost);
      s.CanCopy = false;
    }
  }
  st.Logs = logs;
  st.FixedPorts = session_.fixedPortsLocked();
  st.Account = session_.accountLocked();
  st.PublicHost = publicHost;
  st.PlanName = session_.planNameLocked();
  st.ConnectionState = runner_.connectionStateLocked();
  st.LogVersion = logVersion;
  return st;
}

std::string App::addressForSlotLocked(const SlotState& slot) const {
  const std::string& publicHost = session_.publicHostLocked();
  const std::vector<std::int64_t>& fixedPorts = session_.fixedPortsLocked();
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

void App::sendPlayerEvents(const std::vector<PlayerEvent>& events) {
  if (events.empty() || !hostContext() || !services_.stateSink) return;
  for (const PlayerEvent& e : events) services_.stateSink->emitPlayerEvent(e);
}

void App::emitState() {
  AppLock lock(stateLocks_);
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
  // Under the façade's lock, so the file gets the lines in the order of the
  // screen.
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
  AppLock lock(stateLocks_);
  return resultAndUnlockWithLogs(lock, err, withLogs);
}

// ---- bound operations of the screen state ----

DesktopState App::GetDesktopState() {
  AppLock lock(stateLocks_);
  return desktopStateLocked();
}

DesktopStateResult App::ClearLogs() {
  AppLock lock(stateLocks_);
  logs.clear();
  ++logVersion;
  DesktopState state = desktopStateLocked();
  lock.unlock();
  sendState(state);
  return DesktopStateResult{std::move(state)};
}

LoginSecurityState App::GetLoginSecurityState() {
  return session_.getLoginSecurityState();
}

AccountActionResult App::LoginAccount(const AccountLoginInput& input) {
  return session_.login(input);
}

AccountActionResult App::LogoutAccount() {
  return session_.logout();
}

AccountActionResult App::RefreshAccountSubscription() {
  return session_.refreshSubscription();
}

SlotActionResult App::StartSlot(std::int64_t index, const SlotInput& input) {
  return runner_.startSlot(index, true, false, input);
}

SlotActionResult App::StopSlot(std::int64_t index) {
  return runner_.stopSlot(index);
}

SlotActionResult App::BlockAddress(std::int64_t index, const std::string& entry) {
  return runner_.changeBlockList(index, entry, true);
}

SlotActionResult App::UnblockAddress(std::int64_t index, const std::string& entry) {
  return runner_.changeBlockList(index, entry, false);
}

SlotActionResult App::CheckReachability(std::int64_t index) {
  return runner_.checkReachability(index);
}

SlotActionResult App::SaveSlotSettings(std::int64_t index, const SlotInput& input) {
  return runner_.saveSlotSettings(index, input);
}

SlotActionResult App::SaveSlotName(std::int64_t index, const std::string& name) {
  return runner_.saveSlotName(index, name);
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
