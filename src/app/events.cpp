// SlotRunner: events of a serving run: the publication coming up, traffic, relay errors;
// state pushes caused by traffic are held to one a second.
#include <algorithm>
#include <array>
#include <string_view>

#include "app/app.h"
#include "app/messages.h"
#include "clientcore/client.h"

namespace quorvel::app {

namespace {

using namespace std::chrono_literals;

constexpr TimerService::Clock::duration TrafficEmitInterval = 1s;

// Failures of single local connections, and token renewals the session
// retries itself: nothing to show.
constexpr std::array<std::string_view, 9> IgnoredErrorCodes = {
    "unknown_tcp_stream",    "reauth_token_failed",   "reauth_token_unavailable",
    "local_tcp_read_failed", "local_tcp_unavailable", "local_tcp_write_failed",
    "local_udp_read_failed", "local_udp_unavailable", "local_udp_write_failed",
};

bool ignoredCode(const std::string& code) {
  return std::find(IgnoredErrorCodes.begin(), IgnoredErrorCodes.end(), code) != IgnoredErrorCodes.end();
}

}  // namespace

void SlotRunner::handleClientEvent(int index, std::uint64_t runID, const clientcore::Event& event) {
  AppLock lock(app_.stateLocks_);
  // A run that was replaced (republishing, a newer start), taken away or
  // stopped may still report while it winds down; the slot is no longer its
  // own, so a late "relay_started" must not show it published.
  slotRun* run = slots.run(index);
  if (run == nullptr || run->id != runID || run->stopping) return;
  SlotState& slot = slots[static_cast<size_t>(index)];
  bool send = false;
  std::vector<PlayerEvent> players;
  std::optional<reachabilityTest> test;
  if (event.Kind == clientcore::EventRelayStarted) {
    cancelAutoRecoverLocked(index);
    const bool silent = run->silentLogs;
    run->publishedAt = app_.services_.now();
    reconcileFreePlanAutoStopTimerLocked(index, run);
    slot.Connecting = false;
    slot.Published = true;
    if (slot.PortKind == PortKindRandom) slot.RandomPort = event.Relay.PublicPort;
    if (!event.Relay.PublicHost.empty()) app_.session_.setPublicHostLocked(event.Relay.PublicHost);
    connectionState = ConnectionPublished;
    if (!silent)
      app_.addLogLocked("公開番号" + std::to_string(index + 1) + " " + app_.addressForSlotLocked(slot) +
                        " を公開しました。");
    run->publicHost = app_.session_.publicHostLocked();
    run->publicPort = event.Relay.PublicPort;
    test = beginReachabilityLocked(index, *run);
    send = true;
  } else if (event.Kind == clientcore::EventTransfer || event.Kind == clientcore::EventDrop) {
    const bool udp = event.Protocol == "udp";
    const auto now = app_.timers_->now();
    if (event.Kind == clientcore::EventTransfer) {
      bool toLocal = false;
      if (event.Direction == "local_to_relay") {
        slot.BytesSent += event.Bytes;
        if (udp) {
          ++slot.UDPSent;
        } else if (run->localFailuresInRow != 0 || run->localTCPNoted) {
          // The local server answered a player: it is there.
          (void)localSuccessLocked(index, *run);
        }
      } else if (event.Direction == "relay_to_local") {
        slot.BytesReceived += event.Bytes;
        if (udp) ++slot.UDPReceived;
        toLocal = true;
      }
      (void)run->players.addBytes(PlayerTable::Key{udp, event.RelayID, event.StreamID}, toLocal, event.Bytes,
                                  run->unixMsAt(now));
    } else if (udp) {
      ++slot.UDPDropped;
      slot.UDPDroppedBytes += event.Bytes;
    }
    send = shouldEmitTrafficStateLocked(now);
  } else if (event.Kind == clientcore::EventError) {
    // Failures of the run's own local connections are no relay errors;
    // some say that the local server is not there.
    bool changed = localFailureLocked(index, *run, event);
    if (event.Code == "local_tcp_unavailable" && (event.RelayID != 0 || event.StreamID != 0)) {
      // The stream never reached the local server: its player is gone.
      clientcore::Event closed{.Kind = clientcore::EventConnectionClosed,
                               .Protocol = "tcp",
                               .Reason = event.Code,
                               .RelayID = event.RelayID,
                               .StreamID = event.StreamID};
      if (playerConnectionLocked(index, *run, closed, players)) changed = true;
    }
    if (ignoredCode(event.Code)) {
      if (!changed) return;
    } else if (std::string text = publicRelayErrorText(event.Code, event.Message); !text.empty()) {
      app_.addLogLocked("公開番号" + std::to_string(index + 1) + " で中継エラーが発生しました。" + text);
    }
    send = true;
  } else if (event.Kind == clientcore::EventConnectionOpened || event.Kind == clientcore::EventConnectionClosed) {
    // Joins and leaves share the traffic throttle.
    if (!playerConnectionLocked(index, *run, event, players)) return;
    send = shouldEmitTrafficStateLocked(app_.timers_->now());
  } else if (event.Kind == clientcore::EventBlocked) {
    if (!blockedPlayerLocked(index, *run, event, app_.timers_->now())) return;
    send = true;
  } else if (event.Kind == clientcore::EventProbe) {
    run->probeSeen = true;
    return;
  } else if (event.Kind == clientcore::EventStatus && event.Reason == "udp_source_unknown") {
    if (!udpSourceUnknownLocked(index, *run)) return;
    send = true;
  } else {
    send = true;
  }
  if (!send && players.empty()) return;
  DesktopState state;
  if (send) state = app_.desktopStateLocked();
  lock.unlock();
  if (send) app_.sendState(state);
  app_.sendPlayerEvents(players);
  spawnReachability(std::move(test));
}

bool SlotRunner::shouldEmitTrafficStateLocked(TimerService::Clock::time_point now) {
  const bool seen = lastTrafficEmit.time_since_epoch().count() != 0;
  if (seen && now - lastTrafficEmit < TrafficEmitInterval) {
    scheduleTrafficEmitLocked(TrafficEmitInterval - (now - lastTrafficEmit));
    return false;
  }
  lastTrafficEmit = now;
  stopTrafficEmitTimerLocked();
  return true;
}

void SlotRunner::scheduleTrafficEmitLocked(TimerService::Clock::duration delay) {
  if (delay < 1ns || trafficEmitTimer) return;
  trafficEmitTimer = app_.timers_->afterFunc(delay, [this] { emitTrafficStateFromTimer(); });
}

void SlotRunner::emitTrafficStateFromTimer() {
  AppLock lock(app_.stateLocks_);
  trafficEmitTimer.reset();
  lastTrafficEmit = app_.timers_->now();
  DesktopState state = app_.desktopStateLocked();
  lock.unlock();
  app_.sendState(state);
}

void SlotRunner::stopTrafficEmitTimerLocked() {
  if (!trafficEmitTimer) return;
  trafficEmitTimer->stop();
  trafficEmitTimer.reset();
}

}  // namespace quorvel::app
