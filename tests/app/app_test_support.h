// Test access to the fields and internal operations of App and its two
// parts, and fakes of the services App is given.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "accountclient/records.h"
#include "app/app.h"
#include "app_logs/log_files.h"
#include "app_persistence/data_dir.h"
#include "app_persistence/temp_env.h"
#include "clientcore/client.h"

namespace quorvel::app {

class AppTestAccess {
 public:
  explicit AppTestAccess(App& app) : a_(app) {}

  // The state lock's three locks: `AppLock lock(access.mu())` takes them all.
  StateLocks mu() { return a_.stateLocks_; }
  // The two parts, for their own operations (…Locked ones under mu()).
  SlotRunner& runner() { return a_.runner_; }
  AccountSession& session() { return a_.session_; }
  AccountState& account() { return a_.session_.account; }
  std::string& publicHost() { return a_.session_.publicHost; }
  std::vector<std::int64_t>& fixedPorts() { return a_.session_.fixedPorts; }
  SlotTable& slots() { return a_.runner_.slots; }
  // Replaces the slot list by fresh slots (no runs, no recovery).
  void setSlots(const std::vector<SlotState>& states) {
    (void)slots().cut(0);
    for (const auto& s : states) slots().push_back(s);
  }
  std::shared_ptr<slotRun>& run(int index) { return slots().record(static_cast<size_t>(index)).run; }
  slotRecovery& recovery(int index) { return slots().record(static_cast<size_t>(index)).recovery; }
  // Under the lock: the id of the slot's current run, 0 for none.
  std::uint64_t runID(int index) {
    AppLock l(a_.stateLocks_);
    slotRun* r = slots().run(index);
    return r ? r->id : 0;
  }
  // Under the lock: whether any slot has a recovery waiting or attempting.
  bool anyRecovery() {
    AppLock l(a_.stateLocks_);
    for (size_t i = 0; i < slots().size(); ++i) {
      if (slots().record(i).recovery.phase != slotRecovery::Phase::none) return true;
    }
    return false;
  }
  std::vector<app_persistence::slotSettings>& savedSlots() { return a_.savedSlots; }
  std::uint64_t logVersion() { return a_.logVersion; }
  bool hasContext() { return a_.hostContext().has_value(); }
  std::uint64_t nextRunID() { return a_.runner_.nextRunID; }
  cachedRelayToken relayToken() {
    std::lock_guard<std::mutex> g(a_.session_.relayTokenMu);
    return a_.session_.relayToken;
  }
  bool waitTasksIdle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return a_.tasks_.waitIdle(timeout);
  }
  void handleClientEvent(int index, std::uint64_t runID, const clientcore::Event& e) {
    a_.runner_.handleClientEvent(index, runID, e);
  }
  bool applySubscriptionLocked(const accountclient::SubscriptionResponse& s) {
    return a_.session_.applySubscriptionLocked(s);
  }
  std::shared_ptr<accountclient::Client> accountClient() {
    AppLock l(a_.stateLocks_);
    return a_.session_.accountClient;
  }
  void finishSlotRun(int index, std::uint64_t id, const Context& c, const std::optional<Err>& e) {
    auto end = a_.runner_.finishSlotRun(index, id, c, e);
    if (end.changed) a_.sendState(end.state);
  }

  void runLocalCheck(int index, std::uint64_t runID, const std::string& host, std::int64_t port, bool tcp, bool udp) {
    a_.runner_.runLocalCheck(index, runID, Context::background(), host, port, tcp, udp);
  }

  DesktopState desktopStateLocked() { return a_.desktopStateLocked(); }
  void emitState() { a_.emitState(); }
  void addLogLocked(const std::string& m) { a_.addLogLocked(m); }
  SlotActionResult resultLockedWithLogs(const std::optional<Err>& e, bool logs) {
    return a_.resultLockedWithLogs(e, logs);
  }
  SlotActionResult resultAndUnlockWithLogs(AppLock& l, const std::optional<Err>& e, bool logs) {
    return a_.resultAndUnlockWithLogs(l, e, logs);
  }
  SlotActionResult slotErrorResult(const std::optional<Err>& e, bool logs) { return a_.slotErrorResult(e, logs); }
  Status loadPersistedSettings() { return a_.loadPersistedSettings(); }
  Status savePersistedSettingsLocked() { return a_.savePersistedSettingsLocked(); }
  void applySavedSlotsLocked() { a_.applySavedSlotsLocked(); }

 private:
  App& a_;
};

// Records every state event; counts events sent while the sending thread
// held any of App's state locks.
class FakeSink : public StateSink {
 public:
  void watch(App* app) { app_ = app; }
  void emitDesktopState(const DesktopState& state) override {
    if (app_ != nullptr && AppTestAccess(*app_).mu().heldByCurrentThread()) ++sentUnderLock;
    std::lock_guard<std::mutex> g(m_);
    states_.push_back(state);
  }
  void emitPlayerEvent(const PlayerEvent& event) override {
    if (app_ != nullptr && AppTestAccess(*app_).mu().heldByCurrentThread()) ++sentUnderLock;
    std::lock_guard<std::mutex> g(m_);
    players_.push_back(event);
  }
  std::vector<PlayerEvent> playerEvents() {
    std::lock_guard<std::mutex> g(m_);
    return players_;
  }
  std::vector<DesktopState> states() {
    std::lock_guard<std::mutex> g(m_);
    return states_;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return states_.size();
  }
  std::atomic<int> sentUnderLock{0};

