// SlotRunner: the players of a publication run: block-list changes while
// published, the players table built from the driver's events, what the
// run's own local connections say about the local server, the local server
// check at the start, and the reachability self-test.
#include <utility>

#include "app/app.h"
#include "app/players.h"
#include "clientcore/client.h"
#include "clientcore/error.h"
#include "protocol/mode.h"
#include "relayclient/player_gate.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

// Windows retries a refused connect for about two seconds before it gives
// up; the look runs beside the publication, so it can afford to wait that
// out and say "refused" rather than "no answer".
constexpr std::chrono::milliseconds LocalCheckTimeout = 4s;
// Passed to testReachability by runReachability, which holds the run's probeMu meanwhile, so a
// longer timeout also makes a second test of the same run wait longer.
constexpr std::chrono::milliseconds ReachabilityTimeout = 3s;
// Local connections that failed one after another before the "all fail"
// line.
constexpr int LocalFailuresBeforeNotice = 3;

// Indexes count from 0 but users see them from 1: index 0 gives "公開番号1: ".
std::string slotPrefix(int index) {
  return "公開番号" + std::to_string(index + 1) + ": ";
}

// The host a slot's runs connect to.
constexpr const char* LocalHost = "127.0.0.1";

std::string localRefusedText(const std::string& hostPort) {
  return "ローカルサーバー(" + hostPort +
         ")に接続できません。ゲームサーバーが起動しているか、ポート番号が正しいか確認してください。";
}

std::string localUDPText(std::int64_t port) {
  return "ローカルのUDPポート" + std::to_string(port) +
         "で応答するサーバーがありません。ゲームサーバーが起動しているか確認してください。";
}

std::string otherFamilyText(const std::string& other, const std::string& host) {
  return "ローカルサーバーは " + shownText(other) + " だけで待ち受けています。" + host +
         " でも待ち受けるように設定してください。";
}

constexpr const char* LocalAllFailingText =
    "プレイヤーが接続していますが、ローカルサーバーへの接続がすべて失敗しています。";

std::string hostPort(const std::string& host, std::int64_t port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Where the way to the public address broke, as shown to the user.
std::string stageText(const netcheck::ProtocolOutcome& o, bool probeSeen) {
  std::string text;
  switch (o.stage) {
    case netcheck::PathStage::Resolve:
      text = "公開ホスト名を解決できません";
      break;
    case netcheck::PathStage::Connect:
      text = "公開アドレスへの接続が拒否されました";
      break;
    case netcheck::PathStage::Timeout:
      text = "公開アドレスから応答がありません";
      break;
    case netcheck::PathStage::NoAnswer:
      // The same missing answer has two meanings: if the probe was seen at this publication, the
      // way in works and the reply was lost; if not, the probe got no further than the relay.
      text = probeSeen ? "この公開には届きましたが、応答が戻りませんでした"
                       : "中継サーバーには届きましたが、この公開に届きませんでした";
      break;
    case netcheck::PathStage::WrongPeer:
      text = "公開アドレスで別のサーバーが応答しました";
      break;
    case netcheck::PathStage::None:
      text = "到達確認を完了できませんでした";
      break;
  }
  if (!o.detail.empty()) text += "（" + shownText(o.detail) + "）";
  return text + "。";
}

// Reports just the protocols that were tested and failed, and names them only when both were
// tested. With TCP fine and UDP timed out the text starts with "UDP: "; in a UDP-only test the
// same failure has no prefix.
std::string reachabilityDetail(const netcheck::Reachability& r, bool probeSeen) {
  const bool both = r.tcp.tested && r.udp.tested;
  std::string out;
  for (const auto& [name, o] : {std::pair{"TCP", &r.tcp}, std::pair{"UDP", &r.udp}}) {
    if (!o->tested || o->ok) continue;
    if (!out.empty()) out += " ";
    if (both) out += std::string(name) + ": ";
    out += stageText(*o, probeSeen);
  }
  return out;
}

Err slotNotPublished() {
  return clientcore::makeError("slot_not_published", "公開中の公開番号ではありません。");
}

}  // namespace

