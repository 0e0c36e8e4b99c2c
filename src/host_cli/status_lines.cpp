#include "host_cli/status_lines.h"

#include <algorithm>
#include <cstdio>

#include "host_cli/player_text.h"

namespace quorvel::host_cli {

StatusLineSink::StatusLineSink(Writer write) : write_(std::move(write)) {}

std::shared_ptr<StatusLineSink> StatusLineSink::toStdout() {
  return std::make_shared<StatusLineSink>([](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
}

void StatusLineSink::emitDesktopState(const app::DesktopState& state) {
  std::lock_guard<std::mutex> g(mu_);
  if (state.LogVersion < logVersion_) return;
  // Log entries are newest first; each new one advanced the version by one
  // (clearing the log advances it too, and leaves fewer entries).
  const std::uint64_t added = state.LogVersion - logVersion_;
  const std::size_t fresh = static_cast<std::size_t>(std::min<std::uint64_t>(added, state.Logs.size()));
  for (std::size_t i = fresh; i-- > 0;) {
    const app::LogEntry& e = state.Logs[i];
    write_(e.Time + " " + e.Message);
  }
  logVersion_ = state.LogVersion;

  published_.resize(state.Slots.size(), false);
  for (std::size_t i = 0; i < state.Slots.size(); ++i) {
    const app::SlotState& s = state.Slots[i];
    if (s.Published && !published_[i]) {
      write_("slot " + std::to_string(i + 1) + " published at " + s.PublicAddress);
    }
    if (i < present_.size()) {
      // Keep the players' bytes as current as the state shows them.
      for (const auto& p : s.Players) {
        auto it = present_[i].find(keyOf(p));
        if (it != present_[i].end()) it->second = p;
      }
    }
    if (!s.Published && published_[i] && i < present_.size()) {
      // The run ended with its players: each leaves with it.
      for (const auto& [key, player] : present_[i]) {
        write_(playerEventLine(app::PlayerEvent{
            .Slot = static_cast<int>(i), .Joined = false, .Player = player, .Reason = "publication_ended"}));
      }
      present_[i].clear();
    }
    published_[i] = s.Published;
  }
}

void StatusLineSink::emitPlayerEvent(const app::PlayerEvent& event) {
  const std::string line = playerEventLine(event);
  // The same lock as the state's lines: lines of two threads never interleave.
  std::lock_guard<std::mutex> g(mu_);
  write_(line);
  if (event.Slot < 0) return;
  const auto slot = static_cast<std::size_t>(event.Slot);
  if (present_.size() <= slot) present_.resize(slot + 1);
  auto& players = present_[slot];
  if (!event.Joined) {
    players.erase(keyOf(event.Player));
  } else if (players.size() < MaxRememberedPlayers) {
    players.emplace(keyOf(event.Player), event.Player);
  }
}

}  // namespace quorvel::host_cli