 private:
  std::atomic<App*> app_{nullptr};
  std::mutex m_;
  std::vector<DesktopState> states_;
  std::vector<PlayerEvent> players_;
};

class FakePlatform : public PlatformServices {
 public:
  Status openFolder(const std::filesystem::path& dir) override {
    std::lock_guard<std::mutex> g(m_);
    // Recorded before the failure check, so a refused open counts too: one success and one refusal
    // leave two entries.
    opened_.push_back(dir);
    if (failOpen) return fail("cannot start the file manager");
    return {};
  }
  std::vector<std::filesystem::path> opened() {
    std::lock_guard<std::mutex> g(m_);
    return opened_;
  }
  // Atomic, so a test can switch failures on while App may be calling from another thread.
  std::atomic<bool> failOpen{false};

 private:
  std::mutex m_;
  std::vector<std::filesystem::path> opened_;
};

// Stands in for the local server check and the reachability self-test.
// By default both find nothing to say (nothing checked, nothing tested), so
// that runs log and show exactly what they did before the checks existed.
class FakeNetChecks : public NetChecks {
 public:
  struct ReachCall {
    std::string host;
    std::int64_t port = 0;
    bool tcp = false;
    bool udp = false;
    std::string nonce;
  };

  netcheck::LocalFinding probeLocalServer(const Context&, const std::string& host, std::int64_t port, bool tcp,
                                          bool udp, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> g(m_);
    localCalls_.push_back(host + ":" + std::to_string(port) + (tcp ? " tcp" : "") + (udp ? " udp" : ""));
    return local;
  }
  netcheck::Reachability testReachability(const Context& ctx, const std::string& host, std::int64_t port, bool tcp,
                                          bool udp, const std::string& nonce, std::chrono::milliseconds) override {
    std::function<void(const Context&)> hook;
    {
      std::lock_guard<std::mutex> g(m_);
      reachCalls_.push_back(ReachCall{host, port, tcp, udp, nonce});
      hook = onTest;
    }
    if (hook) hook(ctx);
    std::lock_guard<std::mutex> g(m_);
    return reach;
  }
  std::string newProbeNonce() override {
    std::lock_guard<std::mutex> g(m_);
    return "nonce-" + std::to_string(++nonces_);
  }

  void setLocal(netcheck::LocalFinding f) {
    std::lock_guard<std::mutex> g(m_);
    local = std::move(f);
  }
  void setReach(netcheck::Reachability r) {
    std::lock_guard<std::mutex> g(m_);
    reach = std::move(r);
  }
  // Runs inside each reachability test, on the testing thread.
  void setOnTest(std::function<void(const Context&)> fn) {
    std::lock_guard<std::mutex> g(m_);
    onTest = std::move(fn);
  }
  std::vector<std::string> localCalls() {
    std::lock_guard<std::mutex> g(m_);
    return localCalls_;
  }
  std::vector<ReachCall> reachCalls() {
    std::lock_guard<std::mutex> g(m_);
    return reachCalls_;
  }

 private:
  std::mutex m_;
  netcheck::LocalFinding local;
  netcheck::Reachability reach;
  std::function<void(const Context&)> onTest;
  std::vector<std::string> localCalls_;
  std::vector<ReachCall> reachCalls_;
  int nonces_ = 0;
};

// Every App test runs with its data folder in a fresh temporary folder and
// with the log folder and configuration overrides unset.
class AppTestBase : public ::testing::Test {
 protected:
  // The environment is set while the fixture is constructed, before a test body can create an App
  // that reads it.
  AppTestBase()
      : dataEnv_(app_persistence::DataDirEnvVar, (tmp_ / "data").string()),
        logEnv_(app_logs::LogDirEnvVar, std::nullopt),
        configEnv_("QUORVEL_RELAY_CLIENT_CONFIG", std::nullopt),
        // Without a Secret Service the saved login's key file goes here, never
        // into the user's own state folder.
        stateEnv_("XDG_STATE_HOME", (tmp_ / "state").string()) {}

  std::shared_ptr<App> makeApp() {
    AppServices services;
    services.stateSink = sink_;
    services.platform = platform_;
    services.netChecks = netChecks_;
    auto app = NewApp(services);
    sink_->watch(app.get());
    return app;
  }
  std::filesystem::path dataDir() const { return tmp_ / "data"; }

  testing::TempDir tmp_;
  testing::ScopedEnv dataEnv_, logEnv_, configEnv_, stateEnv_;
  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
  std::shared_ptr<FakePlatform> platform_ = std::make_shared<FakePlatform>();
  std::shared_ptr<FakeNetChecks> netChecks_ = std::make_shared<FakeNetChecks>();
};

}  // namespace quorvel::app