// ---- block list ----

SlotActionResult SlotRunner::changeBlockList(std::int64_t index64, const std::string& entry, bool block) {
  // Taken before the state lock and held until the return, past the point where the state lock is
  // released. Code that needs both must take them in this order, or two threads could wait for
  // each other.
  std::lock_guard<std::mutex> order(blockListMu_);
  AppLock lock(app_.stateLocks_);
  if (auto st = validateSlotIndex(index64); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), true);
  const int index = static_cast<int>(index64);
  auto range = protocol::ParseAddressRange(entry);
  if (!range) {
    return app_.resultAndUnlockWithLogs(
        lock,
        clientcore::makeError("bad_block_entry",
                              "「" + shownText(entry) + "」はIPアドレスまたはCIDR範囲ではありません。"),
        true);
  }
  SlotState& slot = slots[static_cast<size_t>(index)];
  // Works on a list built from the slot's text; the slot itself is written only once the change is
  // accepted, so the refusals below leave it untouched.
  protocol::BlockList list = readBlockList(slot.BlockList);
  if (block) {
    // The result has two levels: no value means the list is full, and a value of false means the
    // range was there before.
    auto added = list.add(*range);
    if (!added) {
      return app_.resultAndUnlockWithLogs(
          lock,
          clientcore::makeError("block_list_full",
                                "ブロックリストは" + std::to_string(protocol::MaxBlockListEntries) + "件までです。"),
          true);
    }
    // Listed already: nothing changes.
    if (!*added) return SlotActionResult{app_.desktopStateLocked(), {}, {}};
  } else if (!list.remove(*range)) {
    return app_.resultAndUnlockWithLogs(
        lock,
        clientcore::makeError("block_entry_not_found", "「" + shownText(entry) + "」はブロックリストにありません。"),
        true);
  }
  slot.BlockList = list.entries();
  app_.addLogLocked(slotPrefix(index) + range->text() +
                    (block ? " をブロックしました。" : " のブロックを解除しました。"));
  // The shared pointer is copied under the lock so that the gate outlives a run that ends after
  // the unlock. Without a run it stays empty and only the slot's list changes.
  std::shared_ptr<relayclient::PlayerGate> gate;
  if (slotRun* run = slots.run(index)) gate = run->gate;
  std::optional<Err> saveErr;
  // A failed save keeps the new list in memory and in force.
  if (auto st = app_.savePersistedSettingsLocked(); !st) {
    saveErr = clientcore::makeError("settings_save_failed", "ローカル設定を保存できませんでした。");
  }
  SlotActionResult result = app_.resultLockedWithLogs(saveErr, true);
  lock.unlock();
  // The gate's listener only posts to the session; the order of changes is
  // kept by blockListMu_.
  if (gate) gate->setBlockList(std::move(list));
  // Sent even when the save failed, since the list in memory has changed; the result then carries
  // both the new state and the save error.
  app_.sendState(result.State);
  return result;
}

// ---- players from the driver's events ----

bool SlotRunner::playerConnectionLocked(int index, slotRun& run, const clientcore::Event& event,
                                        std::vector<PlayerEvent>& out) {
  // The return value says whether the shown state changed, and joins and leaves are appended to
  // `out` for the caller. Events of any other protocol change nothing.
  const bool udp = event.Protocol == "udp";
  if (!udp && event.Protocol != "tcp") return false;
  // The protocol is part of the key, so a TCP stream and a UDP session with the same relay and
  // stream numbers count as two players.
  const PlayerTable::Key key{udp, event.RelayID, event.StreamID};
  if (event.Kind == clientcore::EventConnectionOpened) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(app_.services_.now().time_since_epoch()).count();
    auto joined = run.players.join(key, event.SourceAddress, event.SourcePort, now);
    // No player comes back for a known key or a full table; the connection is then simply not
    // listed, and its later close finds nothing to remove.
    if (!joined) return false;
    out.push_back(PlayerEvent{index, true, std::move(*joined), {}});
    return true;
  }
  // Any kind other than "opened" ends up here and removes the player, so the caller must pass
  // nothing but opens and closes. `changed` is kept apart from the leave because a local success
  // can clear the slot's notice even when the player was not listed.
  bool changed = false;
  // The local server closed a stream it had accepted: it is there.
  if (!udp && event.Reason == "local_tcp_closed") changed = localSuccessLocked(index, run);
  auto left = run.players.leave(key);
  if (!left) return changed;
  out.push_back(PlayerEvent{index, false, std::move(*left), event.Reason});
  return true;
}

