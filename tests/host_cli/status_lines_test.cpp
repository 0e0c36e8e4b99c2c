// The headless host's lines: each log entry once, oldest first, also when
// states arrive late or skip versions; one address line per publication.
#include "host_cli/status_lines.h"

#include <gtest/gtest.h>

#include "host_cli/player_text.h"

namespace quorvel::host_cli {
namespace {

struct Lines {
  std::vector<std::string> got;
  std::shared_ptr<StatusLineSink> sink =
      std::make_shared<StatusLineSink>([this](const std::string& line) { got.push_back(line); });
  std::vector<std::string> take() { return std::exchange(got, {}); }
};

// A state whose log holds `messages` (newest first) at `version`.
app::DesktopState state(std::uint64_t version, std::vector<std::string> messages,
                        std::vector<bool> published = {false}) {
  app::DesktopState st;
  st.LogVersion = version;
  for (const auto& m : messages) st.Logs.push_back(app::LogEntry{"12:00:00", m});
  for (std::size_t i = 0; i < published.size(); ++i) {
    app::SlotState s;
    s.Published = published[i];
    s.PublicAddress = "relay.example:" + std::to_string(10000 + i);
    st.Slots.push_back(s);
  }
  return st;
}

using V = std::vector<std::string>;

TEST(StatusLinesTest, EachLogEntryOnceInOrder) {
  Lines out;
  out.sink->emitDesktopState(state(2, {"b", "a"}));
  EXPECT_EQ(out.take(), (V{"12:00:00 a", "12:00:00 b"}));
  out.sink->emitDesktopState(state(2, {"b", "a"}));  // traffic only
  EXPECT_EQ(out.take(), V{});
  // Two entries came while a state of another thread was on its way.
  out.sink->emitDesktopState(state(4, {"d", "c", "b", "a"}));
  EXPECT_EQ(out.take(), (V{"12:00:00 c", "12:00:00 d"}));
  out.sink->emitDesktopState(state(3, {"c", "b", "a"}));  // late: skipped
  EXPECT_EQ(out.take(), V{});
  // The log was cleared (from the browser page), then one entry.
  out.sink->emitDesktopState(state(5, {}));
  out.sink->emitDesktopState(state(6, {"e"}));
  EXPECT_EQ(out.take(), (V{"12:00:00 e"}));
  // More new entries than the log keeps: the kept ones.
  out.sink->emitDesktopState(state(100, {"z", "y"}));
  EXPECT_EQ(out.take(), (V{"12:00:00 y", "12:00:00 z"}));
}

TEST(StatusLinesTest, OneAddressLinePerPublication) {
  Lines out;
  out.sink->emitDesktopState(state(1, {"connecting"}, {false, false}));
  out.sink->emitDesktopState(state(2, {"up", "connecting"}, {false, true}));
  EXPECT_EQ(out.take(), (V{"12:00:00 connecting", "12:00:00 up", "slot 2 published at relay.example:10001"}));
  out.sink->emitDesktopState(state(2, {"up", "connecting"}, {false, true}));
  EXPECT_EQ(out.take(), V{});
  out.sink->emitDesktopState(state(3, {"down"}, {false, false}));
  out.sink->emitDesktopState(state(4, {"up again"}, {true, true}));
  EXPECT_EQ(out.take(), (V{"12:00:00 down", "12:00:00 up again", "slot 1 published at relay.example:10000",
                           "slot 2 published at relay.example:10001"}));
}

TEST(StatusLinesTest, OneLinePerPlayerJoiningAndLeaving) {
  Lines out;
  app::PlayerEvent joined{0, true, {"tcp", "203.0.113.7", 40001, 1, 1, 0, 0}, ""};
  app::PlayerEvent left{0, false, {"tcp", "203.0.113.7", 40001, 1, 2, 12'595, 4'608}, "local_tcp_closed"};
  app::PlayerEvent udpLeft{2, false, {"udp", "2001:db8::9", 5000, 1, 2, 3'500'000, 900}, ""};
  app::PlayerEvent unknown{1, true, {"tcp", "", 0, 1, 1, 0, 0}, ""};
  out.sink->emitPlayerEvent(joined);
  out.sink->emitPlayerEvent(left);
  out.sink->emitPlayerEvent(udpLeft);
  out.sink->emitPlayerEvent(unknown);
  EXPECT_EQ(out.take(), (V{"slot 1 player joined: tcp 203.0.113.7:40001",
                           "slot 1 player left: tcp 203.0.113.7:40001 (local_tcp_closed), 12.3 KB in, 4.5 KB out",
                           "slot 3 player left: udp [2001:db8::9]:5000, 3.3 MB in, 900 B out",
                           "slot 2 player joined: tcp unknown address"}));
}

// A run that ends takes its players with it: those still present get their
// "left" line when the slot stops being published, with the bytes the last
// state showed; a player who left on its own is not named again.
TEST(StatusLinesTest, PlayersLeaveWithTheirPublication) {
  Lines out;
  app::DesktopState st;
  st.LogVersion = 0;
  st.Slots.resize(1);
  st.Slots[0].Published = true;
  st.Slots[0].PublicAddress = "relay.example:10000";
  out.sink->emitDesktopState(st);
  const app::PlayerState stays{"tcp", "203.0.113.7", 40001, 5, 5, 0, 0};
  const app::PlayerState goes{"udp", "198.51.100.2", 7777, 6, 6, 0, 0};
  out.sink->emitPlayerEvent({0, true, stays, ""});
  out.sink->emitPlayerEvent({0, true, goes, ""});
  out.sink->emitPlayerEvent({0, false, goes, "idle"});
  app::PlayerState grown = stays;
  grown.BytesIn = 2048;
  grown.BytesOut = 4096;
  st.Slots[0].Players = {grown};
  out.sink->emitDesktopState(st);
  st.Slots[0].Published = false;
  st.Slots[0].Players.clear();
  out.sink->emitDesktopState(st);
  out.sink->emitDesktopState(st);
  EXPECT_EQ(out.take(), (V{"slot 1 published at relay.example:10000", "slot 1 player joined: tcp 203.0.113.7:40001",
                           "slot 1 player joined: udp 198.51.100.2:7777",
                           "slot 1 player left: udp 198.51.100.2:7777 (idle), 0 B in, 0 B out",
                           "slot 1 player left: tcp 203.0.113.7:40001 (publication_ended), 2.0 KB in, 4.0 KB out"}));
}

TEST(StatusLinesTest, FanOutForwardsPlayerEvents) {
  Lines a, b;
  FanOutSink fan({a.sink, b.sink});
  fan.emitPlayerEvent(app::PlayerEvent{0, true, {"udp", "192.0.2.1", 7, 1, 1, 0, 0}, ""});
  EXPECT_EQ(a.take(), (V{"slot 1 player joined: udp 192.0.2.1:7"}));
  EXPECT_EQ(b.take(), (V{"slot 1 player joined: udp 192.0.2.1:7"}));
}

TEST(StatusLinesTest, Bytes) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {12'595, "12.3 KB"},
      {5 * 1024 * 1024, "5.0 MB"},
      {3LL * 1024 * 1024 * 1024 + 1, "3.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

}  // namespace
}  // namespace quorvel::host_cli
