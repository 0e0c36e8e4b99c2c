// The headless host's output: every new line of the state's log (the lines
// the window shows) as one line of text, and a line with the public address
// whenever a slot becomes published, and a line per player who joins or
// leaves. Written for a journal, so each line is whole and flushed at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
  // (player_text.h).
  void emitPlayerEvent(const app::PlayerEvent& event) override;

 private:
  Writer write_;
  std::mutex mu_;
  std::uint64_t logVersion_ = 0;
  std::vector<bool> published_;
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
