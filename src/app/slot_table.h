// The slots: what the page shows of each one, and beside it everything App
// keeps about that slot while it works (its run, its automatic recovery).
// One record per slot index, so removing a slot removes all of it at once.
// Guarded by App's lock like the rest of the screen state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/players.h"
#include "app/services.h"
#include "app/state.h"
#include "base/context.h"
#include "base/timefmt.h"

namespace quorvel::relayclient {
class PlayerGate;
}  // namespace quorvel::relayclient

namespace quorvel::app {

// One publication of one slot.
struct slotRun {
  std::uint64_t id = 0;
  CancelFunc cancel;         // ends the run's Serve
  bool stopping = false;     // a stop was requested
  bool silentLogs = false;   // writes no lines about start, publication or failure
  bool autoRecover = false;  // started by automatic recovery
  SystemTime publishedAt{};  // zero until the publication came up
  std::shared_ptr<Timer> freePlanAutoStopTimer;
  // Ends with the run (stop, shutdown, a newer run): the checks of the
  // run's paths run under it.
  Context ctx;

  // --- the players of the run ---
  // What the session reads: the block list and the self-test's probe.
  std::shared_ptr<relayclient::PlayerGate> gate;
  // Held across one self-test (arm, test, disarm), so that two tests of the
  // run never arm the gate over each other.
  std::shared_ptr<std::mutex> probeMu = std::make_shared<std::mutex>();
  // The wall clock and the monotonic clock at the start, so that traffic
  // events read one clock only.
  SystemTime startedWall{};
  TimerService::Clock::time_point startedSteady{};
  PlayerTable players;
  BlockedLogLimiter blockedLogs;
  bool udpSourceUnknownLogged = false;
  // The local server as the run's own connections find it.
  int localFailuresInRow = 0;
  bool localRefusedLogged = false;
  bool localAllFailingLogged = false;
  bool localUDPLogged = false;
  // The slot's LocalCheck says the local TCP server is not there: the next
  // success clears it.
  bool localTCPNoted = false;
  // The registered public address, and the self-test: each test takes a
  // new round; a result of an older round is dropped.
  std::string publicHost;
  std::int64_t publicPort = 0;
  std::uint64_t reachabilityRound = 0;
  bool probeSeen = false;  // the current round's probe came in

  // The wall time in Unix milliseconds at monotonic time `t`.
  std::int64_t unixMsAt(TimerService::Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>((startedWall + (t - startedSteady)).time_since_epoch())
        .count();
  }
};

// The automatic recovery of one slot. While it is waiting or attempting, the
// slot shows "connecting".
struct slotRecovery {
  enum class Phase {
    none,        // no recovery
    waiting,     // the timer of the next attempt is pending
    attempting,  // an attempt's start is under way (refresh, token, driver)
  };
  Phase phase = Phase::none;
  // Names the current waiting or attempting phase; handed out anew by every
  // schedule, so an attempt that finds another value (or no recovery) knows
  // that somebody stopped or started the slot meanwhile, and gives way.
  std::uint64_t generation = 0;
  std::shared_ptr<Timer> timer;  // while waiting
  bool logs = false;             // the pending attempt writes log lines
  int tries = 0;                 // attempts scheduled since the slot last came up
};

struct slotRecord {
  SlotState state;
  std::shared_ptr<slotRun> run;  // the current run, if any
  slotRecovery recovery;
};

class SlotTable {
 public:
  std::size_t size() const { return records_.size(); }
  bool contains(std::int64_t index) const { return index >= 0 && index < static_cast<std::int64_t>(records_.size()); }

  // The screen state of slot i (which must exist).
  SlotState& operator[](std::size_t i) { return records_[i].state; }
  const SlotState& operator[](std::size_t i) const { return records_[i].state; }
  slotRecord& record(std::size_t i) { return records_[i]; }
  const slotRecord& record(std::size_t i) const { return records_[i]; }
  // The current run of slot `index`, or null (also when no such slot).
  slotRun* run(std::int64_t index) const {
    return contains(index) ? records_[static_cast<std::size_t>(index)].run.get() : nullptr;
  }

  // The screen states, each with the players of its run (none while the
  // run is being stopped).
  std::vector<SlotState> states() const {
    std::vector<SlotState> out;
    out.reserve(records_.size());
    for (const auto& r : records_) {
      out.push_back(r.state);
      if (r.run && !r.run->stopping) out.back().Players = r.run->players.list();
    }
    return out;
  }
  void push_back(SlotState s) { records_.push_back(slotRecord{std::move(s), nullptr, {}}); }
  // Cuts the list to `count` slots and hands back the removed records, in
  // slot order: ending their runs and timers is the caller's part.
  std::vector<slotRecord> cut(std::size_t count) {
    std::vector<slotRecord> removed;
    if (count >= records_.size()) return removed;
    removed.assign(std::make_move_iterator(records_.begin() + static_cast<std::ptrdiff_t>(count)),
                   std::make_move_iterator(records_.end()));
    records_.resize(count);
    return removed;
  }

 private:
  std::vector<slotRecord> records_;
};

}  // namespace quorvel::app