// Turns failed local connections into notices on the slot and returns whether one was set. Flags
// on the run hold back repeats, so a player who keeps retrying does not fill the log.
bool SlotRunner::localFailureLocked(int index, slotRun& run, const clientcore::Event& event) {
  SlotState& slot = slots[static_cast<size_t>(index)];
  const bool refused = event.Reason == "connection_refused";
  if (event.Code == "local_udp_read_failed") {
    // For UDP only a refusal shows that no server listens; other read errors are passed over.
    // localSuccessLocked does not reset this flag, so TCP successes do not make the UDP notice
    // appear again.
    if (!refused || run.localUDPLogged) return false;
    run.localUDPLogged = true;
    slot.LocalCheck = localUDPText(slot.LocalPort);
    app_.addLogLocked(slotPrefix(index) + slot.LocalCheck);
    return true;
  }
  if (event.Code != "local_tcp_unavailable") return false;
  bool changed = false;
  // The first refusal is reported at once, without waiting for the count below.
  if (refused && !run.localRefusedLogged) {
    run.localRefusedLogged = true;
    run.localTCPNoted = true;
    slot.LocalCheck = localRefusedText(hostPort(LocalHost, slot.LocalPort));
    app_.addLogLocked(slotPrefix(index) + slot.LocalCheck);
    changed = true;
  }
  // The increment stands first in the condition so that every TCP failure is counted, whatever its
  // reason and whether or not the notice was given. Three refusals in a row set the refused text
  // at the first and replace it with the "all fail" text at the third; a fourth changes nothing.
  if (++run.localFailuresInRow >= LocalFailuresBeforeNotice && !run.localAllFailingLogged) {
    run.localAllFailingLogged = true;
    run.localTCPNoted = true;
    slot.LocalCheck = LocalAllFailingText;
    app_.addLogLocked(slotPrefix(index) + slot.LocalCheck);
    changed = true;
  }
  return changed;
}

// Ends a series of TCP failures. The reset flags let a later outage be reported anew, and the
// return value is true only when a shown notice was removed.
bool SlotRunner::localSuccessLocked(int index, slotRun& run) {
  // The usual case while the local server is healthy: no failure counted and no notice given, so
  // there is nothing to reset.
  if (run.localFailuresInRow == 0 && !run.localTCPNoted) return false;
  run.localFailuresInRow = 0;
  run.localRefusedLogged = false;
  run.localAllFailingLogged = false;
  // Read and cleared in one step. After one or two failures that were not refusals the count goes
  // back to 0 but no TCP notice had been given, so the slot's text stays.
  const bool noted = std::exchange(run.localTCPNoted, false);
  SlotState& slot = slots[static_cast<size_t>(index)];
  if (!noted || slot.LocalCheck.empty()) return false;
  slot.LocalCheck.clear();
  return true;
}

bool SlotRunner::blockedPlayerLocked(int index, slotRun& run, const clientcore::Event& event,
                                     TimerService::Clock::time_point now) {
  // The empty address is sorted out first, as shouldLog would otherwise remember it and use up one
  // of its places. A false result means no line was added and there is no new state to send.
  if (event.SourceAddress.empty() || !run.blockedLogs.shouldLog(event.SourceAddress, now)) return false;
  app_.addLogLocked(slotPrefix(index) + "ブロック中の " + shownText(event.SourceAddress) +
                    " からの接続を拒否しました。");
  return true;
}

