// The headless host's output: every new line of the state's log (the lines
// the window shows) as one line of text, and a line with the public address
// whenever a slot becomes published, and a line per player who joins or
// leaves. Written for a journal, so each line is whole and flushed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "app/services.h"

namespace quorvel::host_cli {

class StatusLineSink final : public app::StateSink {
 public:
  // Receives each line without its newline.
  using Writer = std::function<void(const std::string& line)>;
  explicit StatusLineSink(Writer write);
  // Lines to standard output, each flushed.
  static std::shared_ptr<StatusLineSink> toStdout();

  // States may arrive out of order (each thread that changed the state sends
  // its own snapshot); one older than the newest seen is skipped, and a newer
  // one carries every log line in between.
  void emitDesktopState(const app::DesktopState& state) override;
  // "slot 1 player joined: tcp 203.0.113.7:40001" and the like
  // (player_text.h). Players still listed when their slot stops being
  // published get their "left" line then, with "publication_ended".
  void emitPlayerEvent(const app::PlayerEvent& event) override;

  // The most players remembered per slot for those lines.
  static constexpr std::size_t MaxRememberedPlayers = 4096;

 private:
  // A player as its join line named it.
  using PlayerKey = std::tuple<std::string, std::string, std::int64_t, std::int64_t>;
  static PlayerKey keyOf(const app::PlayerState& p) { return {p.Protocol, p.Address, p.Port, p.SinceUnixMs}; }

  Writer write_;
  std::mutex mu_;
  std::uint64_t logVersion_ = 0;
  std::vector<bool> published_;
  // Per slot: the players that joined and have not left.
  std::vector<std::map<PlayerKey, app::PlayerState>> present_;
};

// Hands every state to each of several sinks, in order.
class FanOutSink final : public app::StateSink {
 public:
  explicit FanOutSink(std::vector<std::shared_ptr<app::StateSink>> sinks) : sinks_(std::move(sinks)) {}
  void emitDesktopState(const app::DesktopState& state) override {
    for (const auto& s : sinks_) s->emitDesktopState(state);
  }
  void emitPlayerEvent(const app::PlayerEvent& event) override {
    for (const auto& s : sinks_) s->emitPlayerEvent(event);
  }

 private:
  const std::vector<std::shared_ptr<app::StateSink>> sinks_;
};

}  // namespace quorvel::host_cli
