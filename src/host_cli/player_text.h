// How the terminal shows a slot's players and its player settings (pure
// text, no I/O): the extra lines under a slot in `status`, and the headless
// host's line per player who joins or leaves. No address is a secret; a
// player's address is shown as the relay reported it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/state.h"

namespace quorvel::host_cli {

// "512 B", "12.3 KB", "4.0 MB", "1.2 GB" (1024-based).
std::string formatBytes(std::int64_t bytes);

// "203.0.113.7:40001", "[2001:db8::1]:40001"; "unknown address" without one.
std::string playerEndpoint(const app::PlayerState& player);

// "tcp 203.0.113.7:40001, since 15:04:05, 12.3 KB in, 4.5 KB out, last
// active 15:06:10" (local times).
std::string playerSummary(const app::PlayerState& player);

// The headless line: "slot 1 player joined: tcp 203.0.113.7:40001", or
// "slot 1 player left: tcp 203.0.113.7:40001 (local_tcp_closed), 12.3 KB
// in, 4.5 KB out".
std::string playerEventLine(const app::PlayerEvent& event);

// A suffix for the slot's status line when it sends PROXY headers
// (", proxy protocol v2"); empty when off.
std::string proxySuffix(const app::SlotState& slot);

// The indented lines under a slot's status line, each with its newline:
// the block list, one line per player, and the notes (UDP without PROXY
// headers, the reachability self-test, the local server check). None for a
// slot that uses none of these.
std::string slotDetailLines(const app::SlotState& slot);

}  // namespace quorvel::host_cli