bool SlotRunner::udpSourceUnknownLocked(int index, slotRun& run) {
  SlotState& slot = slots[static_cast<size_t>(index)];
  // Of the PROXY protocol's versions only 2 can describe UDP, so with any other setting there is
  // no header to miss. The flag limits the line to once a run.
  if (slot.ProxyProtocol != ProxyProtocolV2 || run.udpSourceUnknownLogged) return false;
  run.udpSourceUnknownLogged = true;
  slot.UDPProxyUnavailable = true;
  app_.addLogLocked(slotPrefix(index) +
                    "中継サーバーがUDPの送信元を知らせないため、UDPはPROXYヘッダーなしでローカルサーバーに届きます。");
  return true;
}

// ---- the local server check at the start ----

void SlotRunner::runLocalCheck(int index, std::uint64_t runID, const Context& ctx, const std::string& host,
                               std::int64_t port, bool tcp, bool udp) {
  // Runs without the state lock, because the probe may take as long as LocalCheckTimeout and would
  // hold up everything else that needs the state.
  netcheck::LocalFinding found = app_.netChecks_->probeLocalServer(ctx, host, port, tcp, udp, LocalCheckTimeout);
  std::vector<std::string> notes;
  if (found.tcp == netcheck::LocalTCP::Refused) notes.push_back(localRefusedText(hostPort(host, port)));
  if (found.tcp == netcheck::LocalTCP::OtherFamilyOnly || found.udp == netcheck::LocalUDP::OtherFamilyOnly) {
    notes.push_back(otherFamilyText(found.otherAddress, host));
  }
  if (found.udp == netcheck::LocalUDP::Unreachable) notes.push_back(localUDPText(port));
  if (notes.empty()) return;

  AppLock lock(app_.stateLocks_);
  slotRun* run = slots.run(index);
  // The slot may have been stopped or started again during the probe. The id tells the runs apart,
  // so a finding about an earlier run is not shown on its successor.
  if (run == nullptr || run->id != runID || run->stopping) return;
  SlotState& slot = slots[static_cast<size_t>(index)];
  // The run's own connections do not say the same again; their first
  // success clears what the check found of TCP.
  if (found.tcp == netcheck::LocalTCP::Refused) run->localRefusedLogged = true;
  // This flag is what lets localSuccessLocked clear the text later. A finding about UDP alone
  // leaves it unset, since a TCP success proves nothing about a UDP server.
  if (found.tcp == netcheck::LocalTCP::Refused || found.tcp == netcheck::LocalTCP::OtherFamilyOnly) {
    run->localTCPNoted = true;
  }
  std::string joined;
  for (const std::string& n : notes) {
    app_.addLogLocked(slotPrefix(index) + n);
    joined += (joined.empty() ? "" : " ") + n;
  }
  slot.LocalCheck = joined;
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
}

// ---- the reachability self-test ----

std::optional<SlotRunner::reachabilityTest> SlotRunner::beginReachabilityLocked(int index, slotRun& run) {
  // Gathers under the lock all that the test needs, so that runReachability can work without it. A
  // run without a gate, public host or valid port cannot be tested, and its slot is left
  // unchanged.
  if (!run.gate || run.publicHost.empty() || run.publicPort <= 0) return std::nullopt;
  SlotState& slot = slots[static_cast<size_t>(index)];
  auto mode = protocol::ParseProtocolMode(slot.Mode);
  if (!mode) return std::nullopt;
  // Cleared before the slot shows "checking", so that a probe seen in an earlier test does not
  // shape this one's failure text.
  run.probeSeen = false;
  slot.Reachability = ReachabilityChecking;
  slot.ReachabilityDetail.clear();
  // The round is raised for each test begun on the run, which makes the results of earlier tests
  // stale.
  return reachabilityTest{index,
                          run.id,
                          ++run.reachabilityRound,
                          run.ctx,
                          run.gate,
                          run.probeMu,
                          run.publicHost,
                          run.publicPort,
                          protocol::UsesTCP(*mode),
                          protocol::UsesUDP(*mode)};
}

