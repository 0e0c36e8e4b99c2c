// The headless host's lines: each log entry once, oldest first, also when
// states arrive late or skip versions; one address line per publication.
#include "host_cli/status_lines.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvel::host_cli
