// The slots: what the page shows of each one, and beside it everything App
// keeps about that slot while it works (its run, its automatic recovery).
// One record per slot index, so removing a slot removes all of it at once.
// Guarded by App's lock like the rest of the screen state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/services.h"
#include "app/state.h"
#include "base/context.h"
#include "base/timefmt.h"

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

  std::vector<SlotState> states() const {
    std::vector<SlotState> out;
    out.reserve(records_.size());
    for (const auto& r : records_) out.push_back(r.state);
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