// Call it without the state lock: it blocks for the whole test and then takes that lock itself.
// The result is written to the slot, sent, and returned.
DesktopState SlotRunner::runReachability(const reachabilityTest& test) {
  netcheck::Reachability result;
  {
    // One test of a run at a time. disarmProbe takes no nonce, so a test that finished first could
    // otherwise disarm the probe of one still going on.
    std::lock_guard<std::mutex> one(*test.probeMu);
    const std::string nonce = app_.netChecks_->newProbeNonce();
    // The gate must know the nonce before the first probe is sent, or it could not recognise a
    // probe that arrives quickly.
    test.gate->armProbe(nonce);
    result = app_.netChecks_->testReachability(test.ctx, test.host, test.port, test.tcp, test.udp, nonce,
                                               ReachabilityTimeout);
    test.gate->disarmProbe();
  }
  AppLock lock(app_.stateLocks_);
  slotRun* run = slots.run(test.index);
  // Drops the result if the run has ended, been replaced, or begun a newer test: when round 2
  // starts while round 1 is under way, only round 2 may write to the slot. The state is returned
  // but not sent, as nothing changed.
  if (run == nullptr || run->id != test.runID || run->stopping || run->reachabilityRound != test.round) {
    return app_.desktopStateLocked();
  }
  SlotState& slot = slots[static_cast<size_t>(test.index)];
  const std::string address = app_.addressForSlotLocked(slot);
  if (!result.tcp.tested && !result.udp.tested) {
    // Nothing could be tried (the test was cut short): nothing to say.
    slot.Reachability = ReachabilityUnknown;
    slot.ReachabilityDetail.clear();
  } else if (result.reachable()) {
    slot.Reachability = ReachabilityReachable;
    slot.ReachabilityDetail.clear();
    app_.addLogLocked(slotPrefix(test.index) + address + " は外部から到達できます。");
  } else {
    slot.Reachability = ReachabilityFailed;
    // probeSeen is read from the run under the lock, now that the test is over, not from the copy
    // of the run's data taken at its start.
    slot.ReachabilityDetail = reachabilityDetail(result, run->probeSeen);
    app_.addLogLocked(slotPrefix(test.index) + address + " への到達確認に失敗しました。" + slot.ReachabilityDetail);
  }
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
  return state;
}

// Takes the result of beginReachabilityLocked directly: none means there is nothing to test. The
// test is moved into the task, so it does not depend on the caller's variables.
void SlotRunner::spawnReachability(std::optional<reachabilityTest> test) {
  if (!test) return;
  (void)app_.tasks_.spawn([this, t = std::move(*test)] { (void)runReachability(t); });
}

// Sends the "checking" state first and then tests on the calling thread, so the call returns only
// when the outcome is known.
SlotActionResult SlotRunner::checkReachability(std::int64_t index64) {
  AppLock lock(app_.stateLocks_);
  if (auto st = validateSlotIndex(index64); !st) return app_.resultAndUnlockWithLogs(lock, st.error(), true);
  const int index = static_cast<int>(index64);
  slotRun* run = slots.run(index);
  if (run == nullptr || run->stopping || !slots[static_cast<size_t>(index)].Published) {
    return app_.resultAndUnlockWithLogs(lock, slotNotPublished(), true);
  }
  std::optional<reachabilityTest> test = beginReachabilityLocked(index, *run);
  if (!test) return app_.resultAndUnlockWithLogs(lock, slotNotPublished(), true);
  DesktopState checking = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(checking);
  // A publication that cannot be reached is not a failed action: the outcome stands in the slot's
  // state, and the error fields stay empty.
  return SlotActionResult{runReachability(*test), {}, {}};
}

}  // namespace quorvel::app
